// The pinyin typing session of one service: at most one composition in the focused context and
// one librime session. After every command it mirrors librime's state into the document:
// commits are written and learned, the preedit is composed with librime's caret, and the
// candidates are handed to the candidate list element and the candidate window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tsf/tsf_api.h"
#include "textservice/input/input.h"
#include "textservice/menu/menu.h"
#include "textservice/pinyin/pinyin.h"
#include "textservice/service/candidate_ui.h"
#include "textservice/service/keyboard_client.h"
#include "textservice/service/wire.h"

namespace tovami::textservice {

using namespace platform::tsf;

// The texts of the mode badge by their code.
inline constexpr int kBadgeChinese = 14, kBadgeEnglish = 15, kBadgeFull = 16, kBadgeHalf = 17, kBadgeChinesePunct = 18,
                     kBadgeEnglishPunct = 19;

// The length matches the fuzzy setting's bits: 2047, the widest value the tests use, is eleven one
// bits, while 1 sets the lowest bit alone.
extern const char* const tovami_fuzzy_options[11];

class Typing {
 public:
  // The client and the window are kept by reference, so both must outlive this object.
  Typing(KeyboardClient& client, ITfCompositionSink* sink, CandidateWindow& window);
  ~Typing();
  // A copy would hold the same raw context, composition, range and session as the first object,
  // leaving two destructors over one set, so copying is ruled out.
  Typing(const Typing&) = delete;
  Typing& operator=(const Typing&) = delete;

  // The service hands over a new context (or none): typing is enabled again there.
  void setContext(ITfContext* context);

  // A TfEditCookie is valid only inside the edit session that handed it out, so a method taking
  // one has to be called from within that session and must not keep the cookie for later.
  HRESULT acquire(TfEditCookie ec);
  bool same(TfEditCookie ec);
  bool allowed(TfEditCookie ec);
  bool available();
  HRESULT publish(TfEditCookie ec);
  HRESULT selection(TfEditCookie ec, ITfRange* range, std::uint64_t offset);
  void cancel(TfEditCookie ec);
  void invalidate();
  int terminated(TfEditCookie ec, ITfComposition* composition);

  HRESULT process(TfEditCookie ec, const TypingCommand& command, bool& eaten);
  int menuKey(const NativeKey& key);
  void applyCandidatePreferences();

  void requestRanking();
  void freezeRanking();
  int applyRanking(TfEditCookie ec, const WireMessage& answer);
  // Static, with the object passed as a void pointer, so that it fits a plain C function pointer,
  // which a member function would not.
  static int rank(void* self, const char* const* texts, std::uint64_t n, const unsigned char* flags,
                  std::uint64_t* order);
  static int candidateKind(void* self, RimeSessionId session, std::uint64_t index, TovamiCandidateMetadata* out);
  void skipRanking(const std::string& reason, std::uint64_t eligible);

  bool buildMenu();
  void show();
  HRESULT refreshLayout(TfEditCookie ec, std::uint64_t revision);

  const char* vocabulary(const WireMessage& message, std::uint64_t& revision);
  void learn(const std::string& committed, const std::string& context, std::uint64_t generation);
  void resetLearning(bool chinese);

  bool hasComposition() const { return composition != nullptr; }
  bool sessionCurrent() const;

  KeyboardClient& client;
  ITfCompositionSink* compositionSink;
  // Plain COM pointers do no reference counting of their own: code that replaces one has to
  // balance AddRef and Release by hand.
  ITfContext* context = nullptr;
  ITfComposition* composition = nullptr;
  ITfRange* anchor = nullptr;
  RimeSessionId session = 0;
  std::uint64_t sessionGeneration = 0;
  std::u16string replacedText;
  std::u16string shownText;
  std::uint64_t caret = 0;
  TovamiMenu menu{};
  CandidateWindow& window;
  CandidateUI* candidateUI = nullptr;
  bool asciiMode = false, fullWidth = false, asciiPunct = false;
  bool enabled = true;
  // The page size also bounds the digit keys: with a page of 5, the tests expect 7 to select
  // nothing.
  std::uint64_t pageSize = 6;
  std::uint32_t candidateSize = 16;
  CandidatePalette palette{};
  bool preferencesChanged = false, engineOptionsChanged = false;
  bool emoji = true, typo = false, specialCommit = false;
  bool neuralRanking = false;
  std::uint64_t rankRevision = 0;
  std::vector<std::uint64_t> rankSlots;
  std::vector<std::string> rankIds;
  std::uint32_t fuzzy = 0;
  std::string optionsPath;
  // The callbacks start empty, and calling an empty std::function throws std::bad_function_call,
  // so each must be assigned or tested before use.
  std::function<bool(TfEditCookie, ITfRange*)> safeCheck;
  std::function<bool(TfEditCookie, ITfRange*, std::u16string&)> readText;
  std::function<void(ITfComposition*, const std::u16string&, const std::u16string&)> revokeComposition;
  std::function<void(const std::string&, const std::string&, std::uint64_t)> postLearn;
  std::function<void(TfEditCookie, int)> modeChanged;
  std::string recentCommit;
  std::uint64_t recentCommitTime = 0;
  std::function<void(const std::string&, std::uint64_t, std::uint64_t)> rankSkipped;
  std::function<void(const std::string&, std::uint64_t)> rankSend;
  // Tells a late ranking answer from a current one: the tests expect an answer with an older
  // number to be ignored, and one more typed letter to outdate an answer that was valid before.
  std::uint64_t revision = 0;
  std::string rankingError;
  std::u16string statusMessage;
  std::u16string pendingText;

 private:
  void endComposition(TfEditCookie ec, int how, ITfComposition* ended);
  std::string rankContext();
  bool makeSession();
  void fail(const std::u16string& keep);
  void applyModes();
};

}  // namespace tovami::textservice

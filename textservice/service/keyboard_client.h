// The keyboard runtime as the text service uses it: the runtime folder beside the module is
// checked file by file against a manifest whose digest is built in, and only then is the
// runtime library loaded from it, its entry points resolved and the runtime started.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/tsf/tsf_api.h"
#include "platform/tsf/tsf_module.h"
#include "platform/tsf/tsf_program.h"
#include "textservice/pinyin/keyboard_abi.h"

namespace tovami::textservice {

using platform::tsf::HRESULT;

inline constexpr HRESULT TRUST_E_BAD_DIGEST = static_cast<HRESULT>(0x80096010u);
inline constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}

// The digest of the runtime.json this build ships.
extern const char16_t kKeyboardRuntimeDigest[];

struct KeyboardPayloadFile {
  std::u16string name;
  std::u16string sha256;
  std::uint64_t sizeBytes = 0;
};

inline constexpr const char* kKeyboardLibrary = "TovamiKeyboard.so";
inline constexpr const char* kRimeLibrary = "TovamiRime.so";
inline constexpr const char* kRimeDeployProgram = "TovamiRimeDeploy";

bool keyboardRelativePath(const std::u16string& name);
std::string keyboardNativePath(const std::string& root, const std::u16string& name);
bool keyboardRegularPath(const std::string& root, const std::u16string& name);
bool keyboardExactMembers(const std::string& root, const std::vector<std::u16string>& files,
                          const std::vector<std::u16string>& folders, const std::u16string& relative, int depth);
HRESULT verifyKeyboardPayload(const std::string& folder, const std::u16string& digest,
                              std::vector<KeyboardPayloadFile>& out);

class KeyboardClient {
 public:
  KeyboardClient() = default;
  ~KeyboardClient() { close(); }
  KeyboardClient(const KeyboardClient&) = delete;
  KeyboardClient& operator=(const KeyboardClient&) = delete;

  // `modulePath` is the text service's own file.
  void open(const std::string& modulePath, const std::string& profile);
  void close();
  bool started() const { return table != nullptr; }
  bool ready() const;
  bool han(const std::string& text) const;
  std::string contextOf(const std::string& previous) const;
  // Follows the fuzzy-pinyin bits and typo correction: writes the schema's patch, deploys it in
  // the background and, once that build is complete, restarts the runtime on it. Only call it
  // between compositions; true when the runtime was restarted (every session is then stale).
  bool followSpelling(std::uint32_t fuzzy, bool typo);

  platform::tsf::Module module;
  bool loaded = false;
  const RimeApi* table = nullptr;
  TovamiKeyboardStartFn start = nullptr;
  TovamiKeyboardVoidFn enter = nullptr;
  TovamiKeyboardVoidFn leave = nullptr;
  TovamiKeyboardVoidFn stop = nullptr;
  TovamiKeyboardErrorFn error = nullptr;
  TovamiKeyboardErrorFn resetLearning = nullptr;
  TovamiKeyboardGenerationFn generation = nullptr;
  TovamiKeyboardOrderFn order = nullptr;
  TovamiKeyboardLearnFn learn = nullptr;
  TovamiKeyboardContainsHanFn containsHan = nullptr;
  TovamiKeyboardContextFn context = nullptr;
  TovamiKeyboardMetadataFn candidateMetadata = nullptr;
  TovamiKeyboardSessionFn refreshEmoji = nullptr;
  TovamiKeyboardRestoreFn restorePersonal = nullptr;
  TovamiKeyboardPublishFn publishPersonal = nullptr;
  TovamiKeyboardSpellingFn spelling = nullptr;

 private:
  std::string folder_, profile_;
  // The spelling last handed to the runtime, as fuzzy bits | typo << 11; none before the first.
  std::int64_t spellingKey_ = -1;
  platform::tsf::BackgroundProgram deploy_;
  std::string deploying_;
  std::set<std::string> failedBuilds_;
};

// Brackets one use of the runtime: enter now, leave on every way out.
class KeyboardUse {
 public:
  explicit KeyboardUse(const KeyboardClient& client) : client_(client) {
    if (client_.enter) client_.enter();
  }
  ~KeyboardUse() {
    if (client_.leave) client_.leave();
  }
  KeyboardUse(const KeyboardUse&) = delete;
  KeyboardUse& operator=(const KeyboardUse&) = delete;

 private:
  const KeyboardClient& client_;
};

}  // namespace tovami::textservice

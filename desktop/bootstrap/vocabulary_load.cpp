#include "desktop/bootstrap/vocabulary_load.h"

#include <optional>
#include <utility>

#include "core/domain/hotwords.h"
#include "core/domain/keyboard.h"
#include "core/domain/vocabulary.h"
#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "desktop/infrastructure/llm/spelling/spelling.h"
#include "desktop/infrastructure/secrets/secrets.h"
#include "platform/stored_files.h"

namespace tovami::bootstrap {

namespace {

void Record(const VocabularySources& s, const std::string& event, const support::Err& failure) {
  if (s.Record) s.Record(event, failure);
}

platform::KeyProtection& ProtectionOf(const VocabularySources& s) {
  static const std::unique_ptr<platform::KeyProtection> user = platform::CurrentUserKeyProtection();
  return s.Protection ? *s.Protection : *user;
}

// Sets the vocabulary and its key aside and makes a new key; the user is told where the old
// vocabulary went. The new key, or none after recording why.
std::optional<std::string> Afresh(const VocabularySources& s, const support::Err& why) {
  auto fresh = secrets::StartAfresh(s.Path, s.KeyFile, ProtectionOf(s));
  if (!fresh) {
    Record(s, "vocabulary_key", fresh.error());
    return std::nullopt;
  }
  if (s.Notice) s.Notice("store_key_changed", why, "DataVocabularyKeyChanged", fresh->StoreAside);
  return fresh->Key;
}

// The store, or none after recording why.
std::shared_ptr<vocabulary::Store> Open(bool create, const VocabularySources& s) {
  auto info = platform::Inspect(s.Path);
  bool missing = false;
  if (!info) {
    if (!platform::IsNotFound(info.error())) Record(s, "vocabulary_load", info.error());
    missing = platform::IsNotFound(info.error());
    if (!create) return nullptr;
  } else {
    missing = info->kind == platform::FileKind::kMissing;
    if (missing && !create) return nullptr;
  }
  // A new key only for a vocabulary that does not exist: a file paired with a new key could
  // never be read again.
  platform::KeyProtection& protection = ProtectionOf(s);
  auto key = secrets::LoadKey(s.KeyFile, missing, protection);
  if (!key) {
    Record(s, "vocabulary_key", key.error());
    if (missing) return nullptr;
    // The file exists but its key is gone or will not open: both are kept aside and a new
    // key starts an empty vocabulary, which the user can add to again.
    auto fresh = Afresh(s, key.error());
    if (!fresh) return nullptr;
    key = std::move(*fresh);
  }
  auto store = vocabulary::Store::Open(s.Path, *key);
  if (!store) {
    Record(s, "vocabulary_load", store.error());
    return nullptr;
  }
  return std::shared_ptr<vocabulary::Store>(std::move(*store));
}

domain::MemoryOrigin OriginOf(const std::string& origin) {
  return origin == domain::MemoryOrigin::kLearnedEdit.Text() ? domain::MemoryOrigin::kLearnedEdit
                                                             : domain::MemoryOrigin::kUserApproved;
}

}  // namespace

bool LoadVocabulary(bool create, const VocabularySources& s, PreferencesSnapshot& snapshot, ui::runtime::State& state) {
  std::shared_ptr<vocabulary::Store> store = snapshot.Memory();
  const bool opened = !store;
  if (opened) {
    store = Open(create, s);
    if (!store) return false;
  }
  auto entries = store->List();
  if (!entries && opened &&
      (support::IsIn(entries.error(), *encryptedfile::ErrAuthentication()) ||
       support::IsIn(entries.error(), *encryptedfile::ErrTruncated()))) {
    // Sealed under another key (or broken): kept aside, and the user starts afresh.
    Record(s, "vocabulary_load", entries.error());
    auto key = Afresh(s, entries.error());
    if (!key) return false;
    auto fresh = vocabulary::Store::Open(s.Path, *key);
    if (!fresh) {
      Record(s, "vocabulary_load", fresh.error());
      return false;
    }
    store = std::shared_ptr<vocabulary::Store>(std::move(*fresh));
    entries = store->List();
  }
  if (opened) snapshot.SetMemory(store);
  if (auto repair = store->TakeRepair(); repair && s.Notice) {
    s.Notice("vocabulary_set_aside", repair->Damage, repair->Afresh ? "DataVocabularyStartedAfresh" : "DataVocabularySetAside",
             repair->SetAside);
  }
  if (!entries) {
    Record(s, "vocabulary_load", entries.error());
    return false;
  }
  auto readings = s.Readings ? s.Readings() : llm::spelling::CharacterReadings();
  if (!readings) {
    Record(s, "vocabulary_load", readings.error());
    return false;
  }

  std::vector<ui::runtime::Replacement> listed;
  std::vector<domain::Replacement> replaces;
  for (const vocabulary::Entry& e : *entries) {
    if (!e.Approved) continue;
    domain::MemoryEntry word;
    word.To = e.To;
    word.Hotword = e.Hotword;
    word.Origin = OriginOf(e.Origin);
    ui::runtime::Replacement r;
    r.KeyboardPinyin = e.KeyboardPinyin;
    r.DefaultKeyboardPinyin = domain::DefaultKeyboardPinyin(e.To, **readings);
    r.Hotword = domain::ASRHotwordEligible(word);
    r.ID = e.ID;
    r.From = e.From;
    r.To = e.To;
    listed.push_back(std::move(r));
    if (!e.From.empty()) replaces.push_back({e.From, e.To});
  }
  state.Vocabulary = std::move(listed);
  auto matcher = domain::NewVocabulary(replaces);
  // Over every listed entry: the hot-word rules leave out what is not approved themselves.
  auto hotwords = domain::ASRHotwords(vocabulary::Memory(*entries));
  snapshot.SetVocabulary(std::move(replaces), std::move(hotwords), std::move(matcher));
  if (s.Publish) s.Publish(*entries);
  return true;
}

}  // namespace tovami::bootstrap

// The vocabulary store: the single owner of vocabulary.bin, a sealed file holding one compact
// JSON array of entries. It converts between stored entries and the domain's memory entries and
// runs the domain's rules under one mutex around each read-change-write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/keyboard.h"
#include "core/domain/vocabulary.h"
#include "core/support/error.h"
#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "platform/key_protection.h"

namespace tovami::vocabulary {

inline constexpr const char* kFileName = "vocabulary.bin";
inline constexpr const char* kKeyName = "vocabulary-key";

struct Entry {
  std::string ID;              // "id": 16 lower-case hex characters
  std::string From;            // "from": empty for a hot word
  std::string To;              // "to"
  bool Approved = false;       // "approved"
  bool Hotword = false;        // "hotword", left out when false
  std::string KeyboardPinyin;  // "keyboardPinyin", left out when empty
  std::string Origin;          // "origin"
  std::int64_t Uses = 0;       // "uses", left out when 0
  std::int64_t Recalls = 0;    // "recalls", left out when 0
  std::int64_t Created = 0;    // "created", Unix seconds, left out when 0
  std::int64_t Used = 0;       // "used", Unix seconds, left out when 0

  friend bool operator==(const Entry&, const Entry&) = default;
};

// "replacement conflicts with an approved entry"
const support::Err& ErrConflict();
// The domain's "replacement needs distinct texts without control characters".
const support::Err& ErrInvalidEdit();

// The file form.
std::string EncodeEntries(const std::vector<Entry>& entries);
support::Result<std::vector<Entry>> DecodeEntries(std::string_view text);
// The entries that decode; each one left out (a value of the wrong type or text that is not
// UTF-8 in it) counts in `dropped`, and `damage` says why the text was not whole (null when it
// was). A text that is no JSON array gives no entries.
std::vector<Entry> DecodeEntriesRepairing(std::string_view text, int& dropped, support::Err& damage);

// A vocabulary file that decoded only in part: the whole old file moved aside, the readable
// entries written in its place. Something other than a file in its place (a link, a folder) is
// moved aside unread, the link itself and never what it points to, and the vocabulary starts
// empty (`Afresh`).
struct Repair {
  std::string SetAside;  // "vocabulary.bin.invalid-" and the UTC date and time
  int Dropped = 0;
  support::Err Damage;
  bool Afresh = false;
};

// The approved entries as domain memory entries, in order.
domain::Memory Memory(const std::vector<Entry>& entries);

class Store {
 public:
  static support::Result<std::unique_ptr<Store>> Open(std::string path, std::string_view key);

  support::Result<std::vector<Entry>> List();
  support::Result<std::vector<domain::KeyboardTerm>> KeyboardTerms();
  support::Result<Entry> Add(const std::string& source, const std::string& target);
  support::Result<std::vector<Entry>> AddVariants(const std::vector<std::string>& sources, const std::string& target);
  support::Result<Entry> AddHotword(const std::string& term);
  support::Result<Entry> SetKeyboardPinyin(const std::string& id, const std::string& target,
                                           const std::string& reading);
  support::Err Remove(const std::string& id);
  support::Result<std::vector<domain::LearnResult>> Learn(const std::vector<domain::Replacement>& pairs,
                                                          support::WallTime now);
  support::Err Recall(const std::vector<domain::Replacement>& pairs, support::WallTime now);

  const std::string& Path() const { return file_.Path(); }
  // The repair the last reads made, once.
  std::optional<Repair> TakeRepair();

 private:
  explicit Store(encryptedfile::File file) : file_(std::move(file)) {}
  support::Result<std::vector<Entry>> ReadLocked();
  support::Err WriteLocked(const std::vector<Entry>& entries);

  encryptedfile::File file_;
  std::mutex mu_;
  std::optional<Repair> repair_;
};

// Opens "<data_dir>/vocabulary.bin" with its key from `key_file`. When the vocabulary file
// exists its key must exist too: a missing or unusable key is reported (the failure says the
// file was kept) instead of being replaced by a new key, which would make the vocabulary
// unreadable for good. Only a first run without a vocabulary creates the key.
support::Result<std::unique_ptr<Store>> OpenWithKeyFile(const std::string& data_dir, const std::string& key_file,
                                                        platform::KeyProtection& protection);
// OpenWithKeyFile with the key "vocabulary-key" of the application folder (secrets::KeyPath)
// and the current user's protection.
support::Result<std::unique_ptr<Store>> OpenForUser(const std::string& data_dir, const std::string& app_folder);

}  // namespace tovami::vocabulary

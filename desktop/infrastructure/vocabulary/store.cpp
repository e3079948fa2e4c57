/*
 * Keeps vocabulary entries in one sealed file and applies the domain's rules to them. A change
 * takes the mutex, loads the whole list through ReadLocked, edits it in memory and hands it to
 * WriteLocked; no list is cached between calls. ReadLocked also repairs: it sets a damaged file
 * aside, carries on with the readable entries and leaves a note in `repair_` for TakeRepair. Learn
 * and Recall work on domain memory, which holds approved entries only, so Recombine must put the
 * unapproved ones back before the write.
 */
#include "desktop/infrastructure/vocabulary/store.h"

#include <algorithm>

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/hotwords.h"
#include "core/support/json.h"
#include "desktop/infrastructure/secrets/secrets.h"
#include "platform/stored_files.h"

namespace tovami::vocabulary {

// One value for the whole run, so callers can compare a returned error with it.
const support::Err& ErrConflict() {
  static const support::Err err = support::NewError("replacement conflicts with an approved entry");
  return err;
}

// Hands on the domain's own error value, so callers have one value to compare whether the domain
// or this store refused the edit.
const support::Err& ErrInvalidEdit() { return domain::ErrInvalidVocabularyEdit(); }

namespace {

// A time stored beyond what a wall time holds (about 292 years either side of 1970) is held
// at that limit instead of wrapping.
support::WallTime FromUnix(std::int64_t seconds) {
  // Rounded down to whole seconds, so converting the limit back to the finer clock unit cannot
  // overflow. With nanosecond ticks it is 9223372036, and a stored 9300000000 is held there.
  constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(support::WallTime::duration::max()).count();
  return support::WallTime{} + std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit));
}
// Drops the fraction of a second, so a time that goes through the file comes back in whole
// seconds.
std::int64_t ToUnix(support::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Turns 8 random bytes into 16 hex characters, high half first: the byte 0xa7 becomes "a7".
support::Result<std::string> NewID() {
  auto bytes = platform::SecureRandom(8);
  if (!bytes) return bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Unsigned matters here: a negative char shifted right would index before the start of kHex.
  for (unsigned char c : *bytes) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// The way back from Memory. Approved is set outright because only approved entries enter domain
// memory.
Entry EntryOf(const domain::MemoryEntry& m) {
  Entry e;
  e.ID = m.ID;
  e.From = m.From;
  e.To = m.To;
  e.Approved = true;
  e.Hotword = m.Hotword;
  e.KeyboardPinyin = m.KeyboardPinyin;
  e.Origin = m.Origin.Text();
  e.Uses = m.Uses;
  e.Recalls = m.Recalls;
  e.Created = ToUnix(m.Created);
  e.Used = ToUnix(m.Used);
  return e;
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// in the file; moving one changes the file form.
std::string EncodeEntries(const std::vector<Entry>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Entry& e : entries) {
    nlohmann::ordered_json o;
    o["id"] = e.ID;
    o["from"] = e.From;
    o["to"] = e.To;
    o["approved"] = e.Approved;
    // From here on a field at its default is left out, except the origin. An entry with Uses 0 has
    // no "uses" key, so a reader must take a missing key as the default.
    if (e.Hotword) o["hotword"] = true;
    if (!e.KeyboardPinyin.empty()) o["keyboardPinyin"] = e.KeyboardPinyin;
    o["origin"] = e.Origin;
    if (e.Uses != 0) o["uses"] = e.Uses;
    if (e.Recalls != 0) o["recalls"] = e.Recalls;
    if (e.Created != 0) o["created"] = e.Created;
    if (e.Used != 0) o["used"] = e.Used;
    array.push_back(std::move(o));
  }
  // Invalid UTF-8 cannot reach here through the domain's checks; replace rather than throw.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The Field calls report nothing themselves; Finish gives the outcome for the whole entry. After
// an error `e` may be partly filled, and both callers discard it.
support::Err ReadEntry(const support::Json& item, Entry& e) {
  support::ObjectReader r(item, support::Decoding::kLenient, "vocabulary entry");
  r.Field("id", e.ID);
  r.Field("from", e.From);
  r.Field("to", e.To);
  r.Field("approved", e.Approved);
  r.Field("hotword", e.Hotword);
  r.Field("keyboardPinyin", e.KeyboardPinyin);
  r.Field("origin", e.Origin);
  r.Field("uses", e.Uses);
  r.Field("recalls", e.Recalls);
  r.Field("created", e.Created);
  r.Field("used", e.Used);
  return r.Finish();
}

}  // namespace

// The strict reader: one entry that does not decode fails the whole text. A JSON null counts as an
// empty list.
support::Result<std::vector<Entry>> DecodeEntries(std::string_view text) {
  auto json = support::ParseJson(text, static_cast<std::size_t>(encryptedfile::kVocabularyMaxBytes));
  if (!json) return support::Fail(json.error());
  std::vector<Entry> out;
  if (json->is_null()) return out;
  if (!json->is_array()) return support::Fail(support::NewError("vocabulary is not a JSON array"));
  for (const support::Json& item : *json) {
    Entry e;
    if (support::Err err = ReadEntry(item, e)) return support::Fail(err);
    out.push_back(std::move(e));
  }
  return out;
}

// The tolerant reader behind ReadLocked. For three entries of which the middle one has text for
// "uses", it returns the first and third with `dropped` 1 and `damage` set.
std::vector<Entry> DecodeEntriesRepairing(std::string_view text, int& dropped, support::Err& damage) {
  dropped = 0;
  damage = nullptr;
  std::vector<std::string> invalid;
  auto json = support::ParseJsonDroppingInvalidText(text, invalid, static_cast<std::size_t>(encryptedfile::kVocabularyMaxBytes));
  std::vector<Entry> out;
  if (!json) {
    damage = json.error();
    return out;
  }
  if (json->is_null()) return out;
  if (!json->is_array()) {
    damage = support::NewError("vocabulary is not a JSON array");
    return out;
  }
  // Starts from the entries the parser already removed for invalid text; those are no longer in
  // the array, so the loop below cannot count them twice.
  dropped = static_cast<int>(invalid.size());
  for (const support::Json& item : *json) {
    Entry e;
    if (support::Err err = ReadEntry(item, e)) {
      // Keeps the first reason only, while the loop goes on to save the remaining entries.
      if (!damage) damage = err;
      ++dropped;
      continue;
    }
    out.push_back(std::move(e));
  }
  // Without this, losses from invalid text alone would leave `damage` null. ReadLocked would then
  // take the file for whole, and the next write would lose those entries with no copy set aside.
  if (!damage && dropped > 0) damage = support::NewError("vocabulary entries hold text that is not UTF-8");
  return out;
}

// Leaves out unapproved entries, so a result that is to be written back must pass through
// Recombine.
domain::Memory Memory(const std::vector<Entry>& entries) {
  domain::Memory out;
  for (const Entry& e : entries) {
    if (!e.Approved) continue;
    domain::MemoryEntry m;
    m.ID = e.ID;
    m.From = e.From;
    m.To = e.To;
    m.KeyboardPinyin = e.KeyboardPinyin;
    m.Uses = e.Uses;
    m.Recalls = e.Recalls;
    // Any origin other than the learned one, even an empty or unknown text, becomes user approved.
    // A learned entry also counts as a hot word, whatever its stored flag says.
    const bool learned = e.Origin == domain::MemoryOrigin::kLearnedEdit.Text();
    m.Origin = learned ? domain::MemoryOrigin::kLearnedEdit : domain::MemoryOrigin::kUserApproved;
    m.Hotword = e.Hotword || learned;
    m.Created = FromUnix(e.Created);
    m.Used = FromUnix(e.Used);
    out.push_back(std::move(m));
  }
  return out;
}

support::Result<std::unique_ptr<Store>> Store::Open(std::string path, std::string_view key) {
  auto file = encryptedfile::File::New(std::move(path), key, encryptedfile::kVocabularyLabel,
                                       encryptedfile::kVocabularyMaxBytes);
  if (!file) return support::Fail(file.error());
  // The constructor is private, which rules out std::make_unique; `new` works inside a member.
  return std::unique_ptr<Store>(new Store(std::move(*file)));
}

// Call with `mu_` held: a read may move the file, write a new one and set `repair_`.
support::Result<std::vector<Entry>> Store::ReadLocked() {
  // Read by the file itself, a link or a folder would only ever fail: it goes aside instead, so
  // the user can go on adding words.
  auto info = platform::Inspect(file_.Path());
  // A failed Inspect is not reported here; the code goes on to Read, which gives its own error if
  // the file cannot be read.
  if (info && info->kind != platform::FileKind::kMissing && info->kind != platform::FileKind::kRegular) {
    auto moved = platform::SetAside(file_.Path());
    if (!moved) return support::Fail(support::Wrap("vocabulary is not a file and could not be set aside", moved.error()));
    repair_ = Repair{*moved, 0, support::NewError("vocabulary file is not a regular file"), true};
    return std::vector<Entry>{};
  }
  auto plain = file_.Read();
  if (!plain) {
    // No file yet means an empty vocabulary. Other read errors, such as a failed authentication,
    // are returned with the file left where it is.
    if (platform::IsNotFound(plain.error())) return std::vector<Entry>{};
    return support::Fail(plain.error());
  }
  int dropped = 0;
  support::Err damage;
  std::vector<Entry> entries = DecodeEntriesRepairing(*plain, dropped, damage);
  // Tests `damage` and not the count, since a text that is no array has nothing counted as dropped
  // but must still be set aside.
  if (damage) {
    // The whole old file goes aside before the readable entries replace it.
    auto moved = platform::SetAside(file_.Path());
    if (!moved) return support::Fail(support::Wrap("vocabulary is damaged and could not be set aside", moved.error()));
    // Noted before the write, so the user hears of the repair even if that write fails.
    repair_ = Repair{*moved, dropped, damage};
    (void)WriteLocked(entries);  // on failure the next change writes the file anew
  }
  return entries;
}

std::optional<Repair> Store::TakeRepair() {
  std::lock_guard lock(mu_);
  // Hands out the note and clears it in one step; moving from the optional alone would leave it
  // engaged, and the repair would be told again.
  return std::exchange(repair_, std::nullopt);
}

support::Err Store::WriteLocked(const std::vector<Entry>& entries) { return file_.Write(EncodeEntries(entries)); }

support::Result<std::vector<Entry>> Store::List() {
  std::lock_guard lock(mu_);
  return ReadLocked();
}

// Takes no lock of its own: List locks and unlocks `mu_`, which is not recursive, and the rest
// works on a copy.
support::Result<std::vector<domain::KeyboardTerm>> Store::KeyboardTerms() {
  auto entries = List();
  if (!entries) return support::Fail(entries.error());
  return domain::KeyboardTerms(Memory(*entries));
}

support::Result<Entry> Store::Add(const std::string& source, const std::string& target) {
  auto added = AddVariants({source}, target);
  if (!added) return support::Fail(added.error());
  // Guards front(), which must not be called on an empty vector.
  if (added->empty()) return support::Fail(ErrInvalidEdit());
  return added->front();
}

// Adds or reuses one entry for each normalized pair, in a single write. With foo to bar stored,
// "Foo" to "bar" returns the stored entry, while "Foo" to "baz" is a conflict.
support::Result<std::vector<Entry>> Store::AddVariants(const std::vector<std::string>& sources,
                                                       const std::string& target) {
  auto pairs = domain::NormalizeVocabularyEdit(sources, target);
  if (!pairs) return support::Fail(pairs.error());
  std::lock_guard lock(mu_);
  auto list = ReadLocked();
  if (!list) return support::Fail(list.error());
  // Checks all the pairs before changing one, so a conflict refuses the whole call. It also means
  // that a matching entry met in the second pass already has the wanted target.
  for (const auto& pair : *pairs) {
    for (const Entry& e : *list) {
      if (e.Approved && domain::SameVocabularySource(e.From, pair.From) && e.To != pair.To) {
        return support::Fail(ErrConflict());
      }
    }
  }
  const std::int64_t now = ToUnix(std::chrono::system_clock::now());
  bool changed = false;
  std::vector<Entry> result;
  for (const auto& pair : *pairs) {
    const Entry* first = nullptr;
    for (Entry& e : *list) {
      if (!e.Approved || !domain::SameVocabularySource(e.From, pair.From)) continue;
      if (e.Origin != domain::MemoryOrigin::kUserApproved.Text()) {
        // Must come before the origin is overwritten: a learned entry counts as a hot word through
        // its origin, and this keeps that once the origin says user approved.
        e.Hotword = e.Hotword || e.Origin == domain::MemoryOrigin::kLearnedEdit.Text();
        e.Origin = domain::MemoryOrigin::kUserApproved.Text();
        changed = true;
      }
      // The loop goes on after the first match so that duplicates get the new origin too; only the
      // first is returned.
      if (first == nullptr) first = &e;
    }
    if (first != nullptr) {
      result.push_back(*first);
      continue;
    }
    auto id = NewID();
    if (!id) return support::Fail(id.error());
    Entry e;
    e.ID = *id;
    e.From = pair.From;
    e.To = pair.To;
    e.Approved = true;
    e.Origin = domain::MemoryOrigin::kUserApproved.Text();
    e.Created = now;
    e.Used = now;
    // May move the list's storage and so invalidate `first`, which is why that pointer is set anew
    // for each pair and `result` holds copies.
    list->push_back(e);
    result.push_back(e);
    changed = true;
  }
  // Adding what is already there leaves the file untouched.
  if (changed) {
    if (support::Err err = WriteLocked(*list)) return support::Fail(err);
  }
  return result;
}

support::Result<Entry> Store::AddHotword(const std::string& term) {
  auto normal = domain::NormalizeHotword(term);
  if (!normal) return support::Fail(ErrInvalidEdit());
  std::lock_guard lock(mu_);
  auto list = ReadLocked();
  if (!list) return support::Fail(list.error());
  for (const Entry& e : *list) {
    // Only a pure hot word matches. An entry with a source text that is also flagged as a hot word
    // does not count, so the term gets its own entry.
    if (e.Approved && e.Hotword && e.From.empty() && e.To == *normal) return e;
  }
  auto id = NewID();
  if (!id) return support::Fail(id.error());
  const std::int64_t now = ToUnix(std::chrono::system_clock::now());
  Entry e;
  e.ID = *id;
  e.To = *normal;
  e.Approved = true;
  e.Hotword = true;
  e.Origin = domain::MemoryOrigin::kUserApproved.Text();
  e.Created = now;
  e.Used = now;
  list->push_back(e);
  if (support::Err err = WriteLocked(*list)) return support::Fail(err);
  return e;
}

support::Result<Entry> Store::SetKeyboardPinyin(const std::string& id, const std::string& target,
                                                const std::string& reading) {
  if (support::Err err = domain::ValidateKeyboardPinyin(target, reading)) return support::Fail(err);
  std::lock_guard lock(mu_);
  auto list = ReadLocked();
  if (!list) return support::Fail(list.error());
  for (Entry& e : *list) {
    if (e.ID != id) continue;
    // The target is the text the caller believes the entry has. If it has changed, the reading may
    // no longer fit, so the call is refused, as it is for an unknown id.
    if (!e.Approved || e.To != target) return support::Fail(ErrConflict());
    if (e.KeyboardPinyin == reading) return e;
    e.KeyboardPinyin = reading;
    if (support::Err err = WriteLocked(*list)) return support::Fail(err);
    return e;
  }
  return support::Fail(ErrConflict());
}

// Writes even when no entry has the id, so on a missing file it creates one with an empty list.
support::Err Store::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto list = ReadLocked();
  if (!list) return list.error();
  std::erase_if(*list, [&](const Entry& e) { return e.ID == id; });
  return WriteLocked(*list);
}

namespace {

// Approved entries come from `memory` alone, so one that the domain pruned disappears here.
// Unapproved ones move to the front: ids 1, 2, 3 with only 2 unapproved become 2, 1, 3.
std::vector<Entry> Recombine(const std::vector<Entry>& old, const domain::Memory& memory) {
  std::vector<Entry> out;
  for (const Entry& e : old) {
    if (!e.Approved) out.push_back(e);
  }
  for (const domain::MemoryEntry& m : memory) out.push_back(EntryOf(m));
  return out;
}

}  // namespace

support::Result<std::vector<domain::LearnResult>> Store::Learn(const std::vector<domain::Replacement>& pairs,
                                                               support::WallTime now) {
  std::vector<domain::LearnResult> results;
  if (pairs.empty()) return results;
  std::lock_guard lock(mu_);
  auto list = ReadLocked();
  if (!list) return support::Fail(list.error());
  domain::Memory memory = Memory(*list);
  // Each pair is learned on top of the memory the previous one left, so order matters; `results`
  // has one element for each pair, in the same order.
  for (const auto& pair : pairs) {
    auto id = NewID();
    if (!id) return support::Fail(id.error());
    domain::Learned learned = domain::Learn(memory, pair.From, pair.To, *id, now);
    memory = std::move(learned.Memory);
    results.push_back(std::move(learned.Result));
  }
  // Pruned once, after the last pair and before the only write. The results are returned only if
  // that write succeeds.
  memory = domain::PruneMemory(memory, now);
  if (support::Err err = WriteLocked(Recombine(*list, memory))) return support::Fail(err);
  return results;
}

support::Err Store::Recall(const std::vector<domain::Replacement>& pairs, support::WallTime now) {
  if (pairs.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto list = ReadLocked();
  if (!list) return list.error();
  return WriteLocked(Recombine(*list, domain::Recall(Memory(*list), pairs, now)));
}

support::Result<std::unique_ptr<Store>> OpenWithKeyFile(const std::string& data_dir, const std::string& key_file,
                                                        platform::KeyProtection& protection) {
  const std::string path = platform::JoinPath(data_dir, kFileName);
  auto info = platform::Inspect(path);
  if (!info) return support::Fail(info.error());
  // A link or folder in the file's place also counts as existing, so it too prevents a new key
  // from being created.
  const bool existing = info->kind != platform::FileKind::kMissing;
  auto key = secrets::LoadKey(key_file, !existing, protection);
  if (!key) {
    if (existing) {
      return support::Fail(support::Wrap("vocabulary key unavailable; " + path + " was kept unchanged", key.error()));
    }
    return support::Fail(key.error());
  }
  return Store::Open(path, *key);
}

support::Result<std::unique_ptr<Store>> OpenForUser(const std::string& data_dir, const std::string& app_folder) {
  auto key_file = secrets::KeyPath(app_folder, kKeyName);
  if (!key_file) return support::Fail(key_file.error());
  // Static because the key protection is passed on by reference; it is created on the first call
  // and shared by later ones.
  static const std::unique_ptr<platform::KeyProtection> protection = platform::CurrentUserKeyProtection();
  return OpenWithKeyFile(data_dir, *key_file, *protection);
}

}  // namespace tovami::vocabulary

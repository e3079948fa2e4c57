/*
 * Flips one of two switches in a small JSON file that several processes may share.
 * toggleKeyboardOption checks the parent folder, takes a lock on a sibling file, then reads, flips
 * and saves before unlocking, so togglers cannot overwrite each other's change. Folder, lock file
 * and options file go through the same Security check before they are relied on. The folder has to
 * exist before a toggle, which is what prepareKeyboardDirectory is for.
 */
#include "textservice/service/keyboard_options.h"

#include <chrono>
#include <thread>

#include "platform/tsf/tsf_api.h"
#include "textservice/service/json_reader.h"

namespace tovami::textservice {

namespace tsf = platform::tsf;

namespace keyboard_options_detail {

// Judges each entry alone, so their order does not matter. An empty list passes because it grants
// nothing; a missing list is a different case, refused in Security::valid.
bool acceptableDacl(const std::vector<tsf::Ace>& dacl, const std::string& user) {
  for (const tsf::Ace& ace : dacl) {
    // Such an entry applies only to children created later, not to this object.
    if (ace.inheritOnly) continue;
    if (ace.type == tsf::AceType::denied) continue;
    if (ace.type != tsf::AceType::allowed) return false;
    // A mask of 0x10000 shares a bit with kWriteRights and goes on to the owner test; 0x120089
    // shares none and is accepted for anyone.
    if ((ace.mask & kWriteRights) == 0) continue;
    if (ace.sid == user || ace.sid == tsf::LocalSystemSid() || ace.sid == tsf::AdministratorsSid()) continue;
    return false;
  }
  return true;
}

Security::Security() {
  user_ = tsf::CurrentUserSid();
  ready_ = !user_.empty();
}

// Refuses whatever it cannot establish, including when the current user is unknown. A file must
// have a single link, since a second hard link would let it be reached and changed under another
// name.
bool Security::valid(const tsf::File& file, bool directory) const {
  if (!ready_) return false;
  auto info = tsf::Describe(file);
  if (!info || info->reparsePoint || info->directory != directory) return false;
  if (!directory && info->links != 1) return false;
  if (info->owner != user_) return false;
  if (!info->hasDacl) return false;
  return acceptableDacl(info->dacl, user_);
}

// The user is looked up once, on the first call; a failed lookup is kept too, so every later check
// refuses.
const Security& security() {
  static const Security instance;
  return instance;
}

tsf::File parent(const std::string& path) {
  std::string folder = tsf::ParentFolder(path);
  // A bare file name has no folder to check, and a path with an embedded NUL could be cut short by
  // the system calls.
  if (folder.empty() || path.find('\0') != std::string::npos) return {};
  tsf::File handle = tsf::OpenDirectory(folder);
  if (!handle.valid() || !security().valid(handle, true)) return {};
  return handle;
}

// False means the file must not be used. A missing or unparsable file instead counts as both
// options off, so the next toggle writes a good one.
bool read(const std::string& path, KeyboardOptions& options) {
  tsf::OpenError error = tsf::OpenError::none;
  tsf::File file = tsf::OpenNoFollow(path, &error);
  if (!file.valid()) {
    if (error != tsf::OpenError::notFound) return false;
    options = {};
    return true;
  }
  if (!security().valid(file, false)) return false;
  auto info = tsf::Describe(file);
  if (!info || info->size > 65536) return false;
  std::string bytes;
  if (!tsf::ReadExactly(file, info->size, bytes)) return false;
  Json root;
  options = {};
  if (!JsonReader(bytes).read(root)) return true;
  const Json* full = root.get(u"fullWidth");
  const Json* punct = root.get(u"englishPunctuation");
  // Only a real JSON boolean counts: 1 reads as off.
  options.fullWidth = full && full->kind == Json::Kind::boolean && full->boolean;
  options.englishPunctuation = punct && punct->kind == Json::Kind::boolean && punct->boolean;
  return true;
}

std::string content(const KeyboardOptions& o) {
  return std::string("{\"fullWidth\":") + (o.fullWidth ? "true" : "false") +
         ",\"englishPunctuation\":" + (o.englishPunctuation ? "true" : "false") + "}\n";
}

bool save(const std::string& path, const KeyboardOptions& options) {
  tsf::GUID g;
  tsf::WCHAR buffer[39];
  // The braced text form has 38 characters, and 39 includes the terminator.
  if (tsf::CoCreateGuid(&g) != tsf::S_OK || tsf::StringFromGUID2(g, buffer, 39) != 39) return false;
  std::string name = utf8(std::u16string(buffer, 38));
  // The temporary file sits beside the target so that the replace stays on one volume.
  std::string temporary = tsf::ParentFolder(path) + "/.options-" + name + ".tmp";
  tsf::File file = tsf::CreateOwnerOnly(temporary);
  if (!file.valid()) return false;
  bool ok = tsf::WriteAll(file, content(options)) && tsf::FlushFile(file);
  // Closed first, because an open handle can block the replace on Windows.
  file.close();
  ok = ok && tsf::ReplaceFile(temporary, path);
  if (!ok) tsf::RemoveFile(temporary);
  return ok;
}

}  // namespace keyboard_options_detail

bool toggleKeyboardOption(const std::string& path, int option, KeyboardOptions& out) {
  using namespace keyboard_options_detail;
  tsf::File folder = parent(path);
  if (!folder.valid()) return false;
  // The lock needs its own file: save puts a new file at path each time, so a lock held on the old
  // one would exclude nobody.
  tsf::File lock = tsf::OpenLockFile(path + ".lock");
  if (!lock.valid() || !security().valid(lock, false)) return false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    tsf::LockResult r = tsf::TryLockFirstByte(lock);
    if (r == tsf::LockResult::locked) break;
    if (r == tsf::LockResult::failed) return false;
    // Gives up after a second of retries, though at least one attempt is made.
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  KeyboardOptions options;
  bool ok = read(path, options);
  if (ok) {
    if (option == kFullWidth) options.fullWidth = !options.fullWidth;
    else if (option == kEnglishPunctuation) options.englishPunctuation = !options.englishPunctuation;
    else ok = false;
  }
  ok = ok && save(path, options);
  tsf::UnlockFirstByte(lock);
  // The caller's value changes only once the new state is on disk.
  if (ok) out = options;
  return ok;
}

bool prepareKeyboardDirectory(const std::string& folder) {
  using namespace keyboard_options_detail;
  if (!security().ready()) return false;
  if (!tsf::MakeParents(folder)) return false;
  if (!tsf::MakeOwnerOnlyFolder(folder)) return false;
  // Checked again after creation, since the folder may have existed before with other rights.
  tsf::File handle = tsf::OpenDirectory(folder);
  return handle.valid() && security().valid(handle, true);
}

}  // namespace tovami::textservice

/*
 * Reports on file system entries and loaded modules without following symbolic links. ListFolder()
 * classifies what it reads through EntryKindOf(), and LoadedModulePath() compares names folded by
 * LowerName().
 */
#include "platform/tsf/tsf_keyboard_files.h"

#include <dirent.h>
#include <errno.h>
#include <link.h>
#include <sys/stat.h>

#include <memory>

namespace tovami::platform::tsf {

EntryKind EntryKindOf(const std::string& path) {
  struct stat st;
  // ENOTDIR means a parent in the path is not a folder, so the entry cannot exist. Other errors,
  // such as EACCES, stay distinct from absence.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? EntryKind::missing : EntryKind::failed;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return EntryKind::device;
}

long long RegularFileSize(const std::string& path, int& error) {
  struct stat st;
  error = 0;
  if (lstat(path.c_str(), &st) != 0) {
    error = errno;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    // An empty regular file returns 0 with `error` 0.
    error = EINVAL;
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

bool ListFolder(const std::string& path, std::vector<FolderEntry>& out) {
  out.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return false;
  for (;;) {
    // readdir() returns null both at the end and on failure; only errno tells them apart, and the
    // lstat() of the previous round may have set it.
    errno = 0;
    dirent* e = readdir(dir.get());
    if (!e) return errno == 0;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({name, EntryKindOf(path + "/" + name)});
  }
}

std::string LowerName(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> LoadedModulePath(const std::string& name) {
  struct Search {
    std::string wanted;
    std::optional<std::string> found;
  } search{LowerName(name), std::nullopt};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        auto slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // The main program is listed with an empty name and is skipped.
        if (!base.empty() && LowerName(base) == s->wanted) {
          s->found = path.size() < 32768 ? path : std::string();
          // A nonzero return ends the walk, so the first match wins.
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

}  // namespace tovami::platform::tsf

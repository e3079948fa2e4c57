// What the keyboard runtime's check needs of the file system and the loader: the kind of an
// entry without following links, a folder's entries, and where a module of a given file name
// is already loaded from.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovami::platform::tsf {

enum class EntryKind { missing, file, folder, link, device, failed };

EntryKind EntryKindOf(const std::string& path);
// The size of a regular file, not following a link; -1 with the system's error in `error`.
long long RegularFileSize(const std::string& path, int& error);

struct FolderEntry {
  std::string name;
  EntryKind kind;
};

// Every entry but "." and ".."; false when the folder cannot be listed to its end.
bool ListFolder(const std::string& path, std::vector<FolderEntry>& out);

// The path of a loaded module whose file name equals `name` without regard to letter case;
// nothing when none is loaded, an empty text when its path cannot be read.
std::optional<std::string> LoadedModulePath(const std::string& name);

// Lower-case of ASCII letters, as file names are compared here.
std::string LowerName(const std::string& name);

}  // namespace tovami::platform::tsf

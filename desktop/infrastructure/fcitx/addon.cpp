/*
 * Installs, checks, enables, selects and removes the input method in the user's own Fcitx 5 data
 * folder. Install copies the bundled payload to a folder named by its build, checks it with Verify
 * and only then points the description file at it, so that file decides which build counts as
 * installed. Query reads this state back, and Enable refuses a build that Query does not find or
 * Verify rejects. The profile is changed through the daemon when one runs, in the file otherwise.
 * Only the options are kept between calls; the rest is looked up again on disk and in the daemon.
 */
#include "desktop/infrastructure/fcitx/addon.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/domain/errors.h"
#include "desktop/infrastructure/tsf/manifest.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/tsf/verify.h"
#include "platform/fcitxsetup/fcitx_setup.h"
#include "platform/ipc/file_protection.h"

namespace tovami::fcitx {
namespace {

namespace fs = std::filesystem;
namespace fx = platform::fcitxsetup;
using namespace std::chrono_literals;
using support::Err;

constexpr const char* kPayload = "lib/tovami/fcitx5";
constexpr const char* kDescription = "share/fcitx5/addon/tovami.conf";
constexpr const char* kAddonLibrary = "libtovami-fcitx5.so";

Err Unverified(std::string detail) { return domain::Fail(domain::ErrorCode::kArtifactUnverified, std::move(detail)); }

support::Result<std::string> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Fail(support::NewError("cannot read " + path.string()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return support::Fail(support::NewError("cannot read " + path.string()));
  return bytes.str();
}

support::Result<std::string> Digest(const fs::path& path) {
  auto bytes = ReadAll(path);
  if (!bytes) return support::Fail(bytes.error());
  return tsf::Sha256Hex(*bytes);
}

// Written beside the old one and renamed over it.
Err WriteAtomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return support::NewError("create " + path.parent_path().string() + ": " + ec.message());
  // In the same folder as the target, so the rename stays within one file system and readers see
  // the old text or the new.
  const fs::path temp = path.string() + ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return support::NewError("cannot write " + temp.string());
    }
  }
  fs::permissions(temp, fs::perms(0644), ec);
  fs::rename(temp, path, ec);
  if (ec) {
    // A code of its own, so that the cleanup does not overwrite the rename's error before it is
    // reported.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return support::NewError("rename " + temp.string() + ": " + ec.message());
  }
  return nullptr;
}

// Files the user's other programs cannot replace: folders 0755, files without group or other write.
Err Seal(const fs::path& folder) {
  std::error_code ec;
  fs::permissions(folder, fs::perms(0755), ec);
  if (ec) return support::NewError("protect " + folder.string() + ": " + ec.message());
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      fs::permissions(it->path(), fs::perms(0755), ec);
    } else {
      // Takes away only the two write bits, so execute bits survive the copy.
      fs::permissions(it->path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
    }
    if (ec) break;
  }
  if (ec) return support::NewError("protect " + folder.string() + ": " + ec.message());
  return nullptr;
}

// The regular files under a folder, by their relative paths; links are refused.
support::Result<std::vector<std::string>> FilesOf(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) return support::Fail(support::NewError("linked entry " + it->path().string()));
    if (fs::is_regular_file(status)) out.push_back(it->path().lexically_relative(folder).string());
  }
  if (ec) return support::Fail(support::NewError("walk " + folder.string() + ": " + ec.message()));
  // Directory order is unspecified; Verify compares two of these lists with ==, which needs one
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

bool Lists(const std::vector<std::pair<std::string, std::string>>& items) {
  return std::any_of(items.begin(), items.end(), [](const auto& item) { return item.first == kInputMethod; });
}

// False too when the daemon cannot be asked, so a caller cannot tell that from a method that is
// not loaded.
bool Offers() {
  auto ims = fx::Daemon::InputMethods();
  return ims && std::find(ims->begin(), ims->end(), kInputMethod) != ims->end();
}

// The build a description names: <root>/<build>/libtovami-fcitx5 on its Library line.
std::string NamedBuild(const std::string& description, const std::string& root) {
  std::istringstream lines(description);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Library=", 0) != 0) continue;
    // With root /d/fcitx5/tovami, the line Library=/d/fcitx5/tovami/ab12/libtovami-fcitx5 gives
    // ab12. A library elsewhere gives an empty name, so a description pointing outside the root
    // does not count as an install. The 8 skips "Library=".
    const fs::path library(line.substr(8));
    if (library.filename() != "libtovami-fcitx5" || library.parent_path().parent_path() != fs::path(root)) return "";
    return library.parent_path().filename().string();
  }
  return "";
}

void RemoveIfEmpty(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
}

}  // namespace

Addon::Addon(AddonOptions options) : options_(std::move(options)) {}

std::uint32_t Addon::Owner() { return platform::ipc::CurrentUser(); }

support::Result<std::string> Addon::DataFolder() {
  if (!options_.DataHome.empty()) return options_.DataHome;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data);
  if (const char* home = std::getenv("HOME"); home && *home) return (fs::path(home) / ".local/share").string();
  return support::Fail(support::NewError("the data folder is unknown: set XDG_DATA_HOME or HOME"));
}

support::Result<std::string> Addon::Root() {
  auto data = DataFolder();
  if (!data) return support::Fail(data.error());
  return (fs::path(*data) / "fcitx5" / "tovami").string();
}

std::string Addon::Description() {
  auto data = DataFolder();
  return data ? (fs::path(*data) / "fcitx5" / "addon" / "tovami.conf").string() : std::string();
}

support::Result<std::string> Addon::PayloadFolder() {
  // Without a Resources function the path is empty, which ends in the not-bundled failure below.
  auto resources = options_.Resources ? options_.Resources() : support::Result<std::string>(std::string());
  if (!resources) return support::Fail(resources.error());
  const fs::path folder = fs::path(*resources) / "fcitx5";
  std::error_code ec;
  if (!resources->empty() && fs::is_regular_file(folder / kPayload / kAddonLibrary, ec) &&
      fs::is_regular_file(folder / kPayload / tsf::kServiceLibrary, ec) && fs::is_regular_file(folder / kDescription, ec))
    return folder.string();
  return support::Fail(support::NewError("Fcitx 5 input method is not bundled"));
}

support::Result<std::string> Addon::PayloadBuild() {
  auto folder = PayloadFolder();
  if (!folder) return support::Fail(folder.error());
  const fs::path payload = fs::path(*folder) / kPayload;
  auto manifest = Digest(payload / "keyboard" / tsf::kManifestName);
  if (!manifest) return support::Fail(Unverified("Fcitx 5 input method payload has no keyboard runtime"));
  if (tsf::ValidateKeyboardRuntime((payload / "keyboard").string(), *manifest))
    return support::Fail(Unverified("Fcitx 5 input method payload keyboard runtime differs"));
  // The build is named by the service library alone. A payload that changes only in another file
  // keeps its name, and Install then notices the difference through Verify and copies again.
  auto build = Digest(payload / tsf::kServiceLibrary);
  if (!build) return support::Fail(build.error());
  return *build;
}

// Reports no errors: what cannot be read or asked leaves its field false, so a caller sees not
// installed or not enabled.
Status Addon::Query() {
  Status s;
  auto root = Root();
  if (!root) return s;
  auto description = ReadAll(Description());
  if (description) {
    const std::string build = NamedBuild(*description, *root);
    std::error_code ec;
    if (!build.empty() && fs::is_regular_file(fs::path(*root) / build / tsf::kServiceLibrary, ec)) {
      s.Installed = true;
      s.Build = build;
    }
  }
  if (fx::Daemon::Running()) {
    if (auto groups = fx::Daemon::Groups()) {
      for (const std::string& name : *groups) {
        auto info = fx::Daemon::GroupInfo(name);
        if (info && Lists(info->Items)) s.Enabled = true;
      }
    }
    auto current = fx::Daemon::CurrentInputMethod();
    s.Selected = s.Installed && s.Enabled && current && *current == kInputMethod;
  } else if (auto profile = fx::ProfilePath()) {
    auto listed = fx::ProfileLists(*profile, kInputMethod);
    s.Enabled = listed && *listed;
  }
  // An entry left in the profile after the files are gone does not count as enabled.
  s.Enabled = s.Enabled && s.Installed;
  return s;
}

// Compares against the payload bundled now, so an intact older build fails once the program ships
// different files, and Enable then needs an Install first.
Err Addon::Verify(const std::string& build) {
  auto root = Root();
  if (!root) return root.error();
  auto folder = PayloadFolder();
  if (!folder) return folder.error();
  const fs::path installed = fs::path(*root) / build;
  const fs::path payload = fs::path(*folder) / kPayload;
  if (Err err = tsf::ValidateClientModule(*root, (installed / tsf::kServiceLibrary).string(), build, Owner()))
    return Unverified("installed Fcitx 5 input method: " + support::MessageOf(err));
  // The rest of the copy is the payload's, file for file.
  auto want = FilesOf(payload);
  auto have = FilesOf(installed);
  if (!want || !have) return Unverified("installed Fcitx 5 input method cannot be read");
  // Both lists are sorted relative paths, so an extra file is refused as well as a missing one.
  if (*want != *have) return Unverified("installed Fcitx 5 input method holds other files than its payload");
  for (const std::string& rel : *have) {
    if (Err err = platform::ipc::ProtectedEntry((installed / rel).string(), Owner()))
      return Unverified("installed Fcitx 5 input method " + rel + ": " + support::MessageOf(err));
    auto a = Digest(installed / rel);
    auto b = Digest(payload / rel);
    if (!a || !b || *a != *b) return Unverified("installed Fcitx 5 input method " + rel + " differs from its payload");
  }
  return nullptr;
}

Err Addon::Install(const support::Context& ctx) {
  auto build = PayloadBuild();
  if (!build) return build.error();
  auto folder = PayloadFolder();
  if (!folder) return folder.error();
  auto root = Root();
  if (!root) return root.error();
  // Taken before anything changes: the description is rewritten below, and the old build decides
  // between restart and refresh.
  const Status before = Query();
  const fs::path target = fs::path(*root) / *build;
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return support::NewError("create " + *root + ": " + ec.message());
  fs::permissions(*root, fs::perms(0755), ec);
  // An error means the copy is absent or differs; an intact one is kept and not copied again.
  if (Verify(*build)) {
    // A copy under a name of its own, then put in place whole.
    const fs::path partial = fs::path(*root) / ("." + *build + ".partial");
    fs::remove_all(partial, ec);
    // A rename cannot replace a folder that has files in it, so the old target goes first.
    fs::remove_all(target, ec);
    fs::copy(fs::path(*folder) / kPayload, partial, fs::copy_options::recursive, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(partial, ignored);
      return support::NewError("copy the Fcitx 5 input method to " + partial.string() + ": " + ec.message());
    }
    // Modes are set before the rename, so the copy already has them when it gets its final name.
    if (Err err = Seal(partial)) {
      fs::remove_all(partial, ec);
      return err;
    }
    fs::rename(partial, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(partial, ignored);
      return support::NewError("rename " + partial.string() + ": " + ec.message());
    }
    // Checks the copy on disk before the description names it; a failed copy is deleted and the
    // description stays as it was.
    if (Err err = Verify(*build)) {
      fs::remove_all(target, ec);
      RemoveIfEmpty(*root);
      return err;
    }
  }
  // Stopping here leaves a checked copy that the description does not name yet; the next Install
  // finds it with Verify and goes on.
  if (ctx.Done()) return ctx.Error();
  auto description = ReadAll(fs::path(*folder) / kDescription);
  if (!description) return description.error();
  std::string conf = *description;
  const auto at = conf.find("Library=");
  if (at == std::string::npos) return Unverified("Fcitx 5 input method description names no library");
  // Replaces the text from the first "Library=" to its newline, or to the end when no newline
  // follows. The new path leaves out .so, the form that NamedBuild reads back.
  const auto end = conf.find('\n', at);
  conf.replace(at, end == std::string::npos ? std::string::npos : end - at,
               "Library=" + (target / "libtovami-fcitx5").string());
  if (Err err = WriteAtomically(Description(), conf)) return err;
  // Older builds go once the description names this one.
  for (fs::directory_iterator it(*root, ec), end_it; !ec && it != end_it; it.increment(ec)) {
    if (it->path().filename() != *build) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  // A daemon that does not offer the method yet, or had this build before, needs only the refresh.
  // Without a daemon there is nothing to tell; the next one reads the description from the data
  // folder.
  if (fx::Daemon::Running()) {
    // A daemon holding another build takes this one only by starting again.
    if (before.Installed && before.Build != *build && Offers()) {
      if (Err err = fx::Daemon::Restart()) return err;
    } else if (Err err = fx::Daemon::Refresh()) {
      return err;
    }
  }
  return nullptr;
}

Err Addon::Enable(const support::Context& ctx) {
  const Status s = Query();
  if (!s.Installed) return tsf::SetupError("discovery", support::NewError("Fcitx 5 input method is not installed"));
  if (Err err = Verify(s.Build)) return err;
  // With no daemon the profile file is edited directly. A running one writes the profile itself on
  // exit and could overwrite such an edit, so the change then goes through the daemon.
  if (!fx::Daemon::Running()) {
    auto profile = fx::ProfilePath();
    if (!profile) return tsf::SetupError("enable", profile.error());
    if (Err err = fx::ProfileAdd(*profile, kInputMethod)) return tsf::SetupError("enable", err);
    return nullptr;
  }
  if (!Offers()) {
    if (Err err = fx::Daemon::Refresh()) return tsf::SetupError("discovery", err);
    // Asks every 250 ms with no limit of its own; while the method stays absent only ctx ends the
    // wait, so the caller must give one that expires or can be cancelled.
    while (!Offers()) {
      if (!support::Sleep(ctx, support::Clock::Real(), 250ms))
        return tsf::SetupError("discovery", support::NewError("the Fcitx 5 daemon does not load the input method"));
    }
  }
  auto group = fx::Daemon::CurrentGroup();
  if (!group) return tsf::SetupError("enable", group.error());
  auto info = fx::Daemon::GroupInfo(*group);
  if (!info) return tsf::SetupError("enable", info.error());
  if (Lists(info->Items)) return nullptr;
  // Goes last in the current group only, so the order the user has stays and other groups are
  // untouched.
  info->Items.emplace_back(kInputMethod, "");
  if (Err err = fx::Daemon::SetGroupInfo(*group, *info)) return tsf::SetupError("enable", err);
  // Success is reported only once the daemon's own answer lists the method, not when the change
  // was sent.
  for (;;) {
    auto now = fx::Daemon::GroupInfo(*group);
    if (!now) return tsf::SetupError("enable", now.error());
    if (Lists(now->Items)) return nullptr;
    if (!support::Sleep(ctx, support::Clock::Real(), 250ms)) return tsf::SetupError("enable", ctx.Error());
  }
}

Err Addon::Select() {
  if (!fx::Daemon::Running()) return nullptr;
  if (Err err = fx::Daemon::SetCurrentInputMethod(kInputMethod)) return tsf::SetupError("selection", err);
  return nullptr;
}

Err Addon::Remove(const support::Context& ctx) {
  auto root = Root();
  if (!root) return root.error();
  if (fx::Daemon::Running()) {
    auto groups = fx::Daemon::Groups();
    if (!groups) return groups.error();
    // Covers every group, though Enable adds to the current one only, since the user may have
    // listed it elsewhere or changed groups.
    for (const std::string& name : *groups) {
      auto info = fx::Daemon::GroupInfo(name);
      if (!info) return info.error();
      if (!Lists(info->Items)) continue;
      std::erase_if(info->Items, [](const auto& item) { return item.first == kInputMethod; });
      if (Err err = fx::Daemon::SetGroupInfo(name, *info)) return err;
    }
  } else {
    auto profile = fx::ProfilePath();
    if (!profile) return profile.error();
    if (Err err = fx::ProfileRemove(*profile, kInputMethod)) return err;
  }
  // The last point where cancelling stops the removal; from here on files are deleted without
  // asking ctx again.
  if (ctx.Done()) return ctx.Error();
  std::error_code ec;
  const fs::path description = Description();
  // The description goes before the builds, so it does not name a deleted library if a later step
  // fails. A file that is already missing is no error to fs::remove.
  fs::remove(description, ec);
  if (ec) return support::NewError("remove " + description.string() + ": " + ec.message());
  fs::remove_all(*root, ec);
  if (ec) return support::NewError("remove " + *root + ": " + ec.message());
  // Inner folder first: its parent can be empty only after it is gone. Folders holding other
  // addons stay.
  RemoveIfEmpty(description.parent_path());
  RemoveIfEmpty(description.parent_path().parent_path());
  // The daemon lets go of the deleted library by starting again without it.
  if (fx::Daemon::Running() && Offers()) {
    if (Err err = fx::Daemon::Restart()) return err;
  }
  if (fs::exists(description, ec) || fs::exists(*root, ec))
    return support::NewError("Fcitx 5 input method removal was not observed");
  return nullptr;
}

}  // namespace tovami::fcitx

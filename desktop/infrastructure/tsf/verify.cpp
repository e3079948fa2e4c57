/*
 * Decides whether a connected process runs an installed build. The build string is at once the
 * client's claim, the folder name under the root and the SHA-256 of the library, so the three can
 * be held against each other. VerifyInstalledClient lists the peer's mapped files,
 * ClaimedClientModule picks the one at the expected path, and ValidateClientModule checks that
 * path's links, owners and content. The detailed errors of the last two are replaced by one
 * general error before they reach the peer's connection.
 */
#include "desktop/infrastructure/tsf/verify.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/domain/errors.h"
#include "desktop/infrastructure/tsf/manifest.h"
#include "platform/ipc/file_protection.h"

namespace tovami::tsf {
namespace {

namespace fs = std::filesystem;

std::string Fold(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes 64 lowercase hex digits, the text form of a SHA-256. As the string becomes a folder name,
// this also keeps slashes and dots out of the path.
bool ValidBuild(const std::string& build) {
  if (build.size() != 64) return false;
  for (char c : build) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Expected(const std::string& root, const std::string& build) {
  return (fs::path(root) / build / kServiceLibrary).lexically_normal().string();
}

}  // namespace

// Compares normalised, case-folded paths but returns the match in the spelling it was loaded
// under. It works on strings alone and opens no file.
support::Result<std::string> ClaimedClientModule(const std::string& root, const std::vector<std::string>& loaded,
                                                 const std::string& build) {
  if (!ValidBuild(build)) return support::Fail(support::NewError("invalid module identity"));
  const std::string expected = Fold(Expected(root, build));
  std::vector<std::string> matches;
  for (const auto& path : loaded) {
    if (Fold(fs::path(path).lexically_normal().string()) == expected) matches.push_back(path);
  }
  if (matches.size() > 1) return support::Fail(support::NewError("ambiguous loaded module identity"));
  if (matches.empty()) return support::Fail(support::NewError("claimed core is not loaded in the pipe client"));
  return matches.front();
}

support::Err ValidateClientModule(const std::string& root, const std::string& loaded, const std::string& build,
                                  std::uint32_t owner) {
  if (!ValidBuild(build)) return support::NewError("invalid module identity");
  const fs::path clean_root = fs::path(root).lexically_normal();
  const fs::path library = fs::path(loaded).lexically_normal();
  if (Fold(library.string()) != Fold(Expected(clean_root.string(), build))) {
    return support::NewError("module path is outside its protected version");
  }
  const fs::path build_folder = library.parent_path();
  const std::vector<fs::path> protected_ones = {library, build_folder, clean_root, clean_root.parent_path()};
  // Climbs from the library to the filesystem root, whose parent is itself. Each step is tested
  // for being a link, but ownership only for the four entries above: with root
  // /opt/Tovami/InputMethod, /opt and / get the link test alone.
  for (fs::path entry = library;; entry = entry.parent_path()) {
    auto link = platform::ipc::IsLink(entry.string());
    // A link test that fails counts as a link, so an unreadable ancestor is refused.
    if (!link || *link) return support::NewError("redirected module ancestor");
    for (const auto& p : protected_ones) {
      if (p == entry) {
        if (auto err = platform::ipc::ProtectedEntry(entry.string(), owner)) return err;
      }
    }
    if (entry == entry.parent_path()) break;
  }
  std::ifstream in(library, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return support::NewError("cannot read " + library.string());
  if (Sha256Hex(bytes.str()) != build) return support::NewError("loaded module identity differs");
  const fs::path keyboard = build_folder / "keyboard";
  std::ifstream manifest(keyboard / kManifestName, std::ios::binary);
  std::ostringstream manifest_bytes;
  manifest_bytes << manifest.rdbuf();
  if (auto err = ValidateKeyboardRuntime(keyboard.string(), Sha256Hex(manifest_bytes.str()))) return err;
  if (auto err = platform::ipc::ProtectedEntry(keyboard.string(), owner)) return err;
  std::error_code ec;
  // An error while walking ends the loop just as the last entry does, so `ec` has to be tested
  // afterwards to tell the two apart.
  for (fs::recursive_directory_iterator it(keyboard, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto err = platform::ipc::ProtectedEntry(it->path().string(), owner)) return err;
  }
  if (ec) return support::NewError("walk " + keyboard.string() + ": " + ec.message());
  return nullptr;
}

support::Err VerifyInstalledClient(const std::string& root, const imebridge::PeerIdentity& peer,
                                   const imebridge::ClientHello& hello, std::uint32_t owner) {
  if (!peer.Alive()) return imebridge::ErrArtifactUnverified();
  // Tested before the mappings are read, so an outdated client learns that its protocol is
  // unsupported rather than that its files are unverified.
  if (hello.Protocol != 2) {
    return domain::Fail(domain::ErrorCode::kContractUnsupported, "input method protocol unsupported");
  }
  auto loaded = platform::ipc::MappedFiles(peer.ProcessID);
  if (!loaded) return imebridge::ErrArtifactUnverified();
  auto module = ClaimedClientModule(root, *loaded, hello.Build);
  if (!module) return imebridge::ErrArtifactUnverified();
  if (ValidateClientModule(root, *module, hello.Build, owner)) return imebridge::ErrArtifactUnverified();
  // The mappings were looked up by process ID, which the system can hand out again after an exit.
  // A peer that ended during the checks is therefore refused.
  if (!peer.Alive()) return imebridge::ErrArtifactUnverified();
  return nullptr;
}

// The lambda holds its own copies of `root` and `owner`, so it can outlive this call.
imebridge::ClientVerifier InstalledClientVerifier(std::string root, std::uint32_t owner) {
  return [root, owner](const imebridge::PeerIdentity& peer, const imebridge::ClientHello& hello) {
    return VerifyInstalledClient(root, peer, hello, owner);
  };
}

}  // namespace tovami::tsf

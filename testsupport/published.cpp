/*
 * Finds the design folder and the published files for tests, and words the line a test shows when
 * they are absent. An environment variable that is set and not empty wins outright; otherwise the
 * search climbs from the source tree to the root, testing shared/design in each folder. The two
 * finders return a named folder unchecked, so the two Missing functions test it themselves.
 */
#include "testsupport/published.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tovami::testsupport {
namespace {

namespace fs = std::filesystem;

// Unset and empty both come back as "", so callers treat them alike.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

fs::path Tree() {
  std::error_code ec;
  const std::string named = Variable("TOVAMI_SOURCE_DIR");
  const fs::path start = named.empty() ? fs::current_path(ec) : fs::path(named);
  fs::path tree = fs::absolute(start, ec).lexically_normal();
  // Without this step the climb from "/x/" would try the same folder twice, as its parent_path is
  // "/x".
  if (!tree.has_filename() && tree.has_parent_path()) tree = tree.parent_path();  // "x/build/.." is "x/"
  return tree;
}

// The first <folder>/shared/design/<rest> from the tree upwards that passes `found`.
template <typename Found>
std::string Above(const fs::path& rest, Found found) {
  for (fs::path p = Tree(); !p.empty(); p = p.parent_path()) {
    const fs::path candidate = p / "shared" / "design" / rest;
    if (found(candidate)) return candidate.lexically_normal().string();
    // The root is its own parent, so the empty test alone would never end the climb from an
    // absolute path.
    if (p == p.parent_path()) break;
  }
  return "";
}

bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string DesignFolder() {
  const std::string named = Variable("TOVAMI_DESIGN_DIR");
  if (!named.empty()) return named;
  // Searches for the file rather than its folder, so a nearer shared/design without
  // published-files.md is passed over.
  const std::string facts = Above("published-files.md", IsFile);
  return facts.empty() ? "" : fs::path(facts).parent_path().string();
}

std::string PublishedFolder() {
  const std::string named = Variable("TOVAMI_PUBLISHED");
  if (!named.empty()) return named;
  return Above("published", IsFolder);
}

std::string PublishedFactsMissing() {
  const std::string named = Variable("TOVAMI_DESIGN_DIR");
  // A named folder lacking the file is reported as missing, with no fallback to the climb.
  if (!named.empty()) {
    if (IsFile(fs::path(named) / "published-files.md")) return "";
    return "the publishers' facts are not here: TOVAMI_DESIGN_DIR names " + named + ", which holds no published-files.md";
  }
  if (!DesignFolder().empty()) return "";
  return "the publishers' facts are not here: no shared/design/published-files.md in " + Tree().string() +
         " or a folder above it (TOVAMI_DESIGN_DIR names another design folder)";
}

std::string PublishedFilesMissing() {
  const std::string named = Variable("TOVAMI_PUBLISHED");
  if (!named.empty()) {
    if (IsFolder(named)) return "";
    return "the publishers' files are not here: TOVAMI_PUBLISHED names " + named + ", which is no folder";
  }
  if (!PublishedFolder().empty()) return "";
  return "the publishers' files are not here: no shared/design/published in " + Tree().string() +
         " or a folder above it (TOVAMI_PUBLISHED names another folder of them)";
}

// Just the exact value "1" counts; "true" or "yes" leaves the tests skipping.
bool PublishedRequired() { return Variable("TOVAMI_REQUIRE_PUBLISHED") == "1"; }

}  // namespace tovami::testsupport

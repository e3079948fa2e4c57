// The values of a release that this build cannot know (the hosting owner, revisions and
// digests, the release host and its key) and where the store finds curl. The product uses
// the built-in values; the test host program replaces them before any use.
#pragma once

#include <string>

namespace speech::store {

struct Deployment {
  std::string catalog_text;   // the catalogue JSON
  std::string host_base;      // the model host's base address, ending in "/"
  std::string github_base;    // where GitHub-hosted sources are, without a trailing "/"
  std::string release_page;   // the latest-release page
  std::string release_host;   // the release host's name in messages
  std::string curl_program;   // an absolute path, never looked up in PATH
  std::string release_key;    // PEM of the Ed25519 key the installer's checksums are signed with
  int stall_seconds = 60;     // a fetch that stays below 1,024 B/s this long is stopped
};

const Deployment& deployment();
// Replaces the values for the rest of the process; call before anything reads them.
void set_deployment(Deployment values);
// The built-in catalogue text.
const std::string& builtin_catalog_text();

}  // namespace speech::store

#include "speech/store/deployment.h"

namespace speech::store {
namespace {

// The release's signing key is a deployment value; this build carries none, so no
// downloaded installer verifies against it.
Deployment builtin() {
  Deployment d;
  d.catalog_text = builtin_catalog_text();
  d.host_base = "https://huggingface.co/";
  d.github_base = "https://github.com";
  d.release_page = "https://github.com/vosquet/vosquet/releases/latest";
  d.release_host = "GitHub";
  d.curl_program = "/usr/bin/curl";
  d.release_key = "";
  return d;
}

Deployment& current() {
  static Deployment values = builtin();
  return values;
}

}  // namespace

const Deployment& deployment() { return current(); }

void set_deployment(Deployment values) { current() = std::move(values); }

}  // namespace speech::store

// A stand-in for the model hub and its CDN that answers as the real ones do, for the tests of
// both model stores (the desktop's and `speech pull`'s). The hub listens on 127.0.0.1, the CDN
// on 127.0.0.2: another host, as the real CDN is.
//
// `GET /<repository>/resolve/<revision>/<path>` of a small file answers 307 with a Location
// relative to the hub, `/api/resolve-cache/models/<repository>/<commit>/<path>?…&etag=…`, which
// serves the bytes. A file in large-file storage answers 302 to a signed address on the CDN
// (`/repos/…/<sha256>?…&Expires=…&Signature=…`), the 302 carrying X-Linked-Size, X-Linked-Etag
// (the SHA-256 in quotes) and X-Repo-Commit; the CDN refuses an address without its signature
// with 403. Both answer a Range with 206. Every request is logged with the host it reached and
// the Authorization and Range it carried.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/loopback_server.h"

namespace tovami::platform::testing {

class ModelHub {
 public:
  enum class Host { kHub, kCdn };
  struct Visit {
    Host host = Host::kHub;
    std::string method, path;  // the path without the query
    std::string authorization, range;
    int status = 0;
  };

  ModelHub();  // started
  ~ModelHub();
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  // "http://127.0.0.1:<port>", what HF_ENDPOINT names.
  std::string Base() const;
  std::string CdnBase() const;

  // Serves `bytes` as `path` of `repository` at the commit `revision`; from the CDN when `lfs`,
  // which by default holds the weights' kinds (.safetensors, .bin, .pt, .pth, .gguf, .nemo,
  // .onnx) and anything of 10 MB or more, as the publishers' repositories store them.
  void Put(const std::string& repository, const std::string& revision, const std::string& path, std::string bytes,
           std::optional<bool> lfs = std::nullopt);
  // Ends every connection that serves `path` (of any repository) after its first `at` bytes of
  // the file; an empty path serves all files whole again.
  void Cut(const std::string& path, std::size_t at);
  // Answers the hub's address of `path` with `status` (and a short text); 0 serves it again.
  void Refuse(const std::string& path, int status);
  // Answers `path` (a whole request path, on the host `at`) with `status` and `location`
  // before anything else: for redirects that loop, leave the web, or come back. A status of 0
  // takes the redirect away.
  void Redirect(Host at, const std::string& path, int status, const std::string& location);
  // The hub answers 401 to a request without "Bearer <token>", as for a gated repository.
  void RequireToken(std::string token);

  std::vector<Visit> Visits() const;
  int Requests() const;
  // The Authorization values that reached `host`, one a request (empty when none was sent).
  std::vector<std::string> Authorizations(Host host) const;
  // The Range values of the requests for `path` (the file's path in its repository) that
  // reached the host serving its bytes.
  std::vector<std::string> Ranges(const std::string& path) const;

 private:
  struct Stored {
    std::string repository, revision, path;
    std::shared_ptr<const std::string> bytes;
    std::string sha256, etag;
    bool lfs = false;
  };
  void Handle(Host at, const httplib::Request& req, httplib::Response& res);
  void ServeBytes(const Stored& file, const httplib::Request& req, httplib::Response& res, Host at);
  void Log(Host at, const httplib::Request& req, int status);

  mutable std::mutex mu_;
  std::map<std::string, Stored> files_;  // by "<repository>@<revision>/<path>"
  std::map<std::string, std::pair<int, std::string>> redirects_[2];
  std::vector<Visit> visits_;
  std::string cut_path_;
  std::size_t cut_at_ = 0;
  std::map<std::string, int> refused_;
  std::string token_;
  std::string signature_;
  LoopbackServer hub_, cdn_;
};

}  // namespace tovami::platform::testing

// The downloaded model files of the program, in the `models` folder of the data folder: each
// artifact or model in a folder of its own, published whole in one rename with a verification
// marker inside, downloaded from its source or a mirror of its host and resumed with a range.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/support/context.h"
#include "core/support/error.h"
#include "models/catalog.h"
#include "platform/http_client.h"

namespace tovami::provision {

using Phase = std::string;  // "downloading", "verifying", "extracting", "ready"
using Progress = std::function<void(const std::string& name, const Phase& phase, std::int64_t done, std::int64_t total)>;

// The client model downloads take: 10 s to connect, 10 s for the TLS handshake, 30 s until the
// response headers, HTTP/2 where the server offers it, redirects followed with the request's
// headers (its range included), no limit on the whole transfer.
platform::HttpClientOptions DownloadClientOptions();

class Store {
 public:
  std::string Root;
  std::shared_ptr<platform::HttpClient> Client;
  bool Offline = false;
  std::map<std::string, std::vector<std::string>> Mirrors;  // host -> mirror hosts, in order

  support::Result<std::string> Installed(const models::Artifact& artifact);
  support::Result<std::string> Ensure(const support::Context& ctx, const models::Artifact& artifact, const Progress& progress);
  support::Err Remove(const models::Artifact& artifact);

  support::Result<std::string> InstalledRewriter(const models::FileModel& model);
  support::Result<std::string> EnsureRewriter(const support::Context& ctx, const models::FileModel& model, const Progress& progress);
  support::Err RemoveRewriter(const models::FileModel& model);

  // The sources of a URL in the order they are tried: its own host and its mirrors, the host
  // that served the last download first.
  std::vector<std::string> Sources(const std::string& url);

 private:
  support::Err Fetch(const support::Context& ctx, const std::string& name, const std::string& url, std::int64_t size,
                     const Progress& progress, const std::string& dest);
  support::Err FetchFrom(const support::Context& ctx, const std::string& name, const std::string& url, std::int64_t size,
                         const Progress& progress, const std::string& dest);
  support::Err CopyLocal(const support::Context& ctx, const std::string& name, const std::string& url, std::int64_t size,
                const Progress& progress, const std::string& dest, std::int64_t offset);
  void Remember(const std::string& url, const std::string& source);
  support::Err Extract(const support::Context& ctx, const models::Artifact& artifact, const std::string& archive,
                       const Progress& progress);

  std::mutex mu_;
  std::map<std::string, std::string> preferred_;
};

// The name on disk of a catalogue file: the last element of its member path.
std::string FileName(const models::File& file);
// A plain name: not empty, ".", ".." and without a path separator.
bool PlainName(const std::string& name);

}  // namespace tovami::provision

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

#include "core/domain/errors.h"
#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "models/catalog.h"
#include "platform/http_client.h"

namespace tovami::provision {

// "downloading", "stalled" (a download that has had no byte for a while), "verifying",
// "extracting", "preparing", "ready"
using Phase = std::string;
using Progress = std::function<void(const std::string& name, const Phase& phase, std::int64_t done, std::int64_t total)>;

// What a refused or failed provisioning has to tell the user, beside its code: the disk figures
// when there is too little room (or when the disk filled up), the file whose digest did not
// match, the hub's status, or the import's own words; the file it stopped at, the host it came
// from and what of the download is kept for the next try; a redirect that was not followed;
// and the cause in one word for the diagnostics log.
struct Trouble {
  std::int64_t NeedBytes = 0;
  std::int64_t FreeBytes = 0;
  std::string Folder;
  std::string File;
  int HTTPStatus = 0;
  std::string Text;
  std::int64_t KeptBytes = 0;
  std::string Redirect;  // why a redirect was not followed, the addresses without their queries
  // "download_unreachable", "download_interrupted", "download_redirect", "download_refused",
  // "download_oversized", "download_full" (the disk filled up), "download_write" (another fault
  // of the folder), "download_digest", "download_room" or "download_import".
  std::string Cause;
  // The host (and ":port") the file came from, or "" for a file of this machine; the pinned
  // size of a file that came larger.
  std::string Source;
  std::int64_t PinnedBytes = 0;

  friend bool operator==(const Trouble&, const Trouble&) = default;
};

// A coded provisioning error with its trouble.
class Problem : public domain::Error {
 public:
  Problem(domain::ErrorCode code, std::string detail, provision::Trouble trouble)
      : domain::Error(std::move(code), std::move(detail)), trouble_(std::move(trouble)) {}
  const provision::Trouble& Trouble() const { return trouble_; }

 private:
  provision::Trouble trouble_;
};

// The trouble an error chain carries; none for other errors.
Trouble TroubleOf(const support::Err& err);

// A checkpoint folder the store fetched and verified, to be made into `Out`.
struct ImportJob {
  std::string Folder;
  std::string Out;
  std::string Type;
  std::string Revision;  // "<repository>@<revision>"
};
// Called with the checkpoint bytes read so far and in all; false cancels.
using ImportProgress = std::function<bool(std::int64_t done, std::int64_t total)>;
// Writes the job's file; a null error when it did, CANCELLED when `progress` said to stop.
using Importer = std::function<support::Err(const ImportJob& job, const ImportProgress& progress)>;
// The speech engine's import of a publisher's checkpoint: `program import` as a child process
// (the engine's one copy is the worker's program), its progress read from its standard error
// and its own words for a failure.
Importer EngineImporter(std::string program);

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
  // Makes the files the catalogue builds from a checkpoint; empty: EngineImporter(SpeechProgram).
  provision::Importer Importer;
  // The speech engine's program (absolute), whose `import` makes them.
  std::string SpeechProgram;
  // The free bytes of the folder holding `path`; empty: the file system's own figure. For tests.
  std::function<std::int64_t(const std::string& path)> FreeSpace;
  // Times the wait for a download's next bytes; null: the real clock.
  support::Clock* Clock = nullptr;

  support::Result<std::string> Installed(const models::Artifact& artifact);
  support::Result<std::string> Ensure(const support::Context& ctx, const models::Artifact& artifact, const Progress& progress);
  support::Err Remove(const models::Artifact& artifact);

  support::Result<std::string> InstalledRewriter(const models::FileModel& model);
  support::Result<std::string> EnsureRewriter(const support::Context& ctx, const models::FileModel& model, const Progress& progress);
  support::Err RemoveRewriter(const models::FileModel& model);

  // The room the artifact still needs in the store before any byte is fetched: what is left to
  // download and, for a file made from a checkpoint, the import's output; and what is free.
  std::int64_t NeededBytes(const models::Artifact& artifact);
  // What of the artifact's download is on disk already (whole files and parts), kept for the
  // next try; 0 once it is installed.
  std::int64_t FetchedBytes(const models::Artifact& artifact);
  // Removes what a broken download of the artifact left (its files and parts); the installed
  // artifact stays.
  void Discard(const models::Artifact& artifact);
  std::int64_t FreeBytes();

  // The sources of a URL in the order they are tried: its own host and its mirrors, the host
  // that served the last download first.
  std::vector<std::string> Sources(const std::string& url);

 private:
  // Fetches `url` to `dest` through `dest`.partial, resumed; with `sha256`, the file is checked
  // once whole and takes its name only when it matches, so a file in place is a checked one.
  support::Err Fetch(const support::Context& ctx, const std::string& name, const std::string& url, std::int64_t size,
                     const Progress& progress, const std::string& dest, const std::string& sha256 = "");
  support::Err FetchFrom(const support::Context& ctx, const std::string& name, const std::string& url, std::int64_t size,
                         const Progress& progress, const std::string& dest, const std::string& sha256);
  support::Err CopyLocal(const support::Context& ctx, const std::string& name, const std::string& url, std::int64_t size,
                const Progress& progress, const std::string& dest, std::int64_t offset, const std::string& sha256);
  void Remember(const std::string& url, const std::string& source);
  support::Result<std::string> InstalledFiles(const models::Artifact& artifact);
  std::string CheckpointFolder(const models::Artifact& artifact, const std::string& key);

  // One file an installation fetches, and what it makes of the fetched files; defined in
  // store.cpp.
  struct Piece;
  struct Plan;
  // Every kind of model installs through this one way: the room checked before any byte is
  // fetched, each piece fetched (smallest first) and checked once whole, the failure said with
  // the file it stopped at and what is kept, the model made in a staging folder and published
  // by rename, then checked once more before "ready".
  support::Result<std::string> Install(const support::Context& ctx, const Plan& plan, const Progress& progress);
  Plan PlanOf(const models::Artifact& artifact);
  Plan PlanOf(const models::FileModel& model);
  // What the pieces come to, and what of them is on disk: whole files and the parts a broken
  // download left.
  struct Downloads {
    std::int64_t Total = 0;
    std::int64_t OnDisk = 0;
  };
  static Downloads DownloadsOf(const std::vector<Piece>& pieces);
  support::Err Extract(const support::Context& ctx, const models::Artifact& artifact, const std::string& archive,
                       const std::string& staging, std::map<std::string, std::string>& files, const Progress& progress);

  std::mutex mu_;
  std::map<std::string, std::string> preferred_;
};

// The name on disk of a catalogue file: the last element of its member path.
std::string FileName(const models::File& file);
// A plain name: not empty, ".", ".." and without a path separator.
bool PlainName(const std::string& name);

}  // namespace tovami::provision

// The updater of a Linux install folder. The feed holds, per channel ("stable", "beta"),
// `manifest.json` ({"version", "notes", "package", "size", "sha256"}) and
// `manifest.json.sig`, the raw Ed25519 signature of the manifest's bytes. A release is
// downloaded, checked against the manifest, unpacked into a stage beside the install and
// switched in through a journal, so an interrupted switch can always be completed or undone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/updater.h"

namespace tovami::platform {

struct LinuxUpdaterConfig {
  std::string feed;        // base address; the channel and file names follow it
  std::string public_key;  // PEM of the Ed25519 update-signing key (a build setting)
  bool release = false;    // a release build
  std::string install;     // the installed program's folder
  std::string version;     // the running version
  std::string program;     // the program inside the install folder that a relaunch starts
  std::shared_ptr<HttpClient> http;
  // Observes each journal step just after it is on disk; lets tests stop the switch there.
  std::function<void(const std::string& step)> on_step;
};

class LinuxUpdater : public Updater {
 public:
  explicit LinuxUpdater(LinuxUpdaterConfig config);
  bool Enabled() override;
  support::Result<std::optional<UpdateInfo>> Check(const support::Context& ctx, bool prerelease) override;
  support::Result<std::shared_ptr<PreparedUpdate>> Prepare(const support::Context& ctx, const UpdateInfo& update,
                                                           ProgressFunc progress) override;
  support::Result<std::shared_ptr<PreparedUpdate>> Open(const std::string& path) override;
  // Removes every stage folder whose record is not in `keep`; a switch in progress keeps its own.
  support::Err RemoveStagesExcept(const std::vector<std::string>& keep) override;
  // Asks `may_quit` (the quit listeners), then starts the installed program with `args`.
  support::Err Relaunch(const std::vector<std::string>& args, const std::function<bool()>& may_quit) override;
  // The folder beside the install that holds stages, the journal and the previous version.
  std::string WorkFolder() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

// Whether version `a` is newer than `b`: dot-separated numbers compared in order.
bool NewerVersion(const std::string& a, const std::string& b);

}  // namespace tovami::platform

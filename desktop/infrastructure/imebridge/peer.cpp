#include "desktop/infrastructure/imebridge/peer.h"

#include "core/domain/errors.h"

namespace tovami::imebridge {
namespace {

constexpr std::uint32_t kHighIntegrity = 12288;

bool Ordinary(const platform::ipc::ProcessToken& token) {
  return !token.Elevated && token.Integrity >= platform::ipc::kMediumIntegrity && token.Integrity < kHighIntegrity;
}

}  // namespace

support::Err ErrArtifactUnverified() {
  return domain::Fail(domain::ErrorCode::kArtifactUnverified, "input method artifact unverified");
}

support::Result<std::string> UserPipePath() {
  auto folder = platform::ipc::UserSocketFolder();
  if (!folder) return support::Fail(folder.error());
  return *folder + "/Tovami.Voice.TSF." + std::to_string(platform::ipc::OwnUserId());
}

support::Result<PeerProbe> InspectPeer(platform::ipc::Connection& conn, platform::ipc::ProcessIdentity& identity) {
  auto cred = conn.Peer();
  if (!cred || cred->Pid == 0) return support::Fail(ErrArtifactUnverified());
  auto watch = platform::ipc::ProcessWatch::Open(cred->Pid);
  if (!watch) return support::Fail(ErrArtifactUnverified());
  auto client = identity.Token(cred->Pid);
  auto self = identity.Token(platform::ipc::OwnProcessId());
  if (!client || !self || !Ordinary(*client) || !Ordinary(*self) || client->Uid != cred->Uid ||
      client->Uid != self->Uid || client->Session != self->Session || client->Integrity != self->Integrity) {
    (*watch)->Release();
    return support::Fail(ErrArtifactUnverified());
  }
  std::shared_ptr<platform::ipc::ProcessWatch> w = *watch;
  if (!w->Alive()) {
    w->Release();
    return support::Fail(ErrArtifactUnverified());
  }
  PeerProbe probe;
  probe.Identity.ProcessID = cred->Pid;
  probe.Identity.SessionID = client->Session;
  probe.Identity.SID = std::to_string(client->Uid);
  probe.Identity.Integrity = client->Integrity;
  probe.Identity.alive = [w] { return w->Alive(); };
  probe.Release = [w] { w->Release(); };
  return probe;
}

}  // namespace tovami::imebridge

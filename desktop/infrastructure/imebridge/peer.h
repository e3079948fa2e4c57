// The client at the other end of the text-service socket, and the check that admits it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/support/error.h"
#include "platform/ipc/process_identity.h"
#include "platform/ipc/unix_socket.h"

namespace tovami::imebridge {

struct PeerIdentity {
  std::uint32_t ProcessID = 0;
  std::uint32_t SessionID = 0;
  std::string SID;  // the user, as text
  std::uint32_t Integrity = 0;
  std::function<bool()> alive;
  std::function<bool(const std::string&)> matchesCodeRequirement;
  std::function<bool(const std::string&)> bindPublisher;

  bool Alive() const { return alive ? alive() : false; }
  bool MatchesCodeRequirement(const std::string& requirement) const {
    return matchesCodeRequirement ? matchesCodeRequirement(requirement) : false;
  }
  bool BindPublisher(const std::string& publisher) const { return bindPublisher ? bindPublisher(publisher) : false; }
};

struct ClientHello {
  std::string Build;
  std::int64_t Protocol = 0;
};

// Admits (null) or rejects a client.
using ClientVerifier = std::function<support::Err(const PeerIdentity&, const ClientHello&)>;

// ARTIFACT_UNVERIFIED "input method artifact unverified".
support::Err ErrArtifactUnverified();

// The socket path of the current user: "Tovami.Voice.TSF.<uid>" in the user's socket folder.
support::Result<std::string> UserPipePath();

struct PeerProbe {
  PeerIdentity Identity;
  std::function<void()> Release;  // frees what Alive watches; Alive is false afterwards
};

// All or nothing, one error for every failing check: the client must run as the same user, in
// the same login session, at the same integrity, unelevated (both sides), and still be running.
support::Result<PeerProbe> InspectPeer(platform::ipc::Connection& conn, platform::ipc::ProcessIdentity& identity);

}  // namespace tovami::imebridge

// Whether a connected text service runs an installed, untampered build: the build it claims
// must be mapped into the client from its own protected folder under the install root, and
// that folder's content must match.
#pragma once

#include <string>
#include <vector>

#include "core/support/error.h"
#include "desktop/infrastructure/imebridge/peer.h"

namespace tovami::tsf {

// The install root: the administrator-owned analogue of "Program Files\Tovami\InputMethod".
inline constexpr const char* kInstalledClientRoot = "/opt/Tovami/InputMethod";

support::Result<std::string> ClaimedClientModule(const std::string& root, const std::vector<std::string>& loaded,
                                                 const std::string& build);
support::Err ValidateClientModule(const std::string& root, const std::string& loaded, const std::string& build);
// The verifier of the socket server; `root` is the install root.
support::Err VerifyInstalledClient(const std::string& root, const imebridge::PeerIdentity& peer,
                                   const imebridge::ClientHello& hello);
imebridge::ClientVerifier InstalledClientVerifier(std::string root = kInstalledClientRoot);

}  // namespace tovami::tsf

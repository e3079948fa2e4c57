// Whether a connected text service runs an installed, untampered build: the build it claims
// must be mapped into the client from its own protected folder under the install root, and
// that folder's content must match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/support/error.h"
#include "desktop/infrastructure/imebridge/peer.h"

namespace tovami::tsf {

// The install root: the administrator-owned analogue of "Program Files\Tovami\InputMethod".
inline constexpr const char* kInstalledClientRoot = "/opt/Tovami/InputMethod";

support::Result<std::string> ClaimedClientModule(const std::string& root, const std::vector<std::string>& loaded,
                                                 const std::string& build);
// `owner`: besides root, the user an install of one user's own belongs to (0: root alone).
support::Err ValidateClientModule(const std::string& root, const std::string& loaded, const std::string& build,
                                  std::uint32_t owner = 0);
// The verifier of the socket server; `root` is the install root.
support::Err VerifyInstalledClient(const std::string& root, const imebridge::PeerIdentity& peer,
                                   const imebridge::ClientHello& hello, std::uint32_t owner = 0);
imebridge::ClientVerifier InstalledClientVerifier(std::string root = kInstalledClientRoot, std::uint32_t owner = 0);

}  // namespace tovami::tsf

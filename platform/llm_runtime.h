// What the local rewrite worker needs of the system to run its model server: the processor's
// identification, an owner-only private folder, an interrupt for a child, this process's
// environment, and the address family of the server's local socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform {

struct CpuRegisters {
  std::uint32_t MaxLeaf = 0;    // leaf 0 EAX
  std::uint32_t Leaf1Ecx = 0;   // leaf 1 ECX
  std::uint32_t Leaf7Ebx = 0;   // leaf 7 sub-leaf 0 EBX
  std::uint64_t Xcr0 = 0;       // XGETBV with ECX 0, when OSXSAVE is set
};
CpuRegisters ReadCpuRegisters();

// A new folder "tovami-llm-" + 24 random hex digits in $TMPDIR (else /tmp), mode 0700,
// checked to belong to this user.
support::Result<std::string> CreatePrivateDirectory();

// Asks a child to stop (SIGINT); does nothing for a pid of 0 or below.
void InterruptProcess(int pid);

// This process's environment as "NAME=value" entries, in order.
std::vector<std::string> ProcessEnvironment();

// The address family of a Unix-domain socket (AF_UNIX), for an HTTP client that speaks to the
// server over its socket file.
int LocalSocketFamily();

}  // namespace tovami::platform

// Small socket queries for loopback listeners: the address a socket got, and a connect probe.
#pragma once

#include <string>
#include <utility>

#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::platform {

struct SocketAddress {
  std::string host;  // numeric, without brackets
  int port = 0;
};

// The local address of a bound socket descriptor.
support::Result<SocketAddress> LocalAddress(int fd);

// Lets a listener bind its port again while connections it closed linger in TIME_WAIT. Not
// port sharing: a second listener on the same port is still refused.
void ReuseAddress(int fd);

// Opens a TCP connection to host:port (numeric host) within `timeout`, then closes it.
support::Err ProbeConnect(const std::string& host, int port, support::Duration timeout);

}  // namespace tovami::platform

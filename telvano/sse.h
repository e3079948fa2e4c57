// Server-sent events: cuts a byte stream into (event name, data) pairs as they complete.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/support/error.h"

namespace tovami::telvano {

// A byte source read front to back; a read of 0 bytes is the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual support::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

using SSEHandler = std::function<support::Err(const std::string& event, const std::string& data)>;

// One event (its lines together) may hold at most this much.
constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

// Reads events until the source ends, an event's data equals `end_marker` (when not empty),
// the handler fails or a read fails. An event larger than `max_event` fails with kind
// api_response. The source is not closed.
support::Err ReadSSE(ByteSource& source, const std::string& end_marker, const SSEHandler& handler,
                     std::size_t max_event = kMaxEventBytes);

}  // namespace tovami::telvano

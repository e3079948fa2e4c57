// The HTTP server of `speech serve`: its pool, body cap and WebSocket pings, with connections
// that wait for their request head outside the pool, a deadline for that head and a cap on the
// connections open at once.
#pragma once

#include <cstdint>
#include <memory>

#include "speech/server/front.h"

namespace httplib {
class Server;
}

namespace speech::server {

std::unique_ptr<httplib::Server> make_http_server(const ServerLimits& limits);

// Said by a handler that answers before the body is read: once the answer is out, the
// connection's `bytes` of body are read and dropped, without a thread, so that a client that
// sends all of its body before it reads can read the answer.
void drop_body_after_answer(uint64_t bytes);

// Whether the body of the request this thread serves was cut off for falling behind its pace,
// for the answer to say so.
bool body_fell_behind();

}  // namespace speech::server

// The HTTP server of `speech serve`: its pool, body cap and WebSocket pings, with connections
// that wait for their request head outside the pool, a deadline for that head and a cap on the
// connections open at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Whether the client of an upgraded connection has sent its close and the server has not yet
// read all of it (looked at in the socket first, then at the mark its stream sets before it takes
// the close in, so that no moment between escapes both). Only for a socket held open meanwhile.
bool client_closing(int socket);

// Said by a handler before an upgrade is answered: `undo` is called once the request this thread
// serves has ended without its connection switched to a WebSocket (any answer but 101).
void undo_unless_upgraded(std::function<void()> undo);

// Whether the body of the request this thread serves was cut off for falling behind its pace,
// for the answer to say so.
bool body_fell_behind();

// Whether the chunks of the body of the request this thread serves declared more than a body
// may hold, which its read is refused for at once.
bool body_chunks_too_large();

// How long the body of the request this thread serves stopped for when it was cut off for
// stopping, however far ahead of its pace; zero when it was not.
std::chrono::milliseconds body_stalled();
// The flag of the place the body of the request this thread serves is read under: once it is
// set (the place went to another address), the body's read stops within 100 ms, the answer
// says so (`body_gave_way`) and the rest of the body is dropped.
void watch_body_place(std::shared_ptr<const std::atomic<bool>> given_way);
bool body_gave_way();

}  // namespace speech::server

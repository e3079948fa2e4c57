/*
 * Answers request lines on a local socket, one reply line each. One task accepts connections and
 * starts a further task for each, which runs ServeLines until that connection ends, so the handler
 * can run for several clients at once. mu_ guards closed_ and connections_, through which Close
 * reaches the open connections.
 */
#include "desktop/internal/controlsock/controlsock.h"

#include <utility>

namespace tovami::controlsock {

void ServeLines(platform::ipc::Connection& conn, const Handler& handler) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    auto n = conn.Read(chunk, sizeof chunk);
    if (!n || *n == 0) return;
    pending.append(chunk, *n);
    std::size_t start = 0;
    for (;;) {
      const auto end = pending.find('\n', start);
      if (end == std::string::npos) break;
      if (end + 1 - start > kMaxLineBytes) return;
      // A view into `pending`, valid only until the erase below, so the handler must copy what it
      // keeps.
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string reply = handler(line);
      reply.push_back('\n');
      if (conn.WriteAll(reply)) return;
      start = end + 1;
    }
    pending.erase(0, start);
    // Without its end the line already holds the limit, so with it the line is too long.
    if (pending.size() >= kMaxLineBytes) return;
  }
}

Server::Server(std::unique_ptr<platform::ipc::OwnerListener> listener, Handler handler)
    : path_(listener->Path()), listener_(std::move(listener)), handler_(std::move(handler)) {}

support::Result<std::unique_ptr<Server>> Server::Listen(const std::string& path, Handler handler) {
  auto listener = platform::ipc::OwnerListener::Listen(path);
  if (!listener) return support::Fail(listener.error());
  std::unique_ptr<Server> server(new Server(std::move(*listener), std::move(handler)));
  server->tasks_.Go([s = server.get()] { s->AcceptLoop(); });
  return server;
}

Server::~Server() { Close(); }

void Server::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return;
    {
      std::lock_guard lock(mu_);
      // Close may already have gone through connections_; a connection added now would stay open
      // and keep its Wait from ending.
      if (closed_) {
        (*conn)->Close();
        return;
      }
      connections_.insert(*conn);
    }
    tasks_.Go([this, c = *conn] {
      ServeLines(*c, handler_);
      c->Close();
      std::lock_guard lock(mu_);
      connections_.erase(c);
    });
  }
}

void Server::Close() {
  if (!listener_) return;
  // The order matters: closing the listener and the connections lets their tasks finish, and the
  // listener is freed only after Wait, because AcceptLoop uses it.
  listener_->Close();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& c : connections_) c->Close();
  }
  tasks_.Wait();
  listener_.reset();
}

}  // namespace tovami::controlsock

/*
 * Carries text lines between a window's thread and a local pipe. connect() checks the server, then
 * starts two threads: read() cuts the input into lines, parses them and posts each to the window,
 * while write() drains the queue that send() fills. Whichever side sees the connection end first
 * sets closed_, wakes the threads through stop_ and posts the closed message. The pipe stays open
 * after that until disconnect() joins the threads and clears up, so it must be called before the
 * next connect().
 */
#include "textservice/service/pipe_transport.h"

#include "textservice/service/wire.h"

namespace tovami::textservice {

// One name per user, made from the user's SID inside the runtime folder; an empty result means
// there is no pipe to try.
std::string userPipe() {
  auto token = tsf::CurrentProcessToken();
  std::string folder = tsf::PipeFolder();
  if (!token || token->userSid.empty() || folder.empty()) return {};
  return folder + "/Tovami.Voice.TSF." + token->userSid;
}

bool tokenIntegrity(const tsf::ProcessToken& token, std::uint32_t& integrity) {
  integrity = token.integrity;
  return true;
}

// The level must lie in a half-open range: 0x2000 passes, 0x1000 and 0x3000 do not. The level is
// written to `integrity` even when the answer is false.
bool ordinaryToken(const tsf::ProcessToken& token, std::uint32_t& integrity) {
  if (!tokenIntegrity(token, integrity)) return false;
  return !token.elevated && integrity >= 0x2000 && integrity < 0x3000;
}

// Any lookup that fails counts as a refusal. Both processes must share a session, both tokens must
// be ordinary with equal levels, and the SIDs must match.
bool trustedPipeServer(const tsf::Pipe& pipe) {
  std::uint32_t pid = 0, uid = 0;
  if (!pipe.peer(pid, uid) || pid == 0) return false;
  auto ownSession = tsf::ProcessSession(tsf::CurrentProcessId());
  auto serverSession = tsf::ProcessSession(pid);
  if (!ownSession || !serverSession || *ownSession != *serverSession) return false;
  auto own = tsf::CurrentProcessToken();
  auto server = tsf::ProcessTokenOf(pid, uid);
  if (!own || !server) return false;
  std::uint32_t ownLevel = 0, serverLevel = 0;
  if (!ordinaryToken(*own, ownLevel) || !ordinaryToken(*server, serverLevel) || ownLevel != serverLevel) return false;
  // Without the empty check, two unknown SIDs would compare equal.
  return !own->userSid.empty() && own->userSid == server->userSid;
}

PipeTransport::PipeTransport() = default;

PipeTransport::~PipeTransport() { disconnect(); }

bool PipeTransport::connect(const std::string& name, tsf::HWND window, tsf::UINT lineMessage,
                            tsf::UINT closedMessage) {
  if (connected()) return false;
  if (!pipe_.open(name)) return false;
  if (!trustedPipeServer(pipe_)) {
    pipe_.close();
    return false;
  }
  auto stop = std::make_unique<tsf::Event>(true);
  auto queued = std::make_unique<tsf::Event>(false);
  if (!stop->valid() || !queued->valid()) {
    pipe_.close();
    return false;
  }
  stop_ = std::move(stop);
  queued_ = std::move(queued);
  window_ = window;
  lineMessage_ = lineMessage;
  closedMessage_ = closedMessage;
  // Must be cleared before the threads start, as both leave at once when they find it set.
  closed_ = false;
  // Each thread keeps its own number and sends it as WPARAM, so the window can tell messages of an
  // earlier connection from current ones.
  std::uint64_t g = ++generation_;
  try {
    reader_ = std::thread([this, g] { read(g); });
    writer_ = std::thread([this, g] { write(g); });
  } catch (...) {
    // If only the writer failed to start, the reader is already running and has to be stopped and
    // joined.
    disconnect();
    return false;
  }
  return true;
}

void PipeTransport::end(std::uint64_t generation) {
  // Reader, writer and send() may all notice the end; the exchange lets just one of them post the
  // closed message.
  if (closed_.exchange(true)) return;
  stop_->set();
  tsf::PostMessageW(window_, closedMessage_, static_cast<tsf::WPARAM>(generation), 0);
}

void PipeTransport::read(std::uint64_t generation) {
  std::string line;
  char buffer[PipeLimits::kReadChunk];
  while (!closed_) {
    std::size_t got = 0;
    tsf::Io io = pipe_.read(buffer, sizeof buffer, got, *stop_);
    if (io != tsf::Io::done) break;
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        auto message = std::make_unique<WireMessage>();
        // Ownership passes to the window only if the post succeeds. A line that does not parse is
        // dropped and the connection goes on.
        if (parseWire(line, *message) &&
            tsf::PostMessageW(window_, lineMessage_, static_cast<tsf::WPARAM>(generation),
                              reinterpret_cast<tsf::LPARAM>(message.get())))
          message.release();
        line.clear();
        continue;
      }
      line += buffer[i];
      // Checked per byte, newline excluded: 1048576 bytes are accepted, one more ends the
      // connection.
      if (line.size() > PipeLimits::kLongestLine) {
        end(generation);
        return;
      }
    }
  }
  end(generation);
}

void PipeTransport::write(std::uint64_t generation) {
  for (;;) {
    if (closed_) return;
    // Index 1 is queued_; stop_ or a failed wait ends the thread.
    if (tsf::WaitAny({stop_.get(), queued_.get()}, -1) != 1) return;
    // One wake may stand for several sends, so the queue is emptied before waiting again.
    for (;;) {
      std::string line;
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (queue_.empty()) break;
        line = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= line.size();
      }
      // The deadline covers the whole line, so a server taking a few bytes at a time cannot extend
      // it.
      std::uint64_t deadline = tsf::TickCount() + PipeLimits::kWriteMs;
      std::size_t at = 0;
      bool failed = false;
      while (at < line.size()) {
        if (closed_) return;
        std::uint64_t now = tsf::TickCount();
        if (now >= deadline) {
          failed = true;
          break;
        }
        std::size_t wrote = 0;
        tsf::Io io = pipe_.write(line.data() + at, line.size() - at, wrote, *stop_, static_cast<int>(deadline - now));
        if (io != tsf::Io::done || wrote == 0) {
          failed = true;
          break;
        }
        at += wrote;
      }
      if (failed) {
        end(generation);
        return;
      }
      if (closed_) return;
    }
  }
}

void PipeTransport::send(std::string line) {
  if (!connected() || closed_) return;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= PipeLimits::kQueuedLines || line.size() > PipeLimits::kOneLine ||
        queuedBytes_ + line.size() > PipeLimits::kQueuedBytes) {
      // An overloaded connection is ended, never waited on.
      if (!closed_.exchange(true)) {
        stop_->set();
        tsf::PostMessageW(window_, closedMessage_, static_cast<tsf::WPARAM>(generation_.load()), 0);
      }
      return;
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  queued_->set();
}

// Call it on the window's thread, since PeekMessageW sees only the calling thread's messages, and
// never from the reader or writer, which it joins. It may be called when nothing is connected.
void PipeTransport::disconnect() {
  ++generation_;
  closed_ = true;
  if (stop_) stop_->set();
  // Both threads use the pipe and the events, so they must be gone before these are closed and
  // freed.
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  pipe_.close();
  stop_.reset();
  queued_.reset();
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    queuedBytes_ = 0;
  }
  if (window_) {
    tsf::MSG msg;
    // With the threads joined nothing more can be posted. Each line still waiting owns a
    // WireMessage that would otherwise leak.
    while (tsf::PeekMessageW(&msg, window_, lineMessage_, lineMessage_, tsf::PM_REMOVE))
      delete reinterpret_cast<WireMessage*>(msg.lParam);
    while (tsf::PeekMessageW(&msg, window_, closedMessage_, closedMessage_, tsf::PM_REMOVE)) {
    }
    window_ = nullptr;
  }
}

}  // namespace tovami::textservice

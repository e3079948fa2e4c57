// The client end of the desktop program's per-user pipe: one connection at a time, a reader
// and a writer thread that only post window messages, bounded queues, generations.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tsf/tsf_system.h"
#include "platform/tsf/user/tsf_user.h"

namespace tovami::textservice {

namespace tsf = platform::tsf;

struct PipeLimits {
  static constexpr std::size_t kReadChunk = 4096;
  static constexpr std::size_t kLongestLine = 1048576;
  static constexpr std::size_t kQueuedLines = 64;
  static constexpr std::size_t kOneLine = 1048576;
  static constexpr std::size_t kQueuedBytes = 1048576;
  static constexpr int kWriteMs = 1000;
};

// The pipe of the current user; empty when it cannot be named.
std::string userPipe();
bool tokenIntegrity(const tsf::ProcessToken& token, std::uint32_t& integrity);
bool ordinaryToken(const tsf::ProcessToken& token, std::uint32_t& integrity);
// Whether the server at the other end is an ordinary process of this user and session.
bool trustedPipeServer(const tsf::Pipe& pipe);

class PipeTransport {
 public:
  PipeTransport();
  ~PipeTransport();
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  bool connect(const std::string& name, tsf::HWND window, tsf::UINT lineMessage, tsf::UINT closedMessage);
  void send(std::string line);
  void disconnect();
  std::uint64_t generation() const { return generation_.load(); }
  bool connected() const { return pipe_.isOpen(); }

 private:
  void read(std::uint64_t generation);
  void write(std::uint64_t generation);
  void end(std::uint64_t generation);

  tsf::Pipe pipe_;
  std::unique_ptr<tsf::Event> stop_;
  std::unique_ptr<tsf::Event> queued_;
  tsf::HWND window_ = nullptr;
  tsf::UINT lineMessage_ = 0;
  tsf::UINT closedMessage_ = 0;
  std::thread reader_, writer_;
  std::atomic<bool> closed_{true};
  std::mutex mutex_;
  std::deque<std::string> queue_;
  std::uint64_t queuedBytes_ = 0;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tovami::textservice

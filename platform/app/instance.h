// The single-instance lock: an flock on "instance.lock" in the user's socket folder, a
// Unix socket "instance.sock" beside it (0600 in the 0700 folder) and a name in the abstract
// socket namespace made of the user and the folder, which no removal of files releases. On
// both sockets the running instance hears of later launches: one JSON line {args, cwd} of at
// most 64 KiB from a peer of the same user. A launch hands over within 5 seconds or gives up.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::app {

struct Launch {
  std::vector<std::string> Args;
  std::string Cwd;
};

inline constexpr std::size_t kMaxLaunchLine = 64 * 1024;

std::string EncodeLaunch(const Launch& launch);
support::Result<Launch> DecodeLaunch(const std::string& line);

// In the chain of Take's error when an instance runs but did not take the launch in time
// (stopped, hung or overrun).
const support::Err& ErrNotAnswering();

class InstanceServer {
 public:
  using Handler = std::function<void(const Launch&)>;
  // The server when this process got the lock; null when another instance holds it, which
  // has then been told of `launch`. `handler` runs on the server's own thread.
  static support::Result<std::unique_ptr<InstanceServer>> Take(const std::string& folder, const Launch& launch,
                                                               Handler handler);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  InstanceServer(int lock, int listener, int live, std::string socket, Handler handler);
  void Serve();
  void Client(int fd);

  int lock_;
  int listener_;
  int live_;  // the abstract name's listener, or -1
  int wake_[2] = {-1, -1};
  std::string socket_;
  ino_t socket_inode_ = 0;
  Handler handler_;
  std::thread thread_;
};

}  // namespace tovami::platform::app

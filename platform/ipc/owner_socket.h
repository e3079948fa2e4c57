// A listening socket only this user can reach: its folder is closed to others, the socket
// file is owner-only and every accepted peer is checked by its kernel credentials.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/support/error.h"
#include "platform/ipc/unix_socket.h"

namespace tovami::platform::ipc {

class OwnerListener {
 public:
  // The folder of `path` is made owner-only when missing and must otherwise belong to this
  // user and be closed to others. A socket of this user left at the path is replaced; any
  // other file there is left alone and the listen fails.
  static Result<std::unique_ptr<OwnerListener>> Listen(const std::string& path);
  ~OwnerListener();
  OwnerListener(const OwnerListener&) = delete;
  OwnerListener& operator=(const OwnerListener&) = delete;

  // The next peer of this user (others are closed unseen); ErrListenerClosed after Close.
  Result<std::shared_ptr<Connection>> Accept();
  // Wakes a blocked Accept; connections already handed out are untouched.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  OwnerListener(std::string path, int fd, std::uint64_t dev, std::uint64_t ino);
  std::string path_;
  int fd_;
  int wake_;
  std::uint64_t dev_, ino_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovami::platform::ipc

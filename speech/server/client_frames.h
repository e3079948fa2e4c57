// The WebSocket frames a client sends, checked header by header before cpp-httplib reads them:
// the library drops a connection over a frame the protocol forbids without a close or a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace speech::server {

struct FrameCheck {
  enum class Kind { more, frame, fault };
  Kind kind = Kind::more;
  // A frame: the bytes the library reads first (its header, with the payload of a control
  // frame), then the bytes of a data frame's payload that follow them.
  size_t head = 0;
  uint64_t payload = 0;
  // A fault: the close code it earns (1002, 1007 or 1009) and why.
  unsigned code = 0;
  std::string reason;
};

class ClientFrames {
 public:
  explicit ClientFrames(uint64_t most_message) : most_message_(most_message) {}
  // The frame at the start of `bytes`: `more` while its header (or control frame) is not
  // whole. A frame checked is taken: the next call is for the frame after it.
  FrameCheck check(std::string_view bytes);

 private:
  uint64_t most_message_;
  bool in_message_ = false;
  uint64_t message_size_ = 0;
};

// A close frame as a client's (masked, by zeros), which the library answers with its echo.
std::string client_close_frame(unsigned code, const std::string& reason);

}  // namespace speech::server

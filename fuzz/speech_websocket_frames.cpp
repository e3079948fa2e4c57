// The check the speech server makes of each WebSocket frame a client sends before cpp-httplib
// reads it: a frame it passes is one the library reads without dropping the connection, and a
// fault it finds has a close code and a reason that fit a close frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "speech/server/client_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("a frame passed whole");
  std::string_view bytes = tovami::fuzz::Text(data, size);
  // A small bound on a message, so that messages that pass it are reached.
  speech::server::ClientFrames frames(1 << 12);
  using Kind = speech::server::FrameCheck::Kind;
  for (int n = 0; n < 4096; ++n) {
    const speech::server::FrameCheck check = frames.check(bytes);
    if (check.kind == Kind::more) return 0;
    if (check.kind == Kind::fault) {
      if (check.reason.empty() || check.reason.size() > 123) std::abort();
      if (check.code != 1002 && check.code != 1007 && check.code != 1009) std::abort();
      if (speech::server::client_close_frame(check.code, check.reason).size() != 8 + check.reason.size()) std::abort();
      return 0;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    // Masked, no reserved bit, and a head the library reads as one: 2 bytes, the length, the mask.
    if (check.head < 6 || check.head > bytes.size() || (b[1] & 0x80) == 0 || (b[0] & 0x70) != 0) std::abort();
    if ((b[0] & 0x0f) >= 8 && (check.payload != 0 || check.head > 6 + 125 || (b[0] & 0x80) == 0)) std::abort();
    if (check.payload > (1 << 12)) std::abort();
    reach.Hit();
    if (check.payload > bytes.size() - check.head) return 0;
    bytes.remove_prefix(check.head + static_cast<size_t>(check.payload));
  }
  return 0;
}

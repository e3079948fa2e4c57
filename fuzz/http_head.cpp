// The request-head check the speech server makes before it hands a head to cpp-httplib: what it
// accepts must be framed as it says, whatever bytes a client sends; the sizes of a chunked body
// after it are read alike whatever its pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "platform/speech/http_connections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("an accepted request head");
  const std::string_view bytes = tovami::fuzz::Text(data, size);
  const tovami::platform::HeadCheck check = tovami::platform::check_request_head(bytes, 256);
  using Fault = tovami::platform::HeadCheck::Fault;
  if (check.fault != Fault::none) {
    if (check.reason.empty()) std::abort();
    return 0;
  }
  if (check.head_size < 4 || check.head_size > size || bytes.substr(check.head_size - 4, 4) != "\r\n\r\n") std::abort();
  // The head holds no other blank line, and every LF in it ends a CRLF.
  const std::string_view head = bytes.substr(0, check.head_size);
  if (head.find("\r\n\r\n") != check.head_size - 4) std::abort();
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') std::abort();
  }
  if (check.method.empty() || check.target.empty() || head.find("\r\n") > 256 + 1) std::abort();
  if (check.body > 0 && !check.has_length) std::abort();
  // At most one Host header, and one in every HTTP/1.1 request.
  size_t hosts = 0;
  for (size_t at = head.find("\r\n") + 2; at < check.head_size - 2;) {
    const size_t end = head.find("\r\n", at);
    const std::string_view name = head.substr(at, head.find(':', at) - at);
    if (name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's' &&
        (name[3] | 0x20) == 't') {
      ++hosts;
    }
    at = end + 2;
  }
  const bool http11 = head.substr(0, head.find("\r\n")).ends_with("HTTP/1.1");
  if (hosts > 1 || (http11 && hosts == 0)) std::abort();
  // A chunked body's sizes read in one piece or byte by byte say the same.
  if (check.chunked) {
    if (check.has_length) std::abort();
    const std::string_view body = bytes.substr(check.head_size);
    tovami::platform::ChunkSizes whole(4096), bytewise(4096);
    whole.feed(body);
    for (size_t i = 0; i < body.size(); ++i) bytewise.feed(body.substr(i, 1));
    if (whole.too_large() != bytewise.too_large()) std::abort();
  }
  reach.Hit();
  return 0;
}

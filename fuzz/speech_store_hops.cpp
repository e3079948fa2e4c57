// The head of an answer as `speech pull` reads it off curl's dump, and the origin of the address a
// redirect names: a head that ends does so at a blank line, past only interim heads, with a final
// status; an origin holds no path, query or user part, and gives the same text for the same bytes
// in other case; a Content-Range read fits its own total; an address's user part and the rest
// give the address back.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/redirect_hops.h"
#include "speech/store/hops.h"

namespace store = speech::store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("a whole answer head or an address's origin");
  const std::string_view bytes = tovami::fuzz::Text(data, size);
  int status = 0;
  const size_t end = store::answer_head_end(bytes, status);
  std::string upper(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string origin = tovami::platform::CredentialOrigin(std::string(bytes));
  if (!origin.empty()) {
    const std::string upper_origin = tovami::platform::CredentialOrigin(upper);
    if (!upper_origin.empty() && origin != upper_origin) std::abort();
    const std::string_view after = std::string_view(origin).substr(origin.find("://") + 3);
    if (after.find_first_of("/?#@") != std::string_view::npos) std::abort();
    reach.Hit();
  }
  // A Content-Range read off a head holds a range that fits its total.
  if (const auto range = store::parse_content_range(store::head_field(bytes, "Content-Range"))) {
    if (range->last < range->first || (range->total && *range->total <= range->last)) std::abort();
    reach.Hit();
  }
  // The user part and the rest give the address back.
  const std::string user = store::url_user(bytes);
  const std::string rest = store::without_user(bytes);
  if (!user.empty()) {
    const size_t at = rest.find("://");
    if (at == std::string::npos || rest.substr(0, at + 3) + user + "@" + rest.substr(at + 3) != bytes) std::abort();
    reach.Hit();
  }
  if (end == std::string_view::npos || end == 0) return 0;
  if (end > size || status < 200 || status > 999) std::abort();
  if (bytes.substr(0, 5) != "HTTP/") std::abort();
  const std::string_view head = bytes.substr(0, end);
  if (head.substr(end - 2) != "\n\n" && head.substr(end - 4) != "\r\n\r\n") std::abort();
  reach.Hit();
  return 0;
}

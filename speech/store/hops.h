// The pieces of following a redirect by hand with curl: where an answer's head ends in curl's
// dump of it, its fields and Content-Range, and an address's user part. Where the next hop goes
// and whether the token goes along is platform/redirect_hops.h's, as for the desktop's client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace speech::store {

// Where the body starts in curl's dump of an answer's head (past any 1xx heads before it), with
// the answer's status (200 to 999) in `status`; npos while the head is not whole, 0 when the
// bytes are no HTTP head.
size_t answer_head_end(std::string_view dump, int& status);

// The value of the last field `name` (any case) in an answer's head, without the spaces around
// it; empty when there is none.
std::string head_field(std::string_view head, std::string_view name);

// What a 206's Content-Range says it holds: "bytes FIRST-LAST/TOTAL", TOTAL "*" when unknown.
struct content_range {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};
// Nothing when the text is not one such range (a multipart answer's, or a malformed one).
std::optional<content_range> parse_content_range(std::string_view value);

// The user part of an address ("user:password", still percent-encoded) and the address without
// it: the part goes to curl on its standard input, never on its command line or in a message.
std::string url_user(std::string_view url);
std::string without_user(std::string_view url);

}  // namespace speech::store

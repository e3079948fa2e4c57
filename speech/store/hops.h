// The pieces of following a redirect by hand: where an answer's head ends in curl's dump of it,
// and the origin an address belongs to, which decides whether the hub's token goes along.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace speech::store {

// Where the body starts in curl's dump of an answer's head (past any 1xx heads before it), with
// the answer's status (200 to 999) in `status`; npos while the head is not whole, 0 when the
// bytes are no HTTP head.
size_t answer_head_end(std::string_view dump, int& status);

// "scheme://host:port" of an address, lowercase, with the scheme's own port when it names none
// and without any user part: two addresses of one origin give the same text.
std::string url_origin(std::string_view url);

}  // namespace speech::store

// The speech server's reader of multipart forms as a body arrives: the parts it reads are the
// same however the body is cut into pieces, and no part's content holds its delimiter. The
// first byte chooses the size of the pieces (1 to 256 bytes); the boundary is "b" or, when the
// second byte is '-', forty dashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "speech/server/form_reader_test_support.h"

using speech::server::testing_support::FormRead;
using speech::server::testing_support::read_form;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("a whole form");
  if (size < 2) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const std::string boundary = data[1] == '-' ? std::string(40, '-') : "b";
  const std::string_view body = tovami::fuzz::Text(data + 2, size - 2);
  const FormRead whole = read_form(boundary, body, body.size() + 1, 64);
  const FormRead cut = read_form(boundary, body, piece, 64);
  if (whole.ok != cut.ok || whole.finished != cut.finished || whole.heads.size() != cut.heads.size()) std::abort();
  for (size_t i = 0; i < whole.heads.size(); ++i) {
    if (whole.heads[i].name != cut.heads[i].name || whole.heads[i].filename != cut.heads[i].filename ||
        whole.heads[i].content_type != cut.heads[i].content_type) {
      std::abort();
    }
    // Content is compared only where both read it to its end.
    if (i + 1 < whole.heads.size() && whole.contents[i] != cut.contents[i]) std::abort();
    if (whole.contents[i].find("\r\n--" + boundary) != std::string::npos) std::abort();
  }
  if (whole.ok && whole.finished && whole.contents != cut.contents) std::abort();
  if (whole.finished) reach.Hit();
  return 0;
}

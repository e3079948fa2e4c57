#include "speech/store/hops.h"

#include <algorithm>
#include <cctype>

namespace speech::store {
namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

size_t answer_head_end(std::string_view dump, int& status) {
  size_t pos = 0;
  for (;;) {
    const size_t crlf = dump.find("\r\n\r\n", pos);
    const size_t lf = dump.find("\n\n", pos);
    const size_t end = std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                                lf == std::string_view::npos ? lf : lf + 2);
    if (end == std::string_view::npos) return std::string_view::npos;
    const size_t space = dump.find(' ', pos);
    if (dump.compare(pos, 5, "HTTP/") != 0 || space == std::string_view::npos || space + 4 > end ||
        !digit(dump[space + 1]) || !digit(dump[space + 2]) || !digit(dump[space + 3]) ||
        (space + 4 < end && dump[space + 4] != ' ' && dump[space + 4] != '\r' && dump[space + 4] != '\n')) {
      return 0;
    }
    const int code = (dump[space + 1] - '0') * 100 + (dump[space + 2] - '0') * 10 + (dump[space + 3] - '0');
    if (code < 100) return 0;
    if (code >= 200) {
      status = code;
      return end;
    }
    pos = end;
  }
}

std::string url_origin(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::string scheme = lowercase(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  std::string_view host = authority, port;
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string shown_port(port);
  if (shown_port.empty()) shown_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + lowercase(host) + ":" + lowercase(shown_port);
}

}  // namespace speech::store

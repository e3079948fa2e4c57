#include "speech/store/hops.h"

#include <algorithm>
#include <cctype>
#include <utility>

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

std::string head_field(std::string_view head, std::string_view name) {
  const std::string wanted = lowercase(name);
  std::string found;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || lowercase(line.substr(0, colon)) != wanted) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    found = std::string(value);
  }
  return found;
}

namespace {

// A decimal number of at most 19 digits, so that it fits.
bool whole_number(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (!digit(c)) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::optional<content_range> parse_content_range(std::string_view value) {
  if (value.size() < 6 || lowercase(value.substr(0, 6)) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  content_range range;
  if (!whole_number(value.substr(0, dash), range.first) ||
      !whole_number(value.substr(dash + 1, slash - dash - 1), range.last) || range.last < range.first) {
    return std::nullopt;
  }
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    uint64_t n = 0;
    if (!whole_number(total, n) || n <= range.last) return std::nullopt;
    range.total = n;
  }
  return range;
}

namespace {

// Where the authority of an address starts and ends; npos when it has no "://".
std::pair<size_t, size_t> authority_span(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  const size_t start = scheme_end + 3;
  const size_t end = url.find_first_of("/?#", start);
  return {start, end == std::string_view::npos ? url.size() : end};
}

}  // namespace

std::string url_user(std::string_view url) {
  const auto [start, end] = authority_span(url);
  if (start == std::string_view::npos) return "";
  const size_t at = url.substr(start, end - start).rfind('@');
  return at == std::string_view::npos ? "" : std::string(url.substr(start, at));
}

std::string without_user(std::string_view url) {
  const auto [start, end] = authority_span(url);
  if (start == std::string_view::npos) return std::string(url);
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace speech::store

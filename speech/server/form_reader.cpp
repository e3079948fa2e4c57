/*
 * Turns a multipart body into parts while its bytes arrive. read_form_parts takes the boundary
 * from the Content-Type header and passes each received piece to FormReader::feed, whose two
 * callbacks add a part once its head is whole and append content to the part added last. The
 * reader is a state machine that goes from the preamble through heads and contents in turn to the
 * epilogue, and keeps its state, partial head line and partial delimiter between calls, so a piece
 * may be cut at any byte. A malformed byte or a callback's false puts it in the failed state,
 * which it does not leave.
 */
#include "speech/server/form_reader.h"

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace speech::server {

namespace {

// The HTTP library's bounds on a part's head, which the form's readers always kept to.
constexpr size_t kMostHeadLine = CPPHTTPLIB_HEADER_MAX_LENGTH;
// Counted afresh for each part; the blank line that ends a head is not counted.
constexpr size_t kMostHeadLines = CPPHTTPLIB_HEADER_MAX_COUNT;
constexpr size_t kMostParts = CPPHTTPLIB_MULTIPART_FORM_DATA_FILE_MAX_COUNT;

// Folds ASCII letters alone, whatever the locale; other bytes are compared as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_letters(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && same_letters(text.substr(0, start.size()), start);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A blank is no token character, so a header name with a blank in it or before its colon is
// refused.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field's value: visible characters, bytes past ASCII, and blanks between them.
bool field_value(std::string_view value) {
  for (const char ch : value) {
    // Where char is signed, a byte past ASCII would be negative and fall below 0x80, and so be
    // refused as a control character; the cast prevents that.
    const auto c = static_cast<unsigned char>(ch);
    if (!(c >= 0x21 && c <= 0x7e) && c < 0x80 && c != ' ' && c != '\t') return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// For "abab" the borders are 0, 0, 1, 2. With "aba" matched, a next byte 'a' does not fit the last
// 'b': the match falls back to 1, then to 0, and the 'a' starts a new match of length 1.
DelimiterSearch::DelimiterSearch(std::string delimiter) : delimiter_(std::move(delimiter)), border_(delimiter_.size()) {
  for (size_t i = 1, k = 0; i < delimiter_.size(); ++i) {
    while (k > 0 && delimiter_[i] != delimiter_[k]) k = border_[k - 1];
    if (delimiter_[i] == delimiter_[k]) ++k;
    border_[i] = k;
  }
}

// On a find the match stays at its full length, so that held() still counts the whole delimiter.
// The caller must then call reset() before feeding again, as the match would otherwise index past
// the delimiter's last byte.
size_t DelimiterSearch::feed(std::string_view bytes, bool& found) {
  found = false;
  const size_t m = delimiter_.size();
  const char first = delimiter_[0];
  size_t i = 0;
  while (i < bytes.size()) {
    if (matched_ == 0) {
      // Nothing held: straight to the next byte that could start the delimiter.
      const void* at = std::memchr(bytes.data() + i, first, bytes.size() - i);
      if (at == nullptr) return bytes.size();
      i = static_cast<size_t>(static_cast<const char*>(at) - bytes.data());
    }
    const char c = bytes[i++];
    while (matched_ > 0 && c != delimiter_[matched_]) matched_ = border_[matched_ - 1];
    if (c == delimiter_[matched_]) ++matched_;
    if (matched_ == m) {
      found = true;
      return i;
    }
  }
  return i;
}

// With "--b\r\n" cut into "--b" and "\r\n", the first piece has no LF and goes to the tail. In the
// second the LF is at 1: the CR before it is compared in the piece, then 'b', '-' and '-' are read
// backwards from the tail's end.
size_t LineDelimiterSearch::feed(std::string_view bytes, bool& found) {
  found = false;
  const size_t m = delimiter_.size();
  size_t pos = 0;  // where the bytes since the last LF start
  for (;;) {
    const void* at = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    if (at == nullptr) break;
    const size_t lf = static_cast<size_t>(static_cast<const char*>(at) - bytes.data());
    bool match = true;
    for (size_t k = 1; k < m && match; ++k) {
      if (lf - pos >= k) {
        match = bytes[lf - k] == delimiter_[m - 1 - k];
      } else {
        // Before this piece's first LF lies the tail; before a later LF, the LF before it.
        const size_t back = k - (lf - pos);
        match = pos == 0 && back <= tail_.size() && tail_[tail_.size() - back] == delimiter_[m - 1 - k];
      }
    }
    if (match) {
      tail_.clear();
      found = true;
      return lf + 1;
    }
    pos = lf + 1;
  }
  // An LF in this piece parts the tail from whatever follows, and the delimiter has no LF but its
  // last byte, so the tail can no longer belong to a match.
  if (pos > 0) tail_.clear();
  const std::string_view rest = bytes.substr(pos);
  // All of the delimiter but its LF may lie in earlier pieces, so no more than m - 1 bytes can
  // matter later.
  const size_t keep = m - 1;
  if (rest.size() >= keep) {
    tail_.assign(rest.substr(rest.size() - keep));
  } else {
    // Trimmed only past twice what is kept, so that pieces of a byte each move no more than
    // a byte each on the whole.
    tail_.append(rest);
    if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
  }
  return bytes.size();
}

FormReader::FormReader(const std::string& boundary, OnPart on_part, OnContent on_content)
    : first_("--" + boundary + "\r\n"),
      next_("\r\n--" + boundary),
      on_part_(std::move(on_part)),
      on_content_(std::move(on_content)) {}

// Refusals set the state here, so that a later feed() with bytes returns false too.
bool FormReader::fail() {
  state_ = State::failed;
  return false;
}

// With the delimiter "\r\n--b", 3 bytes held and "xyz" fed, nothing is held after: 6 bytes go out,
// 3 copied from the delimiter and 3 from the piece. Had "-b" come instead, the 5 now held would
// leave 3 + 2 - 5 = 0 to release. It needs held() as the search left it, so it must run before the
// reset.
bool FormReader::release(std::string_view bytes, size_t end, size_t held_before) {
  // The bytes up to `end` after the delimiter's start held before them, less what is held now,
  // are content: the held start comes first, as the delimiter spells it.
  const size_t held_now = next_.held();
  const size_t out = held_before + end - held_now;
  const size_t from_held = std::min(out, held_before);
  if (from_held > 0 && !on_content_(next_.delimiter().data(), from_held)) return fail();
  if (out > from_held && !on_content_(bytes.data(), out - from_held)) return fail();
  return true;
}

// Needs line_ to end in CRLF, which is cut off first. An empty line ends the head: the part is
// reported before any of its content, and the delimiter search starts with nothing held.
bool FormReader::head_line() {
  const std::string_view line = std::string_view(line_).substr(0, line_.size() - 2);
  if (line.empty()) {
    if (!on_part_(part_)) return fail();
    state_ = State::content;
    next_.reset();
    return true;
  }
  if (++lines_ > kMostHeadLines) return fail();
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail();
  const std::string_view name = line.substr(0, colon);
  for (const char c : name) {
    if (!token_char(c)) return fail();
  }
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (!field_value(value)) return fail();
  // Other headers are checked for form and then dropped. A repeated Content-Type replaces the
  // earlier one.
  if (same_letters(name, "Content-Type")) {
    part_.content_type = std::string(value);
  } else if (same_letters(name, "Content-Disposition")) {
    if (!read_disposition(value, part_)) return fail();
  }
  return true;
}

// Each turn of the loop takes at least one byte or returns, so it ends. An empty piece changes
// nothing.
bool FormReader::feed(const char* data, size_t size) {
  std::string_view bytes(data, size);
  while (!bytes.empty()) {
    switch (state_) {
      case State::failed:
        return false;
      case State::epilogue:
        return true;
      case State::preamble: {
        bool found = false;
        bytes.remove_prefix(first_.feed(bytes, found));
        if (found) {
          // The first delimiter is searched with its CRLF, so the head starts right after it.
          state_ = State::head;
          part_ = {};
          line_.clear();
          lines_ = 0;
        }
        break;
      }
      // Later delimiters are searched without what follows them: CR leads to another part and '-'
      // to the form's end. They are read a byte at a time because the piece may end between the
      // two characters.
      case State::after_delimiter: {
        const char c = bytes.front();
        bytes.remove_prefix(1);
        if (c == '\r') {
          state_ = State::head_cr;
        } else if (c == '-') {
          state_ = State::after_delimiter_dash;
        } else {
          return fail();
        }
        break;
      }
      case State::head_cr:
        if (bytes.front() != '\n') return fail();
        bytes.remove_prefix(1);
        state_ = State::head;
        part_ = {};
        line_.clear();
        lines_ = 0;
        break;
      case State::after_delimiter_dash:
        if (bytes.front() != '-') return fail();
        bytes.remove_prefix(1);
        // Whatever follows the closing dashes is accepted and ignored.
        state_ = State::epilogue;
        break;
      case State::head: {
        // Takes no more than one line at a time, so that the bytes after the head's blank line are
        // left for the content state. A line cut by the piece's end waits in line_.
        const size_t lf = bytes.find('\n');
        const size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
        // A line longer than the head's bound is refused before it is kept.
        if (line_.size() + take > kMostHeadLine + 2) return fail();
        line_.append(bytes.data(), take);
        bytes.remove_prefix(take);
        // Only CRLF ends a line; a bare LF stays in it.
        if (line_.size() >= 2 && line_[line_.size() - 2] == '\r' && line_.back() == '\n') {
          if (!head_line()) return false;
          line_.clear();
        }
        break;
      }
      case State::content: {
        // Read before the search changes it: release() needs the count from before the piece as
        // well as the one after.
        const size_t held = next_.held();
        bool found = false;
        const size_t taken = next_.feed(bytes, found);
        if (!release(bytes, taken, held)) return false;
        bytes.remove_prefix(taken);
        if (found) {
          next_.reset();
          state_ = State::after_delimiter;
        }
        break;
      }
    }
  }
  return state_ != State::failed;
}

namespace {

// The library reads a body of the multipart type with its own parser, which searches its whole
// buffer again on every read; under another type it hands the bytes over as they come. The
// request is the library's own, not const, and gets its type back once the body is read.
class MediaTypeAside {
 public:
  explicit MediaTypeAside(const httplib::Request& request)
      : headers_(const_cast<httplib::Request&>(request).headers) {  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    const auto it = headers_.find("Content-Type");
    if (it == headers_.end()) return;
    kept_ = std::exchange(it->second, "application/octet-stream");
    set_ = true;
  }
  MediaTypeAside(const MediaTypeAside&) = delete;
  MediaTypeAside& operator=(const MediaTypeAside&) = delete;
  // Puts the type back on every way out of the scope, an exception included.
  ~MediaTypeAside() {
    if (!set_) return;
    const auto it = headers_.find("Content-Type");
    if (it != headers_.end()) it->second = std::move(kept_);
  }

 private:
  httplib::Headers& headers_;
  std::string kept_;
  bool set_ = false;
};

}  // namespace

// May return false with some parts already in `parts`, so they count only when it returns true. A
// body of another type leaves `parts` as it was.
bool read_form_parts(const httplib::Request& request, const httplib::ContentReader& body, std::vector<FormPart>& parts) {
  if (!request.is_multipart_form_data()) return body([](const char*, size_t) { return true; });
  // Must come before the type is set aside below, since the boundary is a parameter of that
  // header.
  const std::string boundary = form_boundary(request.get_header_value("Content-Type"));
  if (boundary.empty() || boundary.find_first_of("\r\n") != std::string::npos) return false;
  // One reservation for the whole form: without the flag each further part named "file" would
  // reserve the body's full length again.
  bool reserved = false;
  FormReader reader(
      boundary,
      [&](const FormPartHead& head) {
        if (parts.size() >= kMostParts) return false;
        parts.push_back({head.name, "", head.filename, !head.filename.empty()});
        // The audio grown by doubling would copy itself over and over; the body's length bounds
        // it, and the cap bounds that.
        if (!reserved && head.name == "file" && parts.back().is_file) {
          parts.back().content.reserve(request.get_header_value_u64("Content-Length"));
          reserved = true;
        }
        return true;
      },
      [&parts](const char* data, size_t size) {
        if (parts.empty()) return false;
        parts.back().content.append(data, size);
        return true;
      });
  bool read = false;
  {
    const MediaTypeAside aside(request);
    read = body([&reader](const char* data, size_t size) { return reader.feed(data, size); });
  }
  // Waits until the body is read, as content is appended to the last part. The fields "model" and
  // "language" around a file come out as "language", "model", then the file; parts of the same
  // kind and name keep the body's order.
  std::stable_sort(parts.begin(), parts.end(), [](const FormPart& a, const FormPart& b) {
    return std::tie(a.is_file, a.name) < std::tie(b.is_file, b.name);
  });
  // A body can arrive without error and still stop before its closing delimiter, so both are
  // asked.
  return read && reader.finished();
}

std::string form_boundary(const std::string& content_type) {
  std::string boundary;
  if (!httplib::detail::parse_multipart_boundary(content_type, boundary)) return "";
  return boundary;
}

// The first of a repeated parameter wins. `part` may be partly filled when this returns false.
bool read_disposition(std::string_view value, FormPartHead& part) {
  value = trimmed(value);
  if (!starts_with_letters(value, "form-data;")) return true;
  value.remove_prefix(10);
  bool named = false;
  bool have_filename = false;
  std::string extended;
  bool have_extended = false;
  while (!value.empty()) {
    while (!value.empty() && (blank(value.front()) || value.front() == ';')) value.remove_prefix(1);
    if (value.empty()) break;
    size_t n = 0;
    while (n < value.size() && value[n] != '=' && value[n] != ';') ++n;
    const std::string_view key = trimmed(value.substr(0, n));
    value.remove_prefix(n);
    std::string text;
    if (!value.empty() && value.front() == '=') {
      value.remove_prefix(1);
      while (!value.empty() && blank(value.front())) value.remove_prefix(1);
      if (!value.empty() && value.front() == '"') {
        // A quoted string, with its backslash pairs; one left open runs to the end.
        value.remove_prefix(1);
        // A backslash is dropped and the character after it kept, so an escaped quote does not end
        // the string. A backslash that is the last byte stays.
        while (!value.empty() && value.front() != '"') {
          if (value.front() == '\\' && value.size() > 1) value.remove_prefix(1);
          text += value.front();
          value.remove_prefix(1);
        }
        if (!value.empty()) value.remove_prefix(1);
      } else {
        size_t end = value.find(';');
        if (end == std::string_view::npos) end = value.size();
        text = std::string(trimmed(value.substr(0, end)));
        value.remove_prefix(end);
      }
    }
    if (same_letters(key, "name") && !named) {
      part.name = std::move(text);
      named = true;
    } else if (same_letters(key, "filename") && !have_filename) {
      part.filename = std::move(text);
      have_filename = true;
    } else if (same_letters(key, "filename*") && !have_extended) {
      extended = std::move(text);
      have_extended = true;
    }
  }
  if (!named) return false;
  // Applied after the loop, so that filename* wins over filename in whichever order they came. The
  // prefix is 7 characters with an empty language tag, and at least one character must follow it.
  if (have_extended) {
    // RFC 5987's UTF-8 form alone, percent-encoded.
    if (extended.size() <= 7 || !starts_with_letters(extended, "UTF-8''")) return false;
    std::string decoded;
    for (size_t i = 7; i < extended.size(); ++i) {
      // "%E4" gives 14 * 16 + 4 = 228. A '%' without two hex digits after it is kept as it stands.
      if (extended[i] == '%' && i + 2 < extended.size() && hex_value(extended[i + 1]) >= 0 &&
          hex_value(extended[i + 2]) >= 0) {
        decoded += static_cast<char>(hex_value(extended[i + 1]) * 16 + hex_value(extended[i + 2]));
        i += 2;
      } else {
        decoded += extended[i];
      }
    }
    part.filename = std::move(decoded);
  }
  return true;
}

}  // namespace speech::server

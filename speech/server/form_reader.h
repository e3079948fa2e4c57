// A multipart/form-data body read as it arrives, in time linear in its bytes whatever their
// shape: the first delimiter is found from each LF back, the next ones by an automaton carried
// across the pieces, neither looking at a byte more than twice, so a crafted preamble or
// boundary costs what an ordinary form of its size does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class ContentReader;
struct Request;
}  // namespace httplib

namespace speech::server {

namespace openai {
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;
  bool is_file = false;
};
}  // namespace openai
using openai::FormPart;

// What a part's head says of it.
struct FormPartHead {
  std::string name;
  std::string filename;
  std::string content_type;
};

// One delimiter searched for across the pieces of a stream: the state is how much of it the
// last bytes match, so nothing is searched again.
class DelimiterSearch {
 public:
  explicit DelimiterSearch(std::string delimiter);
  // Reads `bytes` up to and with the delimiter's end, or all of them: the bytes taken, and
  // whether the delimiter ended there.
  size_t feed(std::string_view bytes, bool& found);
  // The bytes held as the delimiter's start: the last `held()` bytes fed.
  size_t held() const { return matched_; }
  const std::string& delimiter() const { return delimiter_; }
  void reset() { matched_ = 0; }

 private:
  std::string delimiter_;
  // The longest proper border of each prefix (Knuth, Morris and Pratt).
  std::vector<size_t> border_;
  size_t matched_ = 0;
};

// A delimiter whose one LF is its last byte ("--boundary\r\n", a boundary being a header's
// value, which holds no LF), found from each LF back: the search runs to the next LF, and the
// bytes before it are compared no further back than the LF before them, so each byte is looked
// at no more than twice whatever the bytes are, at the speed of memchr over a preamble of dashes.
class LineDelimiterSearch {
 public:
  explicit LineDelimiterSearch(std::string delimiter) : delimiter_(std::move(delimiter)) {}
  // As DelimiterSearch::feed.
  size_t feed(std::string_view bytes, bool& found);

 private:
  std::string delimiter_;
  // The bytes since the last LF before the piece; its end is what a match looks back into.
  std::string tail_;
};

class FormReader {
 public:
  // A part's head once it is whole; false ends the read.
  using OnPart = std::function<bool(const FormPartHead&)>;
  // The next bytes of the last part's content; false ends the read.
  using OnContent = std::function<bool(const char*, size_t)>;

  // `boundary` holds no CR or LF, as a header's value does not.
  FormReader(const std::string& boundary, OnPart on_part, OnContent on_content);
  // The body's next bytes; false once the form is malformed or a callback ended the read.
  bool feed(const char* data, size_t size);
  // Whether the form has come to its closing delimiter.
  bool finished() const { return state_ == State::epilogue; }

 private:
  enum class State { preamble, after_delimiter, after_delimiter_dash, head_cr, head, content, epilogue, failed };
  bool fail();
  bool head_line();
  // The content released up to `end` of `bytes` (and the delimiter's start held before them).
  bool release(std::string_view bytes, size_t end, size_t held_before);

  State state_ = State::preamble;
  // "--boundary\r\n", found anywhere at first; "\r\n--boundary" between parts.
  LineDelimiterSearch first_;
  DelimiterSearch next_;
  OnPart on_part_;
  OnContent on_content_;
  FormPartHead part_;
  std::string line_;
  size_t lines_ = 0;
};

// The parts of a multipart body read through `body` as it comes, in the order the forms' checks
// have always seen them (fields, then files, each by name; at most as many as the HTTP library
// takes in a form it reads itself); the
// body of any other type is read and dropped. False when the body could not be read or is no
// whole form: the response's status is then 413 for a body past the cap, else left to the
// caller.
bool read_form_parts(const httplib::Request& request, const httplib::ContentReader& body, std::vector<FormPart>& parts);

// The boundary parameter of a multipart/form-data Content-Type; empty when there is none.
std::string form_boundary(const std::string& content_type);

// The parts of Content-Disposition's "form-data; name=...; filename=..." into `part`; false
// when it has no name or an unreadable filename*. Any other disposition says nothing.
bool read_disposition(std::string_view value, FormPartHead& part);

}  // namespace speech::server

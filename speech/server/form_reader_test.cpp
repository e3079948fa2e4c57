// The form reader: the parts of ordinary and crafted forms, read whole and in pieces of every
// size, the heads it refuses, and the parts of Content-Disposition.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "speech/server/form_reader.h"
#include "speech/server/form_reader_test_support.h"

namespace speech::server {
namespace {

using testing_support::FormRead;
using testing_support::read_form;

// The CRLF at the end already belongs to the next delimiter, so a caller goes on with "--" and the
// boundary, or with another part.
std::string part(const std::string& boundary, const std::string& disposition, const std::string& content) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
}

TEST(FormReader, ReadsTheSamePartsWhateverThePiecesAndThePreamble) {
  const std::string dashes(4000, '-');
  // The content holds beginnings of the delimiter. Against the boundary of 4,000 dashes its last
  // 104 bytes, CRLF and 102 dashes, are held as a possible delimiter and must come back as content
  // when the CR after them breaks the match.
  const std::string audio = std::string("RIFF") + std::string(3000, '\0') + "\r\n-\r\n--" + std::string(100, '-');
  struct Case {
    std::string name, boundary, preamble;
  };
  // In the dash case the 9,000 dashes fail at the 'x' before their line's end. The next 3,000 run
  // straight into the real delimiter, whose 4,002 dashes are the last ones before the CRLF.
  for (const Case& c : {Case{"ordinary", "b", ""}, Case{"preamble without CRLF", "b", std::string(5000, 'x')},
                        Case{"preamble of dashes", "b", std::string(5000, '-')},
                        Case{"preamble of CRs", "b", std::string(3000, '\r')},
                        Case{"dash boundary, dash preamble", dashes, std::string(9000, '-') + "x\r\n" + std::string(3000, '-')},
                        Case{"boundary's start repeated", "ab", "-a-ab--a--a" + std::string(10, 'a') + "\r\n"}}) {
    const std::string body = c.preamble + part(c.boundary, "name=\"model\"", "m") +
                             part(c.boundary, "name=\"file\"; filename=\"a.wav\"", audio) + "--" + c.boundary +
                             "--\r\nepilogue";
    // Pieces of one byte cut at every place. The long delimiters have 4,004 bytes, so pieces of
    // 4,001 cannot hold one whole and pieces of 1,448 spread it over at least three.
    for (const size_t piece : {body.size(), size_t{1}, size_t{2}, size_t{7}, size_t{1448}, size_t{4001}}) {
      const FormRead got = read_form(c.boundary, body, piece);
      EXPECT_TRUE(got.ok) << c.name << " " << piece;
      EXPECT_TRUE(got.finished) << c.name << " " << piece;
      // Stops the test here on a wrong count, as the lines below index both parts.
      ASSERT_EQ(got.heads.size(), 2u) << c.name << " " << piece;
      EXPECT_EQ(got.heads[0].name, "model");
      EXPECT_EQ(got.contents[0], "m");
      EXPECT_EQ(got.heads[1].name, "file");
      EXPECT_EQ(got.heads[1].filename, "a.wav");
      EXPECT_EQ(got.contents[1], audio) << c.name << " " << piece;
    }
  }
}

// Two results are told apart: a form that merely stops early is no fault but is not finished,
// while a malformed one makes the read fail.
TEST(FormReader, RefusesWhatTheLibrarysReaderRefused) {
  const std::string start = "--b\r\n";
  struct Case {
    std::string name, body;
    bool ok;        // read without a fault
    bool finished;  // and whole
  };
  // The name, colon, blank and value make 8,208 bytes, past the 8,192 of 8 KiB.
  const std::string long_line = start + "X-Long: " + std::string(8200, 'a') + "\r\n\r\nx\r\n--b--";
  std::string many = start;
  // 101 lines here and 100 below stand on either side of the limit. The accepted form also shows
  // that the blank line is not counted and that a part needs no Content-Disposition.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  std::string hundred = start;
  for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": 1\r\n";
  // The closing delimiter alone is no fault because the first search wants CRLF after the
  // boundary: "--b--" is still preamble when the body ends.
  for (const Case& c : std::vector<Case>{
           {"no boundary at all", std::string(10000, '-'), true, false},
           {"no closing delimiter", start + "\r\nabc", true, false},
           {"a delimiter followed by junk", start + "\r\nabc\r\n--bX", false, false},
           {"a header line past 8 KiB", long_line, false, false},
           {"101 header lines", many + "\r\nx\r\n--b--", false, false},
           {"100 header lines", hundred + "\r\nx\r\n--b--", true, true},
           {"a header without a colon", start + "Content-Disposition\r\n\r\nx\r\n--b--", false, false},
           {"a header name with a blank", start + "Content Type: a\r\n\r\nx\r\n--b--", false, false},
           {"a control character in a value", start + "X-A: a\x01z\r\n\r\nx\r\n--b--", false, false},
           {"a form-data disposition without a name", start + "Content-Disposition: form-data; filename=a\r\n\r\nx\r\n--b--",
            false, false},
           {"a filename* not in UTF-8", start + "Content-Disposition: form-data; name=f; filename*=latin1''a\r\n\r\nx\r\n--b--",
            false, false},
           {"another disposition is no fault", start + "Content-Disposition: attachment\r\n\r\nx\r\n--b--", true, true},
           {"a closing delimiter alone", "--b--", true, false},
       }) {
    const FormRead whole = read_form("b", c.body, c.body.size());
    EXPECT_EQ(whole.ok, c.ok) << c.name;
    EXPECT_EQ(whole.finished, c.finished) << c.name;
    // The verdict must not depend on the cuts, so each body is read again a byte at a time.
    const FormRead bytes = read_form("b", c.body, 1);
    EXPECT_EQ(bytes.ok, c.ok) << c.name;
    EXPECT_EQ(bytes.finished, c.finished) << c.name;
  }
}

TEST(FormReader, ADelimiterSearchTakesEachByteOnce) {
  // The search's state alone carries a match across pieces: all of a long near-match is held,
  // then released as content when it fails.
  DelimiterSearch search("\r\n--" + std::string(50, '-'));
  bool found = false;
  // One dash short of the delimiter: 53 of its 54 bytes.
  const std::string near = "\r\n--" + std::string(49, '-');
  EXPECT_EQ(search.feed(near, found), near.size());
  EXPECT_FALSE(found);
  EXPECT_EQ(search.held(), near.size());
  // The missing dash completes the match begun in the earlier piece, so one byte is taken and
  // "tail" is left to the caller.
  EXPECT_EQ(search.feed("-tail", found), 1u);
  EXPECT_TRUE(found);
}

// The first delimiter is found from its LF back: where it ends is where a plain search finds it,
// however the bytes before it are cut, whatever LFs and near-matches they hold.
TEST(FormReader, TheFirstDelimiterIsFoundWhereItEndsInAnyPieces) {
  // The second delimiter has 304 bytes, so small pieces spread it over many calls and the match
  // has to be read back from the tail.
  for (const std::string& delimiter : {std::string("--b\r\n"), "--" + std::string(300, '-') + "\r\n"}) {
    // Among these are the delimiter without its first byte, and the delimiter with an 'x' before
    // its LF. The 1,000 dashes make the tail trim itself: for the long delimiter it keeps 303
    // bytes and, fed by single bytes, is cut back on reaching 607.
    for (const std::string& before :
         {std::string(""), std::string("\n\n\r\n"), std::string(1000, '-'), std::string("x").append(delimiter, 1),
          delimiter.substr(0, delimiter.size() - 1).append("x\n"),
          std::string(700, '-').append("\r\r\n-").append(400, '-')}) {
      const std::string bytes = before + delimiter + "after";
      // The expected end comes from a plain search over the uncut bytes. After 1,000 dashes the
      // short delimiter starts at 1,000 and ends at 1,005.
      const size_t end = bytes.find(delimiter) + delimiter.size();
      for (const size_t piece : {size_t{1}, size_t{3}, size_t{64}, bytes.size()}) {
        LineDelimiterSearch search(delimiter);
        size_t taken = 0;
        bool found = false;
        for (size_t at = 0; at < bytes.size() && !found; at += piece) {
          const std::string_view part = std::string_view(bytes).substr(at, piece);
          const size_t n = search.feed(part, found);
          // The count is within the piece, so the piece's own offset is added. The loop stops at
          // the find, which leaves the delimiter's end here.
          taken = at + n;
        }
        EXPECT_TRUE(found) << before.size() << " " << piece;
        EXPECT_EQ(taken, end) << before.size() << " " << piece;
      }
    }
  }
}

TEST(FormReader, ReadsContentDisposition) {
  struct Case {
    std::string value;
    bool ok;
    std::string name, filename;
  };
  // These cover letter case, a semicolon and escaped quotes inside a quoted string, filename*
  // winning over filename, and the first of two names being kept. A filename* with nothing after
  // its prefix is refused, and a disposition other than form-data is accepted without setting a
  // name.
  for (const Case& c : std::vector<Case>{
           {"form-data; name=\"file\"; filename=\"a.wav\"", true, "file", "a.wav"},
           {"FORM-DATA;name=file;filename=a.wav", true, "file", "a.wav"},
           {"form-data; name=\"a;b\"; filename=\"x \\\"y\\\".wav\"", true, "a;b", "x \"y\".wav"},
           {"form-data; name=\"f\"; filename=\"a.wav\"; filename*=UTF-8''%E4%BD%A0.wav", true, "f", "\xe4\xbd\xa0.wav"},
           {"form-data; name=\"f\"; name=\"g\"", true, "f", ""},
           {"form-data; filename=\"a.wav\"", false, "", "a.wav"},
           {"form-data; name=f; filename*=UTF-8''", false, "f", ""},
           {"inline; name=f", true, "", ""},
       }) {
    FormPartHead head;
    EXPECT_EQ(read_disposition(c.value, head), c.ok) << c.value;
    // A refused value may have filled some fields before the refusal, so the fields are compared
    // for accepted values alone.
    if (!c.ok) continue;
    EXPECT_EQ(head.name, c.name) << c.value;
    EXPECT_EQ(head.filename, c.filename) << c.value;
  }
  // A missing boundary comes back as an empty string, which read_form_parts takes as a refusal.
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_boundary("multipart/form-data"), "");
}

}  // namespace
}  // namespace speech::server

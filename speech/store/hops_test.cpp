#include "speech/store/hops.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/redirect_hops.h"

namespace speech::store {
namespace {

TEST(StoreHops, TheHeadEndsAfterTheLastInterimAnswer) {
  struct Case {
    std::string dump;
    size_t end;
    int status;
  };
  const std::string found = "HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\n";
  const std::string partial = "HTTP/2 206 \r\ncontent-range: bytes 5-9/10\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  const std::vector<Case> cases = {
      {found + "Found. Redirecting", found.size(), 302},
      {partial + "56789", partial.size(), 206},
      {interim + found, interim.size() + found.size(), 302},
      {"HTTP/1.0 200 OK\n\nbody", 17, 200},
      {"HTTP/1.1 302 Found\r\nLocation: /b\r\n", std::string::npos, 0},  // not whole yet
      {"HTTP/1.1 100 Continue\r\n\r\n", std::string::npos, 0},          // the answer itself is still to come
      {"\x89PNG\r\n\r\n", 0, 0},                                          // no HTTP head
      {"HTTP/1.1 2000 Big\r\n\r\n", 0, 0},
      {"HTTP/1.1 099 Low\r\n\r\n", 0, 0},
      {"HTTP/1.1 20\r\n\r\n", 0, 0},
  };
  for (const Case& c : cases) {
    int status = 0;
    EXPECT_EQ(answer_head_end(c.dump, status), c.end) << c.dump;
    EXPECT_EQ(status, c.status) << c.dump;
  }
}

TEST(StoreHops, AResumedAnswersRangeIsReadFromItsHead) {
  const std::string head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\nContent-Type: x\r\n"
                           "content-RANGE:  bytes 4096-9999/10000 \r\n\r\n";
  EXPECT_EQ(head_field(head, "Content-Range"), "bytes 4096-9999/10000");
  EXPECT_EQ(head_field(head, "Content-Length"), "");
  EXPECT_EQ(head_field("HTTP/1.0 200 OK\nLocation: /a\nLocation: /b\n\n", "location"), "/b");
  struct Case {
    std::string text;
    bool valid;
    uint64_t first, last;
    std::optional<uint64_t> total;
  };
  const std::vector<Case> cases = {
      {"bytes 4096-9999/10000", true, 4096, 9999, 10000},
      {"BYTES 0-0/1", true, 0, 0, 1},
      {"bytes 5-9/*", true, 5, 9, std::nullopt},
      {"bytes */10000", false, 0, 0, std::nullopt},            // a 416's
      {"bytes 9-5/10", false, 0, 0, std::nullopt},             // backwards
      {"bytes 5-10/10", false, 0, 0, std::nullopt},            // past its own total
      {"bytes -5/10", false, 0, 0, std::nullopt},
      {"bytes 5-9", false, 0, 0, std::nullopt},
      {"items 5-9/10", false, 0, 0, std::nullopt},
      {"bytes 99999999999999999999-1/2", false, 0, 0, std::nullopt},  // does not fit
      {"bytes +5-9/10", false, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto range = parse_content_range(c.text);
    ASSERT_EQ(range.has_value(), c.valid) << c.text;
    if (!range) continue;
    EXPECT_EQ(range->first, c.first) << c.text;
    EXPECT_EQ(range->last, c.last) << c.text;
    EXPECT_EQ(range->total, c.total) << c.text;
  }
}

TEST(StoreHops, TheUserPartOfAnAddressIsTakenOutWhole) {
  struct Case {
    std::string url, user, without;
  };
  const std::vector<Case> cases = {
      {"http://user:pw@mirror:8080/a/b", "user:pw", "http://mirror:8080/a/b"},
      {"https://u%40x:p%3Aw@mirror", "u%40x:p%3Aw", "https://mirror"},
      {"http://a:b@c@mirror/x", "a:b@c", "http://mirror/x"},  // the last '@' ends it
      {"https://mirror/x?to=a@b", "", "https://mirror/x?to=a@b"},
      {"https://mirror/@x", "", "https://mirror/@x"},
      {"https://mirror#a@b", "", "https://mirror#a@b"},
      {"mirror@host", "", "mirror@host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_user(c.url), c.user) << c.url;
    EXPECT_EQ(without_user(c.url), c.without) << c.url;
    // libcurl reads no address of two user parts: it has no origin to keep.
    const std::string origin = tovami::platform::CredentialOrigin(c.url);
    if (!origin.empty()) {
      EXPECT_EQ(tovami::platform::CredentialOrigin(c.without), origin) << c.url;
    }
  }
}

}  // namespace
}  // namespace speech::store

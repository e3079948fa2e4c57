#include "speech/store/hops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(StoreHops, AnOriginIsTheSchemeHostAndPort) {
  const std::string hub = url_origin("https://huggingface.co/Qwen/Qwen3-ASR-1.7B/resolve/x/config.json");
  EXPECT_EQ(hub, "https://huggingface.co:443");
  for (const char* same : {"HTTPS://HuggingFace.co:443/api/resolve-cache/x?etag=1", "https://huggingface.co",
                           "https://user:pass@huggingface.co/x", "https://huggingface.co#x", "https://huggingface.co?a=b"}) {
    EXPECT_EQ(url_origin(same), hub) << same;
  }
  for (const char* other : {"http://huggingface.co/x", "https://huggingface.co:8443/x", "https://cdn-lfs.huggingface.co/x",
                            "https://huggingface.co.evil.example/x", "https://evil.example/@huggingface.co",
                            "https://huggingface.co@evil.example/x"}) {
    EXPECT_NE(url_origin(other), hub) << other;
  }
  EXPECT_EQ(url_origin("http://[::1]:8080/x"), "http://[::1]:8080");
  EXPECT_EQ(url_origin("http://[::1]/x"), "http://[::1]:80");
  EXPECT_EQ(url_origin("http://127.0.0.1:41234/a"), "http://127.0.0.1:41234");
}

}  // namespace
}  // namespace speech::store

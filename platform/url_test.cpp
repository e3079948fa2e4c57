/*
 * Pins down how Url reads, refuses, changes and decodes addresses, with small inputs and their
 * exact results.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace tovami::platform {
namespace {

TEST(Url, ReadsThePartsLibcurlWouldFetch) {
  auto u = Url::Parse("HTTPS://user:pw@Example.COM:8443/a%20b/c?x=1&y=%2F#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Get(UrlPart::kScheme), "https");
  EXPECT_EQ(u->Get(UrlPart::kUser), "user");
  EXPECT_EQ(u->Get(UrlPart::kPassword), "pw");
  // The scheme is lowercased but the host keeps its case, so comparing hosts is left to ignore
  // case elsewhere.
  EXPECT_EQ(u->Get(UrlPart::kHost), "Example.COM");
  EXPECT_EQ(u->Get(UrlPart::kPort), "8443");
  EXPECT_EQ(u->Get(UrlPart::kPath), "/a%20b/c");
  EXPECT_EQ(u->Get(UrlPart::kQuery), "x=1&y=%2F");
  EXPECT_EQ(u->Get(UrlPart::kFragment), "top");

  auto bare = Url::Parse("http://host");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Get(UrlPart::kPort));
  EXPECT_FALSE(bare->Get(UrlPart::kQuery));
  EXPECT_FALSE(bare->Get(UrlPart::kUser));
}

TEST(Url, RefusesWhatHasNoHostAndSchemesItCannotFetchUnlessAsked) {
  for (const char* text : {"", "not a url", "http://", "mailto:a@b"}) EXPECT_FALSE(Url::Parse(text)) << text;
  EXPECT_FALSE(Url::Parse("gopherx://host/x"));
  // Without PathAsIs the dot segments would be resolved and the path would read "/b".
  auto any = Url::Parse("gopherx://host/a/../b", {.AnyScheme = true, .PathAsIs = true});
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Get(UrlPart::kPath), "/a/../b");
}

TEST(Url, CopiesAreApartAndPartsCanBeReplaced) {
  auto u = Url::Parse("https://a.example/p?q=1#f");
  ASSERT_TRUE(u);
  // The copy's host, port and query are changed, and the original must still print its first text.
  Url copy = *u;
  ASSERT_TRUE(copy.Set(UrlPart::kHost, std::string("b.example")));
  ASSERT_TRUE(copy.Set(UrlPart::kPort, std::string("81")));
  ASSERT_TRUE(copy.Set(UrlPart::kQuery, std::nullopt));
  EXPECT_EQ(copy.Text(), "https://b.example:81/p#f");
  EXPECT_EQ(u->Text(), "https://a.example/p?q=1#f");
}

TEST(Url, OriginAndPortAreWhatAServerIsReachedAt) {
  struct Case {
    const char* text;
    const char* origin;
    int port;
  };
  // The origin shows a port only when one is written, while Port falls back to the scheme's: 443
  // and 80 here, and 0 for a scheme libcurl does not know.
  const Case cases[] = {
      {"HTTPS://Example.COM:8443/a?b#c", "https://Example.COM:8443", 8443},
      {"https://example.org/", "https://example.org", 443},
      {"http://example.org", "http://example.org", 80},
      {"http://[::1]:9/x", "http://[::1]:9", 9},
      {"gopherx://host/x", "gopherx://host", 0},
  };
  for (const Case& c : cases) {
    auto u = Url::Parse(c.text, {.AnyScheme = true});
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->Origin(), c.origin) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
  }
  // A port beyond 16 bits is no port: the address is refused, not read as a host.
  EXPECT_FALSE(Url::Parse("https://example.org:99999/"));
}

TEST(Url, QueryParametersAreDecodedAsAFormWritesThem) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The empty pair between "&&" is skipped, a repeated name is kept in order, and "%26" is decoded
  // only after the split, so it stays in the value as '&'.
  auto u = Url::Parse("https://h/p?a=1&&b=x+y%26z&a=2&flag&=v#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->QueryParameters(), (Pairs{{"a", "1"}, {"b", "x y&z"}, {"a", "2"}, {"flag", ""}, {"", "v"}}));
  EXPECT_EQ(Url::Parse("https://h/p")->QueryParameters(), Pairs{});
  // Parse accepts these; only decoding fails, for an escape cut short, one with non-hex digits and
  // a lone "%" as a name.
  for (const char* bad : {"https://h/?a=%2", "https://h/?a=%zz", "https://h/?%=1"}) {
    auto b = Url::Parse(bad);
    ASSERT_TRUE(b) << bad;
    EXPECT_FALSE(b->QueryParameters()) << bad;
  }
}

}  // namespace
}  // namespace tovami::platform

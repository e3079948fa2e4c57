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
  auto any = Url::Parse("gopherx://host/a/../b", {.AnyScheme = true, .PathAsIs = true});
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Get(UrlPart::kPath), "/a/../b");
}

TEST(Url, CopiesAreApartAndPartsCanBeReplaced) {
  auto u = Url::Parse("https://a.example/p?q=1#f");
  ASSERT_TRUE(u);
  Url copy = *u;
  ASSERT_TRUE(copy.Set(UrlPart::kHost, std::string("b.example")));
  ASSERT_TRUE(copy.Set(UrlPart::kPort, std::string("81")));
  ASSERT_TRUE(copy.Set(UrlPart::kQuery, std::nullopt));
  EXPECT_EQ(copy.Text(), "https://b.example:81/p#f");
  EXPECT_EQ(u->Text(), "https://a.example/p?q=1#f");
}

}  // namespace
}  // namespace tovami::platform

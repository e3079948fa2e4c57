/*
 * Tests the parts of the release check that need no network: version texts and their order, the
 * reading of curl's outcome, and the cache file. Curl's outcomes are built by hand, and the cache
 * test works in a temporary folder.
 */
#include "speech/store/release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "speech/store/folder.h"
#include "speech/testing/gguf_writer.h"
#include "speech/worker/failure.h"

namespace speech::store {
namespace {

TEST(StoreRelease, VersionsAndTheirOrder) {
  EXPECT_TRUE(is_version("0.8.11"));
  EXPECT_TRUE(is_version("00.1.2"));
  // Too few or too many parts, a prefix, a suffix, an empty part, a space, ten digits and nothing
  // at all.
  for (const char* bad : {"0.8", "0.8.1.2", "v0.8.1", "0.8.1-rc", "0..1", " 0.8.1", "1234567890.0.0", ""}) {
    EXPECT_FALSE(is_version(bad)) << bad;
  }
  EXPECT_TRUE(is_later("0.9.0", "0.8.11"));
  // Fails if parts are compared as text, where "11" sorts before "2".
  EXPECT_TRUE(is_later("0.8.11", "0.8.2"));
  EXPECT_FALSE(is_later("0.8.11", "0.8.11"));
  EXPECT_FALSE(is_later("0.8.2", "0.8.11"));
  EXPECT_FALSE(is_later("x", "0.8.11"));
  // Holds the running version, so it must change with speech_version().
  EXPECT_EQ(notice_text("0.9.0"), "Vosquet 0.9.0 is out (this is 0.8.11)");
}

TEST(StoreRelease, CurlAnswers) {
  EXPECT_EQ(parse_release_answer({0, "https://h/o/r/releases/tag/v0.8.12", ""}), "0.8.12");
  // Gives the failure's message, or an empty string if nothing was thrown, which then fails the
  // comparison.
  const auto failure = [](const CurlOutcome& o) {
    try {
      parse_release_answer(o);
    } catch (const worker::Failure& f) {
      return std::string(f.what());
    }
    return std::string();
  };
  EXPECT_EQ(failure({6, "", "curl: (6) Could not resolve host: h\n"}),
            "cannot reach GitHub to find the latest release: curl's exit code 6 (curl: (6) Could not resolve host: h); "
            "check the network and run this again");
  EXPECT_EQ(failure({28, "", ""}),
            "cannot reach GitHub to find the latest release: curl's exit code 28; check the network and run this again");
  EXPECT_EQ(failure({0, "https://h/o/r/releases", ""}),
            "GitHub sends https://github.com/vosquet/vosquet/releases/latest to https://h/o/r/releases, which is no "
            "release's page; run this again later");
  EXPECT_EQ(release_query_arguments(5).size(), 12u);
}

TEST(StoreRelease, CacheFileIsWholeOrAbsent) {
  fixtures::TempDir dir;
  // Must come before the first use of the cache, so that the test does not touch the user's own
  // file.
  setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  EXPECT_FALSE(read_release_cache());
  ReleaseCache{1700000000, "0.9.0"}.write();
  const auto back = read_release_cache();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->checked, 1700000000);
  EXPECT_EQ(back->latest, "0.9.0");
  const std::string path = cache_folder() + "/release.json";
  // A fraction, a short version, a "v", a number beyond long long, a missing time and broken JSON.
  for (const char* bad : {R"({"checked":1.5,"latest":""})", R"({"checked":1,"latest":"0.9"})",
                          R"({"checked":1,"latest":"v0.9.0"})", R"({"checked":99999999999999999999,"latest":""})",
                          R"({"latest":""})", "{"}) {
    std::ofstream(path) << bad;
    EXPECT_FALSE(read_release_cache()) << bad;
  }
  // Unknown members are ignored, and an empty latest is allowed.
  std::ofstream(path) << R"({"checked":5,"latest":"","other":true})";
  EXPECT_TRUE(read_release_cache());
}

}  // namespace
}  // namespace speech::store

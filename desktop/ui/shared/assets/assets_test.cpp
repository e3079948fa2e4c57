/*
 * Loads the real embedded files once, then feeds altered copies to `LoadContributors` to reach its
 * failures. The copies own their bytes, so neither the embedded data nor the state filled by
 * `Load` changes.
 */
#include "desktop/ui/shared/assets/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/support/sha256.h"

namespace tovami::ui::assets {
namespace {

TEST(Assets, LoadDecodesTheBitmapsAndContributors) {
  // Asserted, because the accessors below read the state that this call fills.
  ASSERT_EQ(Load(), nullptr);
  EXPECT_EQ(Mark().Width(), 128);
  EXPECT_EQ(Mark().Height(), 128);
  EXPECT_EQ(Backdrop().Width(), 800);
  EXPECT_EQ(Backdrop().Height(), 1000);
  EXPECT_EQ(OrganisationAvatar().Width(), 128);
  EXPECT_EQ(FeishuLogo().Width(), 96);
  // The eight bytes every PNG starts with; the explicit length fixes how many are compared.
  EXPECT_EQ(MarkPNG().substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  ASSERT_EQ(Contributors().size(), 3u);
  EXPECT_EQ(Contributors()[0].Login, "contributor-one");
  EXPECT_EQ(Contributors()[2].Login, "contributor-three");
  EXPECT_EQ(Contributors()[1].Profile, "https://example.com/contributor-two");
  EXPECT_EQ(Contributors()[0].Avatar.Width(), 64);
}

// The embedded files with one of them replaced.
struct Copy {
  // Owns the bytes, as `Files` itself holds only views.
  std::vector<std::pair<std::string, std::string>> store;
  Copy() {
    for (const auto& [n, b] : Embedded()) store.emplace_back(std::string(n), std::string(b));
  }
  // Adds an empty file for an unknown name. That may move the stored strings, so a reference is
  // good only until the next new name.
  std::string& operator[](std::string_view name) {
    for (auto& [n, b] : store) {
      if (n == name) return b;
    }
    store.emplace_back(std::string(name), "");
    return store.back().second;
  }
  // The views point into `store`: the copy must outlive them and stay unchanged while they are in
  // use.
  assets::Files Files() const {
    assets::Files f;
    for (const auto& [n, b] : store) f.emplace_back(n, b);
    return f;
  }
};

TEST(Assets, ATamperedAvatarStopsTheStart) {
  Copy copy;
  // One flipped bit is enough to change the digest. The mismatch is reported, not a decoding
  // error, because the digest is compared first.
  copy["contributors/contributor-two.png"][40] ^= 1;
  auto got = LoadContributors(copy.Files());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(support::MessageOf(got.error()), "assets: avatar of contributor-two does not match contributors.json");
}

TEST(Assets, AnUpperCaseDigestIsAMismatch) {
  Copy copy;
  support::Sha256 sha;
  sha.Update(copy["contributors/contributor-one.png"]);
  const std::string lower = sha.HexDigest();
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string& json = copy["contributors/contributors.json"];
  // Relies on the file holding the digest in lower case; otherwise `find` returns npos and
  // `replace` throws.
  json.replace(json.find(lower), lower.size(), upper);
  auto got = LoadContributors(copy.Files());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(support::MessageOf(got.error()), "assets: avatar of contributor-one does not match contributors.json");
}

TEST(Assets, EmptyListBrokenJsonAndMissingFiles) {
  Copy copy;
  // The capital C also exercises the case-blind key lookup.
  copy["contributors/contributors.json"] = R"({"repository": "x", "Contributors": []})";
  auto empty = LoadContributors(copy.Files());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  copy["contributors/contributors.json"] = std::string("{");  // a whole string: GCC 12 at -O3 warns on the literal
  auto broken = LoadContributors(copy.Files());
  ASSERT_FALSE(broken.has_value());
  // `rfind` at position 0 tests the prefix only, as the rest is the parser's own wording.
  EXPECT_EQ(support::MessageOf(broken.error()).rfind("assets: contributors.json: ", 0), 0u);
  // The entry has no digest either, but the avatar file is read first, so its absence is what gets
  // reported.
  copy["contributors/contributors.json"] = R"({"contributors": [{"login": "a", "avatar": "gone.png"}]})";
  auto missing = LoadContributors(copy.Files());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(support::MessageOf(missing.error()), "assets: open contributors/gone.png: file does not exist");
}

}  // namespace
}  // namespace tovami::ui::assets

/*
 * Checks the table reader twice: on a small Markdown text whose rows each show one case, and on
 * the real published-files.md. The first test fixes the exact files, their order and their values;
 * the second looks up known repositories and one pinned weights file.
 */
#include "platform/testing/published_facts.h"

#include <gtest/gtest.h>

#include "testsupport/published.h"

namespace tovami::platform::testing {
namespace {

// The first table takes its repository from the heading, the second from a column, and the third
// has neither. In the second, "1 listing" is no repository, so z.bin is dropped, and so is w.bin,
// whose ditto has nothing left to repeat.
const char* const kFacts = R"(# Facts

## 1. Owner/One — revision `0123456789abcdef0123456789abcdef01234567`

| File | Size (B) | SHA-256 | Sources |
|---|---:|---|---|
| a.json | 12 | `aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa` | 3 listings |
| sub/b.safetensors | 4220320824 | `bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb` (via blob) | 2 listings |
| c.txt | ~57.5 kB | not seen | 1 listing |
| d.json | 127 (expected) | `efdde102…c119` (expected) | inferred |
| e, f | — | not found | — |

### 2. Related

| Repo @ revision | File | Size (B) | SHA-256 | Sources |
|---|---|---:|---|---|
| Owner/Two @ `1111111111111111111111111111111111111111` | x.json | 30 | `cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc` | 4 listings |
| ″ | y.bin | 5 | `dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd` |
| 1 listing | z.bin | 5 | `eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee` |
| ″ | w.bin | 5 | `eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee` |

## 3. No repository

| File | Size (B) | SHA-256 |
|---|---:|---|
| q.bin | 1 | `ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff` |
)";

TEST(PublishedFacts, RowsTakeTheirRepositoryFromTheHeadingOrTheirColumn) {
  const auto tables = ParseFactsTables(kFacts);
  // The parser keeps the table without a repository; only PublishedFiles leaves it out.
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[1].heading, "2. Related");
  EXPECT_EQ(tables[1].rows[1].size(), 5u) << "a short row is padded";

  const auto files = PublishedFiles(tables);
  struct Want {
    std::string repository, file;
    std::optional<std::uint64_t> size;
    char digest;  // the digest's repeated digit, 0 for none
  };
  // Six of the ten rows remain. c.txt and d.json stay without size and digest, since only a
  // missing repository or path drops a row; "e, f" goes because it names two files.
  const std::vector<Want> want = {
      {"Owner/One", "a.json", 12, 'a'},         {"Owner/One", "sub/b.safetensors", 4220320824, 'b'},
      {"Owner/One", "c.txt", std::nullopt, 0},  {"Owner/One", "d.json", std::nullopt, 0},
      {"Owner/Two", "x.json", 30, 'c'},         {"Owner/Two", "y.bin", 5, 'd'},
  };
  // Stops the test on a different count, so the loop below cannot index past the end of files.
  ASSERT_EQ(files.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].file);
    EXPECT_EQ(files[i].repository, want[i].repository);
    EXPECT_EQ(files[i].file, want[i].file);
    EXPECT_EQ(files[i].size, want[i].size);
    EXPECT_EQ(files[i].sha256, want[i].digest ? std::string(64, want[i].digest) : "");
  }
  EXPECT_EQ(files[0].revision, "0123456789abcdef0123456789abcdef01234567");
  // y.bin has a ditto in its repository cell, so this shows that the revision is carried down
  // along with the name.
  EXPECT_EQ(files[5].revision, std::string(40, '1'));
  EXPECT_EQ(files[1].sources, "2 listings");
  EXPECT_EQ(FilesOf(files, "Owner/Two").size(), 2u);
}

TEST(PublishedFacts, TheDesignFolderListsThePublishersRepositories) {
  // Comes before ReadPublishedFacts, which throws when the same text is not empty.
  TOVAMI_NEEDS_PUBLISHED(testsupport::PublishedFactsMissing());
  const auto files = PublishedFiles(ReadPublishedFacts());
  const auto asr = FilesOf(files, "Qwen/Qwen3-ASR-0.6B");
  ASSERT_FALSE(asr.empty());
  // Set when the weights file is found; otherwise its size and digest checks could be skipped
  // unnoticed.
  bool weights = false;
  for (const auto& f : asr) {
    // Holds for every row of the repository, so a listing at a second revision fails here.
    EXPECT_EQ(f.revision, "5eb144179a02acc5e5ba31e748d22b0cf3e303b0");
    if (f.file == "model.safetensors") {
      weights = true;
      // The size is optional, and an absent one compares unequal, so a row with an inexact size
      // fails as well.
      EXPECT_EQ(f.size, 1876091704u);
      EXPECT_EQ(f.sha256, "79d6cbd4c98c7bbffe9db2edac07f56cd6637d0d5944b27f6c2b8353840323ea");
    }
  }
  EXPECT_TRUE(weights);
  EXPECT_FALSE(FilesOf(files, "Qwen/Qwen3-TTS-12Hz-0.6B-Base").empty()) << "rows under a Repo @ revision column";
}

}  // namespace
}  // namespace tovami::platform::testing

// The catalogue's built-in pins of the publishers' files against the design folder's table of
// those files, so that a typo in a revision, a size or a digest cannot ship.
#include <gtest/gtest.h>

#include <set>

#include "models/catalog.h"
#include "models/pins.h"
#include "platform/testing/published_facts.h"
#include "testsupport/published.h"

namespace tovami::models {
namespace {

namespace pt = platform::testing;

const pt::PublishedFile* Find(const std::vector<pt::PublishedFile>& facts, const std::string& repository,
                              const std::string& file) {
  for (const auto& f : facts) {
    if (f.repository == repository && f.file == file) return &f;
  }
  return nullptr;
}

TEST(BuiltInPins, EqualThePublishersFilesAsTheFactsListThem) {
  TOVAMI_NEEDS_PUBLISHED(testsupport::PublishedFactsMissing());
  const auto facts = pt::PublishedFiles(pt::ReadPublishedFacts());
  auto catalog = Load();
  ASSERT_TRUE(catalog);

  // The default speech model: every file of the publisher's checkpoint the facts give a digest
  // for, at the listed revision, and nothing else.
  const auto speech = catalog->Artifact("qwen3-asr-1.7b-gguf-q8");
  ASSERT_TRUE(speech);
  const Checkpoint& c = speech->Files.at("model").Checkpoint;
  ASSERT_EQ(c.Repository, "Qwen/Qwen3-ASR-1.7B");
  std::set<std::string> listed;
  for (const auto& f : pt::FilesOf(facts, c.Repository)) {
    EXPECT_EQ(f.revision, c.Revision) << f.file;
    if (!f.sha256.empty() && f.size) listed.insert(f.file);
  }
  std::set<std::string> pinned;
  for (const auto& [path, file] : c.Files) {
    SCOPED_TRACE(path);
    pinned.insert(path);
    const auto* fact = Find(facts, c.Repository, path);
    ASSERT_NE(fact, nullptr);
    EXPECT_EQ(file.SHA256, fact->sha256);
    ASSERT_TRUE(fact->size);
    EXPECT_EQ(static_cast<std::uint64_t>(file.SizeBytes), *fact->size);
  }
  EXPECT_EQ(pinned, listed);
  EXPECT_EQ(speech->Source.Release, c.Revision);
  EXPECT_TRUE(Pinned(*speech));

  // The local rewriter: the published GGUF itself, at its repository's listed revision.
  const auto rewriter = catalog->Rewriter("qwen3.5-2b-q4-k-m-metal");
  ASSERT_TRUE(rewriter);
  for (const auto& [name, file] : rewriter->Files) {
    SCOPED_TRACE(name);
    const auto* fact = Find(facts, rewriter->Repository, name);
    ASSERT_NE(fact, nullptr);
    EXPECT_EQ(rewriter->Revision, fact->revision);
    EXPECT_EQ(file.SHA256, fact->sha256);
    ASSERT_TRUE(fact->size);
    EXPECT_EQ(static_cast<std::uint64_t>(file.SizeBytes), *fact->size);
    EXPECT_EQ(file.URL, std::string(kDefaultHub) + "/" + rewriter->Repository + "/resolve/" + rewriter->Revision + "/" + name);
  }

  // What the facts do not cover keeps saying so.
  for (const auto& ranker : catalog->KeyboardRankers) EXPECT_FALSE(Pinned(ranker)) << ranker.ID;
}

TEST(BuiltInPins, HubAddressesFollowHFEndpoint) {
  ::unsetenv("HF_ENDPOINT");
  EXPECT_EQ(HubAddress("Qwen/Qwen3-ASR-1.7B", "abc", "config.json"), "https://huggingface.co/Qwen/Qwen3-ASR-1.7B/resolve/abc/config.json");
  EXPECT_EQ(OnHub("https://huggingface.co/o/r/resolve/x/f.gguf"), "https://huggingface.co/o/r/resolve/x/f.gguf");
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:8080/mirror/", 1);
  EXPECT_EQ(HubAddress("o/r", "x", "sub/f.json"), "http://127.0.0.1:8080/mirror/o/r/resolve/x/sub/f.json");
  EXPECT_EQ(OnHub("https://huggingface.co/o/r/resolve/x/f.gguf"), "http://127.0.0.1:8080/mirror/o/r/resolve/x/f.gguf");
  // Only the publishers' hub moves; another host, or a look-alike, stays.
  EXPECT_EQ(OnHub("https://huggingface.co.example/o/f"), "https://huggingface.co.example/o/f");
  EXPECT_EQ(OnHub("file:///m/f.gguf"), "file:///m/f.gguf");
  ::unsetenv("HF_ENDPOINT");
}

}  // namespace
}  // namespace tovami::models

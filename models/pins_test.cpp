#include "models/pins.h"

#include <gtest/gtest.h>

#include <string>

namespace tovami::models {
namespace {

const std::string kDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

std::string Line(const std::string& id, const std::string& url, std::int64_t size, const std::string& revision = "") {
  return support::ModelPinLine({id, url, size, kDigest, revision, 0}) + "\n";
}

// Each kind of catalogue file takes its pin, and the catalogue stays valid after it.
TEST(ModelPinsOnTheCatalogue, ArtifactRewriterAndRankerFilesTakeTheirPins) {
  auto catalog = Load();
  ASSERT_TRUE(catalog);
  const auto gguf = catalog->Artifact("qwen3-asr-1.7b-gguf-q8");
  ASSERT_TRUE(gguf);
  // Made from the publisher's checkpoint, whose files the catalogue pins.
  EXPECT_TRUE(Pinned(*gguf));
  EXPECT_FALSE(gguf->Files.at("model").Checkpoint.empty());
  ASSERT_TRUE(catalog->Rewriter("qwen3.5-2b-q4-k-m-metal"));
  EXPECT_TRUE(Pinned(*catalog->Rewriter("qwen3.5-2b-q4-k-m-metal")));
  ASSERT_TRUE(catalog->KeyboardRanker("zindrel-4m-int8"));
  EXPECT_FALSE(Pinned(*catalog->KeyboardRanker("zindrel-4m-int8")));
  const std::string before = gguf->Source.SHA256;

  const std::string text =
      Line("qwen3-asr-1.7b-gguf-q8/Qwen3-ASR-1.7B-Q8_0.gguf", "file:///m/Qwen3-ASR-1.7B-Q8_0.gguf", 12345, "Qwen/Qwen3-ASR-1.7B@abc") +
      Line("qwen3.5-2b-q4-k-m-metal/Qwen3.5-2B-Q4_K_M.gguf", "https://host.example/Qwen3.5-2B-Q4_K_M.gguf", 777, "r2") +
      Line("zindrel-4m-int8/sentence-model.safetensors", "file:///m/sentence-model.safetensors", 99) +
      // The speech engine's entries are its own.
      Line("qwen3-asr-1.7b:q8_0", "file:///m/x.gguf", 5) +
      Line("qwen3-asr-1.7b-gguf-q8/model", "file:///m/x.gguf", 5) +
      Line("no-such-artifact/file.bin", "file:///m/x.gguf", 5);
  const std::vector<std::string> problems = ApplyPins(*catalog, support::ParseModelPins(text, "/c/pins.jsonl"));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "/c/pins.jsonl:5: it pins qwen3-asr-1.7b-gguf-q8/model, which is no file of the desktop program's "
                         "catalogue");
  EXPECT_EQ(problems[1].rfind("/c/pins.jsonl:6: it pins no-such-artifact/file.bin, which is no file", 0), 0u);

  const auto pinned = catalog->Artifact("qwen3-asr-1.7b-gguf-q8");
  const File& model = pinned->Files.at("model");
  EXPECT_EQ(model.URL, "file:///m/Qwen3-ASR-1.7B-Q8_0.gguf");
  EXPECT_EQ(model.SHA256, kDigest);
  EXPECT_EQ(model.SizeBytes, 12345);
  // The user's file stands for the one made from the checkpoint: nothing else is fetched.
  EXPECT_TRUE(model.Checkpoint.empty());
  EXPECT_EQ(FetchBytes(*pinned), 12345);
  EXPECT_EQ(pinned->Source.SizeBytes, 12345);
  EXPECT_NE(pinned->Source.SHA256, before);
  EXPECT_EQ(pinned->Source.Release, "Qwen/Qwen3-ASR-1.7B@abc");
  EXPECT_TRUE(Pinned(*pinned));
  const auto rewriter = catalog->Rewriter("qwen3.5-2b-q4-k-m-metal");
  EXPECT_EQ(rewriter->Files.at("Qwen3.5-2B-Q4_K_M.gguf").SizeBytes, 777);
  EXPECT_EQ(rewriter->Revision, "r2");
  EXPECT_TRUE(Pinned(*rewriter));
  const auto ranker = catalog->KeyboardRanker("zindrel-4m-int8");
  EXPECT_EQ(ranker->Files.at("sentence-model.safetensors").SHA256, kDigest);
  // One of its two files is pinned: the ranker as a whole is not.
  EXPECT_FALSE(Pinned(*ranker));
  // The download total follows the pinned size.
  EXPECT_EQ(catalog->DownloadBytes(*catalog->Bundle("qwen3-asr-1.7b-gguf-q8")), 12345);
  // Still a catalogue the strict validation takes.
  EXPECT_TRUE(Parse(ToJson(*catalog).dump())) << ToJson(*catalog).dump();
  // The untouched artifact keeps its placeholders.
  EXPECT_FALSE(Pinned(*catalog->Artifact("qwen3-asr-1.7b-mlx-8bit")));
}

TEST(ModelPinsOnTheCatalogue, TheFileProblemsComeFirstAndNothingIsApplied) {
  auto catalog = Load();
  ASSERT_TRUE(catalog);
  support::ModelPins pins;
  pins.Path = "/c/pins.jsonl";
  pins.Problems = {"/c/pins.jsonl: cannot be read: Permission denied"};
  EXPECT_EQ(ApplyPins(*catalog, pins), pins.Problems);
  EXPECT_FALSE(catalog->Artifact("qwen3-asr-1.7b-gguf-q8")->Files.at("model").Checkpoint.empty());
  EXPECT_FALSE(Pinned(*catalog->KeyboardRanker("zindrel-4m-int8")));
}

}  // namespace
}  // namespace tovami::models

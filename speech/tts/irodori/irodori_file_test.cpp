#include <gtest/gtest.h>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {
namespace {

using fixtures::IrodoriFixture;
using fixtures::TempDir;

std::shared_ptr<ModelFile> open_fixture(const TempDir& dir, const IrodoriFixture& f) {
  return ModelFile::open(fixtures::irodori_writer(f).write_to(dir.path(), "m.gguf"), irodori_tts_layout());
}

// Every variant of the fixture passes the check, in every storage type.
TEST(IrodoriFile, FixturesOfEveryVariantOpen) {
  TempDir dir;
  for (const char* backbone : {"modernbert", "t5gemma2"}) {
    for (const char* flow : {"rf_velocity", "meanflow"}) {
      for (bool caption : {false, true}) {
        for (bool null_speaker : {false, true}) {
          for (const char* tokenizer : {"unigram", "bpe"}) {
            for (uint32_t type : {0u, 1u, 7u}) {
              IrodoriFixture f;
              f.backbone = backbone;
              f.flow = flow;
              f.caption = caption;
              f.null_speaker = null_speaker;
              f.tokenizer = tokenizer;
              f.file_type = type;
              SCOPED_TRACE(std::string(backbone) + " " + flow + " caption " + std::to_string(caption) + " null " +
                           std::to_string(null_speaker) + " " + tokenizer + " type " + std::to_string(type));
              const auto file = open_fixture(dir, f);
              const IrodoriConfig c = read_irodori_config(*file);
              EXPECT_EQ(c.flow == IrodoriFlow::meanflow, std::string(flow) == "meanflow");
              EXPECT_EQ(c.text.backbone == IrodoriBackbone::t5gemma2, std::string(backbone) == "t5gemma2");
              EXPECT_EQ(c.caption_condition, caption);
              EXPECT_EQ(c.null_speaker, null_speaker);
              EXPECT_EQ(c.guidance.has_value(), std::string(flow) == "rf_velocity");
              EXPECT_EQ(c.text.head_dim, std::string(backbone) == "t5gemma2" ? 8 : 8);
              EXPECT_EQ(c.caption_residual, caption ? 8 : 0);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace speech

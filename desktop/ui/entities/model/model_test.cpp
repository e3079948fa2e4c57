/*
 * Checks that listed, unknown and empty model ids give the generic key, and that the English
 * catalogue has a text for it.
 */
#include "desktop/ui/entities/model/model.h"

#include <gtest/gtest.h>

#include "desktop/ui/shared/copy/copy.h"

namespace tovami::ui::model {
namespace {

TEST(DisplayNames, Models) {
  EXPECT_EQ(NameKey("qwen3-asr-1.7b-gguf-q8"), "ModelNameGeneric");
  EXPECT_EQ(NameKey("qwen3-asr-1.7b-mlx-8bit"), "ModelNameGeneric");
  EXPECT_EQ(NameKey("some-other-model"), "ModelNameGeneric");
  EXPECT_EQ(copy::For("en").Text(NameKey("")), "Tovami speech model");
}

}  // namespace
}  // namespace tovami::ui::model

/*
 * Checks known ids and the empty answer for unknown ones.
 */
#include "desktop/ui/shared/config/config.h"

#include <gtest/gtest.h>

namespace tovami::ui::config {
namespace {

TEST(DisplayNames, Providers) {
  EXPECT_EQ(ProviderName("chatgpt"), "ChatGPT");
  EXPECT_EQ(ProviderName("google"), "Google Gemini");
  EXPECT_EQ(ProviderName("openai-compatible"), "OpenAI compatible");
  EXPECT_EQ(ProviderName("anthropic-compatible"), "Anthropic compatible");
  EXPECT_EQ(ProviderName("deepseek"), "DeepSeek");
  // "openai" is in the table, but case counts, so the display name itself finds nothing.
  EXPECT_EQ(ProviderName("OpenAI"), "");
  EXPECT_EQ(ProviderName("mistral"), "");
}

}  // namespace
}  // namespace tovami::ui::config

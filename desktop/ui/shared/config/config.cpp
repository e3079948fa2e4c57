/*
 * Looks up a provider's display name by exact, case-sensitive id.
 */
#include "desktop/ui/shared/config/config.h"

#include <map>

namespace tovami::ui::config {

std::string_view ProviderName(std::string_view provider) {
  // Built on the first call. Keys and names are views of string literals, so a returned name stays
  // valid for the whole run.
  static const std::map<std::string_view, std::string_view> names{
      {"chatgpt", "ChatGPT"},
      {"openai", "OpenAI"},
      {"anthropic", "Anthropic"},
      {"google", "Google Gemini"},
      {"deepseek", "DeepSeek"},
      {"openrouter", "OpenRouter"},
      {"openai-compatible", "OpenAI compatible"},
      {"anthropic-compatible", "Anthropic compatible"},
  };
  auto it = names.find(provider);
  return it == names.end() ? std::string_view{} : it->second;
}

}  // namespace tovami::ui::config

// Display names of the cloud model providers, the same in both languages.
#pragma once

#include <string_view>

namespace tovami::ui::config {

// The provider's name; empty for a provider the table lacks.
std::string_view ProviderName(std::string_view provider);

}  // namespace tovami::ui::config

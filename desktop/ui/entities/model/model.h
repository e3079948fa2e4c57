// The display names of speech models, as message keys.
#pragma once

#include <string_view>

namespace tovami::ui::model {

// The message key naming the model; models the table lacks share the generic name.
std::string_view NameKey(std::string_view model_id);

}  // namespace tovami::ui::model

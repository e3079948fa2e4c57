/*
 * Looks up the message key for a model's display name; ids not in the table, the empty one
 * included, get the generic key.
 */
#include "desktop/ui/entities/model/model.h"

#include <map>

#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::model {

std::string_view NameKey(std::string_view model_id) {
  static const std::map<std::string_view, std::string_view> names{
      {"qwen3-asr-1.7b-mlx-8bit", copy::keys::ModelNameGeneric},
      {"qwen3-asr-1.7b-gguf-q8", copy::keys::ModelNameGeneric},
  };
  auto it = names.find(model_id);
  return it == names.end() ? copy::keys::ModelNameGeneric : it->second;
}

}  // namespace tovami::ui::model

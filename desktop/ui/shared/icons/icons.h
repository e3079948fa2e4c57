// The interface's vector icons, parsed once at start and known by name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/error.h"
#include "platform/ui/ui.h"

namespace tovami::ui::icons {

// The 57 names: 48 outline icons, 8 service marks and the own "pointer".
const std::vector<std::string>& Names();

// Parses every embedded icon; the first missing or broken file is the error. Call once at
// start, before any window; afterwards the icons are read-only.
support::Err Load();
// The icon of a name after `Load` (an empty image for an unknown name).
const platform::ui::Svg& Get(std::string_view name);

// The steps of `Load` over a table of files ("svg/<name>.svg", bytes), for tests.
support::Result<std::vector<std::pair<std::string, platform::ui::Svg>>> Parse(
    const std::vector<std::pair<std::string_view, std::string_view>>& files);

}  // namespace tovami::ui::icons

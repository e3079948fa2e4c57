// A stored key combination ("left_ctrl", "ctrl+shift+k", "off") as the user reads it.
#pragma once

#include <string>
#include <string_view>

#include "desktop/ui/shared/copy/copy.h"

namespace tovami::ui::holdkey {

// The display name in the catalogue's language: "Left Ctrl", "Ctrl+Shift+K", "Win+Space".
std::string Name(const copy::Catalog& catalog, std::string_view combination);
// The keycap text: "Ctrl", "CTRL+SPACE", "Win+K"; "darwin" names Option and Command instead.
// The desktop program always passes "windows".
std::string Legend(std::string_view combination, std::string_view platform);

}  // namespace tovami::ui::holdkey

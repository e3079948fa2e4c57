// A US keyboard layout for the host harness: X11 key names to virtual keys and the character
// the key types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovami::platform::tsf {

struct KeyStroke {
  std::uint32_t vk = 0;
  bool shift = false;
  char16_t character = 0;  // 0 for keys that type nothing
};

std::optional<KeyStroke> KeyFromName(const std::string& name);
std::optional<KeyStroke> KeyFromCharacter(char16_t c);

}  // namespace tovami::platform::tsf

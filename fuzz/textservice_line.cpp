// What the text service reads, picked by the first byte's low two bits: its strict JSON reader
// (0), the desktop program's pipe lines (1), and keyboard.json under a system theme taken from
// the first byte's upper bits (2 and 3).
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "textservice/service/json_reader.h"
#include "textservice/service/keyboard_settings.h"
#include "textservice/service/wire.h"

namespace s = tovami::textservice;

namespace {

bool Settings(const std::string& bytes, uint8_t choice) {
  const std::string path = tovami::fuzz::WriteInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                                    "keyboard.json");
  s::SystemTheme theme;
  theme.known = (choice & 4) != 0;
  theme.light = (choice & 8) != 0;
  theme.highContrast = (choice & 16) != 0;
  const s::KeyboardSettings settings = s::readKeyboardSettings(path, theme);
  // Whatever the file says, what is read stays within what the service can show.
  if (settings.pageSize < 1 || settings.pageSize > 9 || settings.fuzzyPinyin > 2047) std::abort();
  if (!settings.languageSwitch.empty() && settings.languageSwitch != u"shift" && settings.languageSwitch != u"caps_lock")
    std::abort();
  s::Json root;
  return s::readJsonFile(path, root) && root.kind == s::Json::Kind::object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("the reader the first byte picks, taking the input");
  if (size == 0) return 0;
  const std::string input(tovami::fuzz::Text(data + 1, size - 1));
  switch (data[0] & 3) {
    case 0: {
      s::Json value;
      s::JsonReader reader(input);
      if (reader.read(value)) reach.Hit();
      (void)s::wide(input);
      break;
    }
    case 1: {
      s::WireMessage message;
      if (s::parseWire(input, message)) {
        if (message.op.empty()) std::abort();
        reach.Hit();
      }
      break;
    }
    default:
      if (Settings(input, data[0])) reach.Hit();
      break;
  }
  return 0;
}

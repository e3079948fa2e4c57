// The user's Fcitx profile as it may be found: listing, adding and removing the input method
// never crash, and what an edit says holds when the file is read back.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "platform/fcitxsetup/fcitx_setup.h"

namespace fx = tovami::platform::fcitxsetup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("a profile edited and read back");
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz-fcitx-profile-" + std::to_string(getpid()))).string();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto before = fx::ProfileLists(path, "tovami");
  if (!before) return 0;
  if (fx::ProfileAdd(path, "tovami")) return 0;
  auto added = fx::ProfileLists(path, "tovami");
  if (!added || !*added) __builtin_trap();
  if (fx::ProfileRemove(path, "tovami")) return 0;
  auto removed = fx::ProfileLists(path, "tovami");
  if (!removed || *removed) __builtin_trap();
  reach.Hit();
  return 0;
}

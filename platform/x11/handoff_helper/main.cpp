// Test helper: owns the clipboard, then puts back the given file as image/png through the given
// keeper, as the program does after a paste, so that a test can end this process mid-way.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/x11/x11_clipboard.h"

int main(int argc, char** argv) {
  using namespace tovami::platform;
  if (argc != 4) {
    std::fprintf(stderr, "usage: tovami_clipboard_handoff_helper DISPLAY KEEPER FILE\n");
    return 2;
  }
  std::ifstream file(argv[3], std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  x11::X11ClipboardOptions options;
  options.display = argv[1];
  options.keeper = argv[2];
  options.keeper_deadline = std::chrono::seconds(30);
  auto clip = x11::X11Clipboard::Open(options);
  if (!clip || !(*clip)->Write({{kClipText, "dictated"}})) return 1;
  if (auto err = (*clip)->Restore({{{"image/png", png}}, true})) {
    std::fprintf(stderr, "%s\n", tovami::support::MessageOf(err).c_str());
    return 1;
  }
  return (*clip)->Owned() ? 1 : 0;
}

// tovami-context-reader: reads the visible text of the window named by TOVAMI_CONTEXT_HWND.
// Everything slow happens before the readiness line; the walk starts only after "GO", and
// each step is reported on standard error so the parent can tell how far a slow read got.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/desktop/reader/walk.h"

namespace {

using namespace tovami::platform::desktop::reader;

void Stage(const char* name) {
  std::fprintf(stderr, "TOVAMI_CONTEXT_PHASE %s\n", name);
  std::fflush(stderr);
}

int Failed(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

bool ParseWindow(const char* text, std::uint64_t& out) {
  if (!text || !*text) return false;
  out = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const std::uint64_t next = out * 10 + std::uint64_t(*p - '0');
    if (next / 10 != out) return false;
    out = next;
  }
  return out != 0;
}

}  // namespace

int main() {
  std::uint64_t window = 0;
  if (!ParseWindow(std::getenv("TOVAMI_CONTEXT_HWND"), window)) return Failed("TOVAMI_CONTEXT_HWND is not a window id");
  if (atspi_init() < 0) return Failed("Accessibility unavailable");
  atspi_set_timeout(200, 200);
  // Warm up: the first bus round trips are the slow ones.
  if (AtspiAccessible* desktop = atspi_get_desktop(0)) {
    GError* err = nullptr;
    (void)atspi_accessible_get_child_count(desktop, &err);
    if (err) g_error_free(err);
    g_object_unref(desktop);
  }
  std::fputs("TOVAMI_CONTEXT_READY\n", stdout);
  std::fflush(stdout);

  std::string line;
  if (!std::getline(std::cin, line) || line != "GO") return Failed("Traversal not authorized");
  Stage("go-received");
  Stage("read-entered");
  Stage("root-starting");
  AtspiAccessible* frame = FrameOf(window);
  if (!frame) return Failed("Window unavailable");
  Stage("root-ready");
  auto text = VisibleText(frame);
  g_object_unref(frame);
  if (!text) return Failed(tovami::support::MessageOf(text.error()));
  Stage("walk-finished");
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  Stage("output-flushed");
  return 0;
}

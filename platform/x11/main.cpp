// tovami-clipboard-keeper: owns the clipboard with the content read from standard input and
// serves every format of it until another program takes the clipboard or a clipboard manager
// takes the content, so that the content does not end with the program that handed it over.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/x11/x11_clipboard.h"

namespace {

// More than any content the program hands over (its largest clipboard item is 50 MiB).
constexpr std::size_t kLimit = std::size_t(256) << 20;

int Fail(const std::string& why) {
  std::fprintf(stderr, "tovami-clipboard-keeper: %s\n", why.c_str());
  return 1;
}

void ToNull(int fd, int flags) {
  const int null = ::open("/dev/null", flags | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, fd);
  ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovami::platform;
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: tovami-clipboard-keeper DISPLAY\n"
                 "Serves the clipboard content given on standard input until another program takes "
                 "the clipboard.\n");
    return 2;
  }
  // No folder of the program that started it stays in use.
  if (::chdir("/") != 0) return Fail("cannot change to /");
  ::signal(SIGPIPE, SIG_IGN);
  std::string input;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot read the content");
    if (n == 0) break;
    input.append(buf, std::size_t(n));
    if (input.size() > kLimit + (std::size_t(1) << 20)) return Fail("the content is too large");
  }
  // The handed-over file's pages go with its last descriptor.
  ToNull(0, O_RDONLY);
  auto content = x11::DecodeKept(input, kLimit);
  if (!content) return Fail(tovami::support::MessageOf(content.error()));
  if (content->empty()) return 0;
  input = std::string();
  x11::X11ClipboardOptions options;
  options.display = argv[1];
  auto clip = x11::X11Clipboard::Open(options);
  if (!clip) return Fail(tovami::support::MessageOf(clip.error()));
  if (auto err = (*clip)->Restore({std::move(*content), true})) return Fail(tovami::support::MessageOf(err));
  if (!(*clip)->Owned()) return Fail("another program took the clipboard first");
  // The program that started us waits for this line; once it is gone the content is still the
  // user's, so it is served all the same.
  (void)!::write(1, "owned\n", 6);
  ToNull(1, O_WRONLY);
  if (!(*clip)->HandToManager()) (*clip)->WaitReplaced();
  (*clip)->Close();
  return 0;
}

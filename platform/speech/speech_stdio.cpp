/*
 * Keeps the original standard output behind a private buffered stream while descriptor 1 is
 * pointed at standard error. The first call of take_standard_output makes the switch and records
 * the saved descriptor, which the terminal queries then use, so they answer for the real output
 * before and after it.
 */
#include "platform/speech/speech_stdio.h"

#include "platform/speech/speech_files.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <system_error>

namespace tovami::platform {
namespace {

// Bytes reach the descriptor when the buffer is full or the stream is flushed; no destructor
// flushes, so the last output needs an explicit flush.
class FdBuffer final : public std::streambuf {
 public:
  explicit FdBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // A piece that would fill the buffer goes out directly, after the bytes already waiting, so
    // the order holds.
    if (n >= epptr() - pptr()) {
      if (sync() != 0 || !write_all(fd_, s, static_cast<size_t>(n))) return 0;
      return n;
    }
    return std::streambuf::xsputn(s, n);
  }
  int sync() override {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + sizeof buffer_);
    return write_all(fd_, buffer_, n) ? 0 : -1;
  }

 private:
  int fd_;
  char buffer_[1 << 16];
};

// Where the real standard output went once it was taken; descriptor 1 is standard error then.
int output_fd = STDOUT_FILENO;

int fd_of(StdStream s) { return s == StdStream::output ? output_fd : STDERR_FILENO; }

}  // namespace

std::ostream& take_standard_output() {
  static std::ostream* out = [] {
    // Text still buffered for the old target must leave before descriptor 1 changes, or it would
    // end up on standard error.
    std::cout.flush();
    std::fflush(stdout);
    const int fd = ::dup(STDOUT_FILENO);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot send stdout to stderr");
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot send stdout to stderr");
    }
    // Set only once both calls worked; after a throw it is still descriptor 1, and the next call
    // runs this initializer again.
    output_fd = fd;
    // Lives to the end of the process: a thread may still write while it ends.
    return new std::ostream(new FdBuffer(fd));
  }();
  return *out;
}

int standard_output_descriptor() {
  take_standard_output();
  return output_fd;
}

long read_standard_input(void* buffer, size_t size, std::string& error) {
  for (;;) {
    const ssize_t n = ::read(0, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    error = std::generic_category().message(errno);
    return -1;
  }
}

bool is_terminal(StdStream stream) { return ::isatty(fd_of(stream)) == 1; }

int terminal_width(StdStream stream) {
  winsize size{};
  if (::ioctl(fd_of(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace tovami::platform

/*
 * Styles text for the terminal, measures and clips it by columns, and runs an animated status line
 * on standard error. The styling helpers ask ansi_enabled whether escape codes may be written at
 * all, and no_color whether colour is wanted. StatusLine draws from its own thread and shares its
 * label and stop flag with callers under a mutex. Without a capable terminal no thread starts, and
 * print writes a plain line.
 */
#include "speech/worker/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "speech/worker/utf8.h"

namespace speech::worker {
namespace {

constexpr const char* kStyles[] = {"38;5;78", "38;5;205", "38;5;141", "38;5;75", "38;5;209", "38;5;203", "38;5;244", "1"};
constexpr const char* kSpinner[] = {"▁▃▅", "▂▄▆", "▃▅▇", "▄▆▅", "▅▇▃", "▆▅▂", "▇▃▁", "▅▂▃", "▃▁▄", "▂▃▅"};

// An empty NO_COLOR counts as unset.
bool no_color() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

std::string sgr(std::string_view parameter, std::string_view text, bool colour) {
  if (!colour) return std::string(text);
  return "\033[" + std::string(parameter) + "m" + std::string(text) + "\033[0m";
}

std::string encode(const std::vector<uint32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) append_utf8(out, cps[i]);
  return out;
}

constexpr const char* kEllipsis = "\xE2\x80\xA6";

}  // namespace

bool is_console(Stream stream) {
  if (stream == Stream::other) return false;
  return tovami::platform::is_terminal(stream == Stream::output ? tovami::platform::StdStream::output
                                                                : tovami::platform::StdStream::error);
}

bool ansi_enabled(Stream stream) {
  const char* term = std::getenv("TERM");
  // TERM=dumb turns escape codes off even on a real console.
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return is_console(stream);
}

int console_width(Stream stream) {
  if (!is_console(stream)) return 80;
  return tovami::platform::terminal_width(stream == Stream::output ? tovami::platform::StdStream::output
                                                                   : tovami::platform::StdStream::error);
}

std::string paint(int style, std::string_view text, Stream stream) {
  // The valid styles are the indices of kStyles, 0 to 7; any other number gives the text unstyled.
  if (style < 0 || style > 7) return std::string(text);
  return sgr(kStyles[style], text, ansi_enabled(stream) && !no_color());
}

std::string marked(int kind, std::string_view text) {
  // Without ANSI support the mark is left out altogether; with NO_COLOR it stays and only loses
  // its colour.
  if (!stderr_ansi()) return std::string(text);
  static constexpr const char* marks[] = {"✓", "♪", "↓", "!"};
  static constexpr const char* colours[] = {"38;5;78", "38;5;205", "38;5;75", "38;5;209"};
  if (kind < 0 || kind > 3) return std::string(text);
  return sgr(colours[kind], marks[kind], !no_color()) + " " + std::string(text);
}

std::string logo(Stream stream) {
  if (!ansi_enabled(stream)) return "";
  const bool colour = !no_color();
  return sgr("38;5;205", "▁▃", colour) + sgr("38;5;141", "▅▇", colour) + sgr("38;5;75", "▅▃▁", colour);
}

std::string progress_bar(uint64_t done, uint64_t total, uint64_t width) {
  // Rounds down: 3 of 8 at width 20 gives 60 / 8 = 7 heavy and 13 light cells. A total of 0 gives
  // an empty bar, and when done exceeds total the loop limits still hold the bar to the width.
  const uint64_t filled = total == 0 ? 0 : done * width / total;
  std::string heavy, light;
  for (uint64_t i = 0; i < filled && i < width; ++i) heavy += "━";
  for (uint64_t i = filled; i < width; ++i) light += "─";
  const bool colour = stderr_ansi() && !no_color();
  // An empty run is passed without colour, so no escape codes are written around nothing.
  return sgr("38;5;141", heavy, colour && !heavy.empty()) + sgr("38;5;244", light, colour && !light.empty());
}

// Columns a character takes: 0 for combining marks, zero-width characters and variation selectors,
// 2 for East Asian wide characters and the listed emoji blocks, 1 for the rest.
int code_point_width(uint32_t c) {
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x20D0 && c <= 0x20FF) ||
      (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F)) {
    return 0;
  }
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x4DBF) ||
      (c >= 0x4E00 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
      (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Text that fits, or is not valid UTF-8, comes back unchanged. Otherwise one column is kept for
// the ellipsis: "abcdef" in 4 columns gives "abc…". A wide character that would straddle the limit
// is dropped whole, so "日本語" in 4 columns gives "日…", one column short.
std::string clip_end(std::string_view text, int columns) {
  const auto cps = decode_utf8(text);
  if (!cps) return std::string(text);
  int total = 0;
  for (uint32_t c : *cps) total += code_point_width(c);
  if (total <= columns) return std::string(text);
  int used = 0;
  size_t n = 0;
  while (n < cps->size() && used + code_point_width((*cps)[n]) <= columns - 1) used += code_point_width((*cps)[n++]);
  return encode(*cps, 0, n) + kEllipsis;
}

// The mirror of clip_end, which keeps the tail: "abcdef" in 4 columns gives "…def".
std::string clip_start(std::string_view text, int columns) {
  const auto cps = decode_utf8(text);
  if (!cps) return std::string(text);
  int total = 0;
  for (uint32_t c : *cps) total += code_point_width(c);
  if (total <= columns) return std::string(text);
  int used = 0;
  size_t n = cps->size();
  while (n > 0 && used + code_point_width((*cps)[n - 1]) <= columns - 1) used += code_point_width((*cps)[--n]);
  return kEllipsis + encode(*cps, n, cps->size());
}

StatusLine::StatusLine(std::string label, int32_t indent)
    : label_(std::move(label)), indent_(indent), start_(std::chrono::steady_clock::now()) {
  // Started in the body, when every member is initialised, because animate uses them at once.
  // Whether this thread is joinable later tells print and the destructor if a line is being
  // animated.
  if (stderr_ansi()) thread_ = std::thread([this] { animate(); });
}

StatusLine::~StatusLine() {
  // False after print, which has already joined the thread, so the line it left is not erased.
  if (thread_.joinable()) {
    stop();
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void StatusLine::set_label(std::string label) {
  std::lock_guard lock(mutex_);
  label_ = std::move(label);
}

void StatusLine::animate() {
  std::unique_lock lock(mutex_);
  for (uint64_t frame = 0; !stopping_; ++frame) {
    draw(frame);
    // The wait releases the mutex, which lets set_label and stop in between frames; the predicate
    // ends it at once when stopping.
    wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; });
  }
}

// Reads label_, so it runs with mutex_ held, as animate does.
void StatusLine::draw(uint64_t frame) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  const int columns = console_width(Stream::error);
  const bool colour = !no_color();
  const std::string line = "\r\033[K" + std::string(static_cast<size_t>(indent_), ' ') +
                           sgr("38;5;141", kSpinner[frame % 10], colour) + " " +
                           clip_end(label_ + kEllipsis, columns - indent_ - static_cast<int>(std::strlen(elapsed)) - 7) +
                           "  " + sgr("38;5;244", elapsed, colour);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The flag is set under the mutex so that animate cannot miss it between testing the predicate and
// sleeping. The lock is released before join, because animate must take it again to leave its
// wait; joining with it held would deadlock. Needs a joinable thread.
void StatusLine::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StatusLine::print(std::string_view text, int kind) {
  const std::string indent(static_cast<size_t>(indent_), ' ');
  if (!thread_.joinable()) {
    // The length is given because a string_view need not end in a zero byte. The kind has no
    // effect on this path.
    std::fprintf(stderr, "%s%.*s\n", indent.c_str(), static_cast<int>(text.size()), text.data());
    return;
  }
  // Joined before writing, so no later frame can overwrite the printed line. The animation does
  // not resume: another print takes the plain path above.
  stop();
  const std::string line = "\r\033[K" + indent + marked(kind, text) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace speech::worker

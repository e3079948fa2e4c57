// What the speech program writes for people: colours and marks where standard error or the
// given stream is a terminal that takes escape sequences (not with TERM=dumb; no colour with
// NO_COLOR set), text widths, progress bars and an animated status line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/speech/speech_stdio.h"

namespace speech::worker {

// The stream a text is meant for; anything else (files, strings) is never a terminal.
enum class Stream { output, error, other };

bool ansi_enabled(Stream stream);
inline bool stderr_ansi() { return ansi_enabled(Stream::error); }
bool is_console(Stream stream);
int console_width(Stream stream);

// Styles: 0 green, 1 pink, 2 purple, 3 blue, 4 orange, 5 red, 6 grey, 7 bold.
std::string paint(int style, std::string_view text, Stream stream);
// Kinds: 0 done, 1 spoken, 2 fetched, 3 warning; the text alone off a terminal.
std::string marked(int kind, std::string_view text);
std::string logo(Stream stream);
std::string progress_bar(uint64_t done, uint64_t total, uint64_t width);
int code_point_width(uint32_t c);
std::string clip_end(std::string_view text, int columns);
std::string clip_start(std::string_view text, int columns);

// A spinner, a label and the elapsed time on the current line of standard error, redrawn
// every 100 ms while it lives (nothing off a terminal).
class StatusLine {
 public:
  StatusLine(std::string label, int32_t indent);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void set_label(std::string label);
  // Ends the animation with a final line.
  void print(std::string_view text, int kind);

 private:
  void animate();
  void draw(uint64_t frame);
  void stop();

  std::string label_;
  int32_t indent_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace speech::worker

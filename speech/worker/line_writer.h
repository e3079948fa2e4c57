// One writer of protocol lines for the whole process: each line whole, flushed, under a lock.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace speech::worker {

class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write_line(std::string_view text);
  // Writes the last line of the process; every later line is dropped, so nothing can follow
  // a fatal line whatever thread is still running.
  void write_last_line(std::string_view text);

 private:
  std::mutex mutex_;
  std::ostream& out_;
  bool sealed_ = false;
};

std::string error_json(std::string_view code, std::string_view option, std::string_view message);

}  // namespace speech::worker

/*
 * Writes each protocol line and its newline under one lock, so lines from several threads cannot
 * interleave, and builds the JSON text of an error.
 */
#include "speech/worker/line_writer.h"

#include <string>

#include "speech/worker/json.h"

namespace speech::worker {

void LineWriter::write_line(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (sealed_) return;
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.put('\n');
  out_.flush();
}

void LineWriter::write_last_line(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (sealed_) return;
  // Set under the same lock, so a waiting writer finds it and drops its line.
  sealed_ = true;
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.put('\n');
  out_.flush();
}

std::string error_json(std::string_view code, std::string_view option, std::string_view message) {
  // An empty option becomes JSON null, not "".
  return "{\"code\":" + json_quote(code) + ",\"option\":" + (option.empty() ? std::string("null") : json_quote(option)) +
         ",\"message\":" + json_quote(message) + "}";
}

}  // namespace speech::worker

// The lines the client writes to the speech worker and the replies it reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovami::asr {

struct WorkerOption {
  std::string Name;
  std::string Type;
  bool Steers = false;
};

struct Message {
  std::string Type;
  std::optional<std::string> ID;
  std::string Text;
  std::string Stop;
  std::int64_t Protocol = 0;
  std::vector<std::string> Capabilities;
  std::vector<WorkerOption> Options;  // "options" inside "model"
};

// A JSON string literal: standard escapes, with <, >, &, U+2028 and U+2029 as \u escapes.
std::string QuoteJson(std::string_view text);

std::string ChunkLine(const std::string& id, std::string_view pcm16);
std::string TranscribeLine(const std::string& id, const std::string& draft, const std::string& prompt);
std::string CancelLine(const std::string& id);

// One reply line as an object; members matched without regard to case, unknown ones ignored.
// None when the line is not such an object (an empty line included).
std::optional<Message> DecodeMessage(std::string_view line);

}  // namespace tovami::asr

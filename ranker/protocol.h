// The ranker's JSON-lines protocol: the strict request reader, validation and reply lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ranker/scorer.h"

namespace tovami::ranker {

struct Request {
  bool score = false;
  std::string after;
  std::string session;
  std::string input;
  std::string before;
  std::vector<PickCandidate> candidates;
  std::vector<std::string> texts;
};

inline constexpr std::string_view kReadyLine = "{\"ready\":true}";

// Reads one request line (its line end included). Unknown or repeated keys, null, wrong types
// and numbers other than unsigned integers make the line unreadable.
tl::expected<Request, std::string> read_request(std::string_view line);
// Whether a readable request keeps to the bounds of its kind.
bool validate_request(const Request& r);

// A JSON string: quote and backslash escaped, control characters as short or \u00xx escapes,
// everything else as its UTF-8 bytes.
std::string quote_json(std::string_view text);
// The shortest digits that read back to the float widened to double.
std::string format_score(float score);
std::string pick_reply(std::string_view id);
std::string scores_reply(const std::vector<float>& scores);

}  // namespace tovami::ranker

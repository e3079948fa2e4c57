// Speaking a text of any length: cut at sentence ends, then commas, then spaces where the model
// speaks only short stretches, one request per piece, audio streamed as it is made, a pause
// between sentences and one seed for all pieces of a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/core/speech.h"
#include "speech/worker/cancellation.h"
#include "speech/worker/options.h"

namespace speech::worker {

struct SynthesisOutcome {
  int32_t stop = SPEECH_STOP_COMPLETE;
  int64_t seed = -1;
  uint64_t samples = 0;
  uint64_t requests = 0;
};

// Non-zero from on_samples asks to stop.
using SamplesCallback = int32_t (*)(const float* samples, size_t count, void* user);

// None when on_samples asked to stop or the synthesis was cancelled. With whole_first the whole
// text is tried first and cut only when the model refuses it as too long.
std::optional<SynthesisOutcome> synthesize_text(speech_model* model, const std::string& text, const OptionSettings& options,
                                                bool whole_first, SamplesCallback on_samples,
                                                speech_progress_callback on_progress, void* user,
                                                Cancellation& cancellation);

// Level 0 sentences, 1 commas, 2 spaces; pieces trimmed, empty ones left out.
std::vector<std::string> split_text(std::string_view text, int level);
// The first 24 characters and "…" when longer.
std::string shorten_for_message(std::string_view text);
// The code point at a byte and its length; a byte that starts no whole sequence stands alone.
std::pair<uint32_t, size_t> utf8_char_at(std::string_view text, size_t pos);

}  // namespace speech::worker

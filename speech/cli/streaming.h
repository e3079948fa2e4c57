// Recognition of speech as it comes, from raw PCM on standard input or the microphone.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "speech/cli/commands.h"
#include "speech/worker/handles.h"
#include "speech/worker/options.h"

namespace speech::cli {

struct VadModel {
  worker::ModelPtr model;
  worker::InfoPtr info;
  worker::OptionSettings options;
};

std::optional<VadModel> open_vad_model(const ParsedCommand& command, const std::optional<std::string>& file,
                                       const speech_model_info* recognition, worker::OptionSettings& options);

// Every complete little-endian 16-bit pair of carry, as samples scaled by 1/32768, into out;
// an odd last byte stays in carry for the bytes that follow.
void decode_pcm16(std::string& carry, std::vector<float>& out);

int run_live(const ParsedCommand& command, std::ostream& out, speech_model* model, const worker::OptionSettings& options,
             VadModel vad, bool json, bool live, int32_t rate);

}  // namespace speech::cli

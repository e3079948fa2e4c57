// What the command line and the server do around a model: the required request options
// checked before loading, the report of what was loaded, the settings of a detection model,
// and recognition region by region.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/core/speech.h"
#include "speech/worker/cancellation.h"
#include "speech/worker/flags.h"
#include "speech/worker/handles.h"
#include "speech/worker/options.h"
#include "speech/worker/transcript.h"

namespace speech::worker {

// Throws an invalid_argument Failure for the first option the model requires that the
// command line leaves out; reads the file's information only.
void require_options(const std::string& path, const ParsedCommand& command);
// ", N threads" for a loaded model that runs on CPU threads, else empty; for the -v lines.
std::string threads_note(const speech_model_info* info);
// "Loaded NAME on DEVICE[ and NAME on DEVICE…] in S s".
std::string loaded_message(const std::vector<const speech_model_info*>& infos, double seconds);
struct ParamsDelete {
  void operator()(speech_model_params* p) const { speech_model_params_free(p); }
};
using ParamsPtr = std::unique_ptr<speech_model_params, ParamsDelete>;
// The load parameters of the settings: device and threads when given, warm-up always.
ParamsPtr model_params_of(const ModelSettings& settings);
// A detection model always runs on the CPU with one thread.
ModelSettings detection_settings(ModelSettings settings);

// Refuses, as a usage error, writing `output` when it is the same file as one of the inputs (the
// model, a voice file, a recording), each named by what it is ("the model m.gguf").
struct NamedInput {
  std::string what;
  std::string path;
};
void refuse_writing_over(const std::string& option, const std::string& output, const std::vector<NamedInput>& inputs);

// The four defaults of detection by regions, then base, then given, each replacing in place.
// Throws a Failure (invalid_argument, speech_pad_ms) for a padding that leaves a region of the
// longest speech no room: each region would then be one detection window.
OptionSettings region_detection_options(const OptionSettings& given, const OptionSettings& base = {});
// The room a region of the longest speech keeps between its two paddings.
inline constexpr int64_t kLeastSpeechRoomMs = 100;
RequestPtr make_audio_request(speech_model* model, const float* first, const float* end, int32_t rate,
                              const OptionSettings& options);
using Region = std::pair<double, double>;
// None when cancelled.
std::optional<std::vector<Region>> detect_regions(speech_request* detection, Cancellation& cancellation);
void require_recognition_model(speech_model* model, const OptionSettings& options);
std::optional<Transcript> transcribe_regions(speech_model* model, const std::vector<float>& samples, int32_t rate,
                                             const std::vector<Region>& regions, const OptionSettings& options,
                                             bool timestamps, Cancellation& cancellation);

}  // namespace speech::worker

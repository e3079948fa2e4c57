// What passes between the function interface and the model families: the Engine each loaded
// model works through, the records it reads and hands back, and the table of families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/model_file.h"
#include "speech/core/options.h"

namespace speech {

enum Task : int32_t { task_synthesis = 0, task_recognition = 1, task_detection = 2 };

// The running request as an engine sees it.
class Run {
 public:
  virtual ~Run() = default;
  // False: the engine must stop.
  virtual bool audio(const float* samples, size_t count) = 0;
  virtual bool progress(double fraction) = 0;
  virtual bool cancelled() = 0;
};

struct TimedText {
  double start = 0;
  double end = 0;
  std::string text;
};

struct Transcription {
  std::string text;
  std::vector<TimedText> segments;
  std::vector<TimedText> tokens;
  int32_t stop = 0;
  std::vector<std::string> languages;
};

struct VoiceInfo {
  std::string name;
  std::string language;
  std::string gender;
  std::string description;
};

// A value a model file cannot serve; an empty value stands for every value of the option.
struct RefusedChoice {
  int32_t option = 0;
  std::string value;
  std::string message;
};

using TokenCounter = std::function<size_t(const std::string& text)>;

struct FamilyDescription {
  bool incremental = false;
  std::vector<VoiceInfo> voices;
  std::string voice_codec;
  bool voice_recordings = false;
  uint64_t max_text_tokens = 0;
  // Strictly ascending by id.
  std::vector<OptionDescription> options;
  std::vector<RefusedChoice> refused;
  TokenCounter count_tokens;
  // Why a prompt (the option prompt) is refused before any run, or "": a family whose prompt has
  // a bound says so when the option is set, not only once audio has been heard.
  std::function<std::string(const std::string& prompt)> prompt_refusal;
};

struct RegionStart {
  double start = 0;
  bool confirmed = false;
};

class DetectionStream {
 public:
  virtual ~DetectionStream() = default;
  virtual void push(const float* samples, size_t count) = 0;
  virtual void finish() = 0;
  virtual const std::vector<TimedText>& regions() const = 0;
  virtual std::optional<RegionStart> open_region() const = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual int32_t synthesize(const std::string& text, const OptionValues& options, Run& run);
  virtual Transcription transcribe(const std::vector<float>& audio, const OptionValues& options, Run& run);
  virtual std::vector<TimedText> detect(const std::vector<float>& audio, const OptionValues& options, Run& run);
  virtual std::unique_ptr<DetectionStream> start_detection(const OptionValues& options);
  // Keeps the voice under the name; returns its description.
  virtual std::string make_voice(const std::string& name, const std::string& path);
  virtual void warm_up() = 0;
  // The most samples, at the model's rate, one transcription with these options takes; 0 when
  // only memory bounds it. Called beside a running request: it reads only what loading made.
  virtual uint64_t max_audio_samples(const OptionValues& options) const;
  virtual bool uses_cpu_threads() const { return false; }
  // Puts the CPU threads the engine keeps of its own to sleep until its next graph; called
  // after every request, so that no worker spins while the model waits for work.
  virtual void rest_threads() {}
};

struct VoiceReference {
  enum Kind : int32_t { recording = 0, voice_file = 1 };
  int32_t kind = recording;
  std::string path;
  std::optional<std::string> transcript;
  std::optional<int32_t> speaker;
};

// What a caller asks a voice to be made of.
struct VoiceParams {
  std::vector<VoiceReference> references;
  bool normalize_loudness = true;
  std::optional<double> loudness;
  std::vector<float> embedding;
  size_t embedding_tokens = 0;
};

struct FamilyRow {
  int32_t task = task_synthesis;
  Layout layout;
  std::function<FamilyDescription(const std::shared_ptr<const ModelFile>& file)> describe;
  std::function<std::unique_ptr<Engine>(const std::string& path, ggml_backend_t backend, int threads)> create;
  // Absent for families that take no voice files.
  std::function<void(const std::string& model_path, const VoiceParams& params, const std::string& voice_path,
                     ggml_backend_t backend)>
      make_voice_file;

  // The request options a model of this family may take, by name, whatever its file: what the
  // command line's help lists under the family. A description naming another is refused, so
  // the two cannot drift apart. Empty: not declared (nothing is listed or checked).
  std::vector<std::string> option_names;

  bool takes_voice_files() const { return static_cast<bool>(make_voice_file); }
};

// The six families in their fixed order: qwen3-tts, irodori-tts, drama3, fastconformer,
// qwen3-asr, silero-vad.
std::vector<FamilyRow> family_table();
// The row whose architecture equals the file's general.architecture exactly.
FamilyRow find_family(const std::string& path);
// "convert it again with reference/<architecture>/convert.py, or download it again from its
// Hugging Face repository".
std::string family_advice(const std::string& architecture);

// Puts a built family in the place of its table row (found by architecture) for the rest of
// the process; the program that links the family calls it once at start.
void install_family(FamilyRow row);

// For tests: the row of that architecture takes the given functions and layout (the
// architecture stays); restored when the returned object goes.
class FamilyReplacement {
 public:
  FamilyReplacement(const std::string& architecture, FamilyRow row);
  ~FamilyReplacement();
  FamilyReplacement(const FamilyReplacement&) = delete;
  FamilyReplacement& operator=(const FamilyReplacement&) = delete;

 private:
  size_t index_;
  FamilyRow previous_;
};

}  // namespace speech

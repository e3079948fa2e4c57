// The records behind the function interface's opaque handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/conventions.h"
#include "speech/core/engine.h"
#include "speech/core/model_file.h"
#include "speech/core/options.h"
#include "speech/core/resampler.h"
#include "speech/core/speech.h"

namespace speech {

// What one model file is and offers; shared by a loaded model and every info made from it.
struct FileInfo {
  FamilyRow family;
  std::shared_ptr<const ModelFile> file;
  GeneralInfo general;
  int32_t sample_rate = 0;
  std::vector<std::string> languages;
  FamilyDescription description;
  uint64_t file_bytes = 0;
  uint64_t weight_bytes = 0;

  // Filled on first request; a slot once filled never changes, so its text outlives the call.
  mutable std::mutex meta_lock;
  mutable std::vector<std::unique_ptr<std::string>> meta_keys;
  mutable std::vector<std::unique_ptr<std::string>> meta_values;
};

std::shared_ptr<FileInfo> read_file_info(const std::string& path);
const OptionDescription* find_option_description(const FileInfo& info, int32_t id);
const RefusedChoice* find_refused_choice(const FileInfo& info, int32_t id, const std::string& value);

}  // namespace speech

struct speech_model_params {
  std::string device = "auto";
  int32_t threads = 0;
  bool warm_up = false;
};

// A loaded model. Its memory is counted: the caller's handle, each request, detection stream
// and voice addition hold a share, and the last one to let go frees it.
struct speech_model {
  std::shared_ptr<const speech::FileInfo> info;
  ggml_backend_t backend = nullptr;
  // The CPU's threads, kept for the model's life: ggml would otherwise start and join a pool
  // for every graph.
  ggml_threadpool* threadpool = nullptr;
  std::unique_ptr<speech::Engine> engine;
  std::string device_name;
  int32_t threads = 0;
  std::mutex run_lock;
  mutable std::mutex voice_lock;
  std::vector<speech::VoiceInfo> added_voices;
  std::atomic<int64_t> shares{1};

  ~speech_model();
};

namespace speech {

void retain(speech_model* model) noexcept;
// Puts the model's CPU workers to sleep until its next graph: called as each call that computes
// ends, so that a loaded model waiting for work spins no processor.
void rest_threads(speech_model& model) noexcept;
// Rests the model's threads as the scope ends, however it ends.
struct RestThreadsAfter {
  speech_model& model;
  ~RestThreadsAfter() { rest_threads(model); }
};
void release(speech_model* model) noexcept;

// A share of a model, for as long as the holder lives.
class ModelShare {
 public:
  ModelShare() = default;
  explicit ModelShare(speech_model* model) : model_(model) { retain(model_); }
  ModelShare(const ModelShare&) = delete;
  ModelShare& operator=(const ModelShare&) = delete;
  ~ModelShare() { release(model_); }
  speech_model* get() const noexcept { return model_; }
  speech_model* operator->() const noexcept { return model_; }

 private:
  speech_model* model_ = nullptr;
};

bool has_voice(const speech_model& model, const std::string& name);
std::vector<VoiceInfo> added_voices(const speech_model& model);

}  // namespace speech

struct speech_model_info {
  std::shared_ptr<const speech::FileInfo> info;
  std::vector<speech::VoiceInfo> voices;
  std::optional<std::string> device;
  int32_t threads = 0;
  std::string json;
};

namespace speech {
speech_model_info* make_model_info(std::shared_ptr<const FileInfo> info, const std::vector<VoiceInfo>& added,
                                   std::optional<std::string> device, int32_t threads);
}

struct speech_result {
  int32_t kind = 0;
  int32_t stop = 0;
  int64_t seed = -1;
  std::string text;
  std::vector<speech::TimedText> segments;
  std::vector<speech::TimedText> tokens;
  std::vector<std::string> languages;
};

struct speech_request {
  explicit speech_request(speech_model* m) : model(m) {}
  speech::ModelShare model;
  std::string text;
  bool has_text = false;
  // The audio as it was given: floats, or 16-bit PCM held at its size until the run.
  std::vector<float> audio;
  std::vector<int16_t> pcm16;
  int32_t sample_rate = 0;
  bool has_audio() const { return !audio.empty() || !pcm16.empty(); }
  std::map<int32_t, speech::OptionValue> options;
  speech_progress_callback progress = nullptr;
  void* progress_user = nullptr;
  std::atomic<bool> cancel{false};
  bool has_run = false;
  std::unique_ptr<speech_result> result;
};

struct speech_voice_params {
  speech::VoiceParams params;
};

struct speech_detection {
  speech_detection(speech_model* m, int32_t from, int32_t to) : model(m), converter(from, to, speech::resampler_high) {}
  speech::ModelShare model;
  speech::StreamResampler converter;
  std::unique_ptr<speech::DetectionStream> stream;
  bool ended = false;
  bool failed = false;
  std::vector<float> buffer;
};

namespace speech {
// Values of the request's options for a run: the caller's, the defaults, a drawn seed.
OptionValues resolve_options(const speech_request& request);
std::string task_hint(int32_t task);
}  // namespace speech

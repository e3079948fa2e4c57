// One loaded DRAMA-3 model speaking a text: chunk by chunk, each chunk's prompt of the voice's
// turns, a short history and its text; main tokens from the text model, the frame's other codes
// from the audio decoder, and samples from the codec in windows of 4, 8, 16, 32, 64, then 128
// frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/model_file.h"
#include "speech/tts/codec_lane.h"
#include "speech/tts/drama3/drama3_audio_decoder.h"
#include "speech/tts/drama3/drama3_codec.h"
#include "speech/tts/drama3/drama3_prompt.h"
#include "speech/tts/drama3/drama3_sampling.h"
#include "speech/tts/drama3/drama3_text_model.h"

namespace speech {

struct Drama3Request {
  std::string text;
  float temperature = 1.0f;
  int32_t top_k = 1;
  float top_p = 1.0f;
  uint64_t seed = 0;
  // Most frames any one chunk may speak.
  int64_t max_frames = 0;
  // Asked before every frame; may be empty.
  std::function<bool()> cancelled;
};

using Drama3Audio = std::function<bool(const float* samples, size_t count)>;

struct Drama3ChunkResult {
  // Codebook-major: code k of frame t at k * frames + t.
  std::vector<int32_t> codes;
  int64_t frames = 0;
  bool ended = false;
  bool stopped = false;
};

// The chunks a synthesis has spoken that later prompts may hear: the first for the whole
// synthesis, and at most `limit` recent ones after it.
class Drama3History {
 public:
  explicit Drama3History(uint64_t limit) : limit_(limit) {}
  void add(Drama3Turn turn);
  // Richest first: the first turn with all recent ones, then dropping the oldest recent turns one
  // at a time, then none at all.
  std::vector<std::vector<Drama3Turn>> candidates() const;

 private:
  uint64_t limit_;
  std::optional<Drama3Turn> first_;
  std::deque<Drama3Turn> recent_;
};

// Where a synthesis spends its time, summed while a pointer is set (for benchmarks).
struct Drama3Timings {
  std::chrono::duration<double> text_model{0};
  std::chrono::duration<double> head{0};
  std::chrono::duration<double> audio_decoder{0};
  std::chrono::duration<double> codec{0};
  int64_t frames = 0;
  int64_t decoded_frames = 0;
};

class Drama3Model {
 public:
  // The experts backend computes the experts placed on the CPU, or is null.
  Drama3Model(const std::shared_ptr<const ModelFile>& file, ggml_backend_t backend, ggml_backend_t experts_backend);
  Drama3Model(const Drama3Model&) = delete;
  Drama3Model& operator=(const Drama3Model&) = delete;

  // 0: every chunk ended; 1: a chunk reached max_frames; 2: stopped.
  int synthesize(const Drama3Request& request, const std::vector<Drama3Turn>& voice, const Drama3Audio& audio);

  // Makes the parts hold the first `prefix` rows, rewinding when they are those kept last;
  // returns the hidden state of row prefix - 1.
  std::vector<float> prefill_voice(const std::vector<int32_t>& prompt, int64_t prefix);
  Drama3ChunkResult speak_chunk(const std::vector<int32_t>& prompt, int64_t prefix, const Drama3Request& request,
                                const Drama3Sampler& sampler, std::mt19937_64& generator, const Drama3Audio& audio);

  // With `threads` of 2 or more on a CPU backend whose graphs run on that count, each chunk's
  // windows may be decoded on a thread of their own, on a share of the threads, while the text
  // model and the audio decoder draw the next frames on the rest; the samples and the order of
  // the audio function's calls stay those of decoding in turn, and each chunk's first window is
  // always decoded in turn on all the threads. `codec_threads` (1 to threads - 1) fixes the
  // codec's share; 0 lets the model's measurements choose between in turn and the shares
  // (OverlapChoice). 0 or 1 `threads` decodes in turn.
  void overlap_codec(int threads, int codec_threads = 0);
  bool overlaps_codec() const noexcept { return overlap_.on(); }
  OverlapChoice& overlap_choice() noexcept { return overlap_.choice(); }
  void forget_overlap_timings() { overlap_.forget(); }
  void rest_threads() noexcept { overlap_.rest(); }

  const ModelFile& file() const noexcept { return *file_; }
  const Drama3Prompt& prompt() const noexcept { return prompt_; }
  Drama3Codec& codec() noexcept { return codec_; }
  Drama3TextModel& text_model() noexcept { return text_model_; }
  int64_t rows() const noexcept { return rows_; }
  // How many voice prefixes were computed rather than rewound to.
  int64_t prefills() const noexcept { return prefills_; }
  void set_timings(Drama3Timings* timings) noexcept { timings_ = timings; }

 private:
  std::shared_ptr<const ModelFile> file_;
  ggml_backend_t backend_;
  Drama3Prompt prompt_;
  Drama3TextModel text_model_;
  Drama3AudioDecoder audio_decoder_;
  Drama3Codec codec_;
  uint64_t chunk_bytes_ = 0;
  uint64_t chunk_speakers_ = 0;
  uint64_t recent_turns_ = 0;
  uint32_t eos_token_id_ = 0;
  int64_t rows_ = 0;
  std::vector<int32_t> kept_prefix_rows_;
  std::vector<float> kept_prefix_state_;
  int64_t prefills_ = 0;
  Drama3Timings* timings_ = nullptr;
  CodecOverlap overlap_;
};

}  // namespace speech

// One loaded FastConformer recognizer and its engine adapter: features, encoding and decoding,
// with an optional CPU copy of the decoding networks for a model whose encoder runs elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech/asr/fastconformer/fastconformer_encoder.h"
#include "speech/asr/fastconformer/fastconformer_frontend.h"
#include "speech/asr/fastconformer/fastconformer_tokens.h"
#include "speech/asr/fastconformer/fastconformer_transducer.h"
#include "speech/core/engine.h"

namespace speech {

using DecoderFactory = std::unique_ptr<fastconformer::Decoder> (*)(const ModelFile&, const PredictionNetwork&,
                                                                    const JointNetwork&);
struct DecodingEntry {
  const char* kind;
  const char* name;
  DecoderFactory factory;
};
const std::vector<DecodingEntry>& decoding_table();

std::string decoder_kind(const ModelFile& file);
std::vector<std::string> decoding_choices(const ModelFile& file);
std::unique_ptr<fastconformer::Decoder> make_decoder(const ModelFile& file, const PredictionNetwork& prediction,
                                                      const JointNetwork& joint, const std::string& name);
bool transducer_weights_quantized(const ModelFile& file);
bool decodes_on_cpu_only(const std::string& name);

class Transducer {
 public:
  Transducer(const ModelFile& file, const std::vector<std::string>& names);
  const PredictionNetwork& prediction() const noexcept { return prediction_; }
  const JointNetwork& joint() const noexcept { return joint_; }
  const fastconformer::Decoder& decoder(const std::string& name) const;

 private:
  PredictionNetwork prediction_;
  JointNetwork joint_;
  const std::vector<std::string>& names_;
  std::vector<std::unique_ptr<fastconformer::Decoder>> decoders_;
};

struct CpuDecoding;
struct SoloCpu;

class FastConformerModel {
 public:
  FastConformerModel(const std::string& path, ggml_backend_t backend);
  ~FastConformerModel();

  const FastConformerFrontend& frontend() const noexcept { return frontend_; }
  const FastConformerEncoder& encoder() const noexcept { return encoder_; }
  FastConformerEncoder& encoder() noexcept { return encoder_; }
  const FastConformerTokenizer& tokenizer() const noexcept { return tokenizer_; }
  const ModelFile& file() const noexcept { return *file_; }
  const std::vector<std::string>& decoding_names() const noexcept { return names_; }
  const std::vector<std::string>& separators() const noexcept { return separators_; }
  const std::vector<std::string>& breaks() const noexcept { return breaks_; }
  bool has_cpu_decoding() const noexcept { return static_cast<bool>(cpu_); }
  // The networks `decode` runs on the device's backend, for a caller that decodes elsewhere.
  const Transducer& transducer() const noexcept { return transducer_; }
  // The file the CPU decoding copy holds; null until it is made.
  const ModelFile* cpu_decoding_file() const noexcept;
  // For tests on a machine without another device: decode as though the model were elsewhere,
  // so that decoding on the CPU goes through the copy.
  void decode_as_if_on_a_device() noexcept { on_cpu_ = false; }

  std::vector<float> compute_features(std::span<const float> samples) const { return frontend_.compute_features(samples); }
  int64_t samples_to_frames(int64_t samples) const noexcept { return frontend_.samples_to_frames(samples); }
  // J floats per encoder frame, frame after frame.
  std::vector<float> encode_span(std::span<const float> features, int64_t frames);
  // On the CPU a model decodes on one thread of its own (the caller's), whatever the encoder's
  // threads: the decoding's graphs are many, small and one after another. TDT greedy decoding
  // of a model on the CPU shares each step's products among as many threads as the encoder's
  // governed pool runs on (or the count given here for a backend not governed): the same tokens.
  void set_decoding_threads(int threads) noexcept { decoding_threads_ = threads < 1 ? 1 : threads; }
  int decoding_threads() const;
  fastconformer::Decoding decode(std::span<const float> frames, const std::string& name, int on_device,
                                 const fastconformer::Progress& progress);
  double frame_time(int64_t frame) const;
  std::vector<Segment> make_segments(const fastconformer::Decoding& decoding) const;

 private:
  ggml_backend_t backend_;
  bool on_cpu_;
  int decoding_threads_ = 1;
  std::shared_ptr<ModelFile> file_;
  FastConformerFrontend frontend_;
  FastConformerEncoder encoder_;
  std::vector<std::string> names_;
  Transducer transducer_;
  std::unique_ptr<CpuDecoding> cpu_;
  std::unique_ptr<SoloCpu> solo_;
  FastConformerTokenizer tokenizer_;
  std::vector<std::string> separators_;
  std::vector<std::string> breaks_;
  GraphAllocator allocator_;
};

class FastConformerEngine final : public Engine {
 public:
  FastConformerEngine(const std::string& path, ggml_backend_t backend);
  ~FastConformerEngine() override;
  Transcription transcribe(const std::vector<float>& audio, const OptionValues& options, Run& run) override;
  void warm_up() override;
  bool uses_cpu_threads() const override { return true; }
  FastConformerModel& model() noexcept { return model_; }

 private:
  FastConformerModel model_;
};

bool decode_cpu_default(const ModelFile& file);
FamilyDescription describe_fastconformer(const std::shared_ptr<const ModelFile>& file);
std::unique_ptr<Engine> create_fastconformer(const std::string& path, ggml_backend_t backend, int threads);
FamilyRow fastconformer_family_row();
// Puts the family into the table's fastconformer row for the rest of the process.
void install_fastconformer_family();

}  // namespace speech

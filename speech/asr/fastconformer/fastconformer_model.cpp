/*
 * Loads a FastConformer model and runs it from audio to text. The engine passes samples through
 * the front end, then encode_span, whose output is already projected for the joint, then decode,
 * and turns the tokens into text, times and segments. Encoding stays on the model's backend, while
 * decoding may run there, on a one-thread CPU backend, on shared CPU threads, or on a CPU copy of
 * the decoding networks made at first use. The decoding table links the file's decoder kind to the
 * names offered as options, and the family row at the end makes all this available to the engine.
 */
#include "speech/asr/fastconformer/fastconformer_model.h"

#include <stdexcept>

#include "ggml-cpu.h"
#include "speech/asr/fastconformer/fastconformer_file.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/options.h"
#include "speech/core/thread_governor.h"

namespace speech {
namespace {

// Gives each decoder's constructor the one plain function signature that DecodingEntry stores.
template <typename T>
std::unique_ptr<fastconformer::Decoder> make(const ModelFile& file, const PredictionNetwork& prediction,
                                             const JointNetwork& joint) {
  return std::make_unique<T>(file, prediction, joint);
}

}  // namespace

// The order matters: the first entry of a kind is its default, so an RNN-T model decodes with
// "beam" unless told otherwise. "greedy" stands under both kinds, which is why lookups compare the
// kind as well as the name.
const std::vector<DecodingEntry>& decoding_table() {
  static const std::vector<DecodingEntry> table = {
      {"tdt", "greedy", make<fastconformer::TdtDecoder>},
      {"rnnt", "beam", make<fastconformer::AlsdDecoder>},
      {"rnnt", "greedy", make<fastconformer::RnntGreedyDecoder>},
  };
  return table;
}

std::string decoder_kind(const ModelFile& file) {
  return file.get_choice("fastconformer.decoder.kind", {"tdt", "rnnt"});
}

std::vector<std::string> decoding_choices(const ModelFile& file) {
  const std::string kind = decoder_kind(file);
  std::vector<std::string> names;
  for (const DecodingEntry& entry : decoding_table()) {
    if (kind == entry.kind) names.emplace_back(entry.name);
  }
  return names;
}

// An unmatched name is a caller's mistake, hence logic_error: names are expected to come from
// decoding_choices for the same file.
std::unique_ptr<fastconformer::Decoder> make_decoder(const ModelFile& file, const PredictionNetwork& prediction,
                                                      const JointNetwork& joint, const std::string& name) {
  const std::string kind = decoder_kind(file);
  for (const DecodingEntry& entry : decoding_table()) {
    if (kind == entry.kind && name == entry.name) return entry.factory(file, prediction, joint);
  }
  throw std::logic_error("a FastConformer model with a " + kind + " decoder has no decoding named " + name);
}

// True only when every weight matrix listed here is quantized; a single plain one gives false.
// With two prediction layers that is six names: two of the joint and two per layer.
bool transducer_weights_quantized(const ModelFile& file) {
  std::vector<std::string> names = {"joint.pred.weight", "joint.out.weight"};
  const uint32_t layers = file.get_u32("fastconformer.decoder.prediction_layers");
  for (uint32_t r = 0; r < layers; ++r) {
    names.push_back("pred.lstm." + std::to_string(r) + ".ih.weight");
    names.push_back("pred.lstm." + std::to_string(r) + ".hh.weight");
  }
  for (const std::string& name : names) {
    if (!ggml_is_quantized(file.tensor_type(name))) return false;
  }
  return true;
}

// Chooses the tensors for the CPU copy by prefix, since rfind with position 0 can match only at
// the start. "pred.lstm.0.ih.weight" and "joint.out.weight" match; "sub.out.weight" does not, as
// the encoder stays on the model's backend.
bool decodes_on_cpu_only(const std::string& name) {
  return name.rfind("pred.", 0) == 0 || name.rfind("joint.pred.", 0) == 0 || name.rfind("joint.out.", 0) == 0;
}

// names_ is a reference, so the caller's list must outlive this object and stay unchanged:
// decoders_[i] is the decoder for names_[i]. The networks are declared before the decoders, so
// they exist when the decoders are built and are destroyed after them.
Transducer::Transducer(const ModelFile& file, const std::vector<std::string>& names)
    : prediction_(file), joint_(file), names_(names) {
  for (const std::string& name : names) decoders_.push_back(make_decoder(file, prediction_, joint_, name));
}

const fastconformer::Decoder& Transducer::decoder(const std::string& name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return *decoders_[i];
  }
  throw std::logic_error("a FastConformer model has no decoding named " + name);
}

struct ThreadpoolDeleter {
  void operator()(ggml_threadpool* pool) const noexcept { ggml_threadpool_free(pool); }
};
struct BackendDeleter {
  void operator()(ggml_backend* backend) const noexcept { ggml_backend_free(backend); }
};

// A CPU backend whose pool is one thread, the caller's own. The decoding's graphs are small (a
// prediction step with its joint, or a joint alone after a blank) and run one after another,
// each waiting on the last one's result: on a pool of several, every node of every such graph
// would wake and wait for all the workers, for a few microseconds of work each.
struct SoloCpu {
  std::unique_ptr<ggml_threadpool, ThreadpoolDeleter> pool;
  std::unique_ptr<ggml_backend, BackendDeleter> backend;

  // Setting the pool on the backend does not hand over ownership, so this struct frees both. If
  // the pool cannot be made, the throw still releases the backend, which is already a complete
  // member.
  SoloCpu() : backend(start_device(choose_device("cpu"), 1)) {
    ggml_threadpool_params params = ggml_threadpool_params_default(1);
    pool.reset(ggml_threadpool_new(&params));
    if (!pool) throw Error(ErrorCode::out_of_memory, "cannot start the CPU's thread for the decoding");
    ggml_backend_cpu_set_threadpool(backend.get(), pool.get());
  }
  // The backend goes before its pool.
  ~SoloCpu() { backend.reset(); }
  SoloCpu(const SoloCpu&) = delete;
  SoloCpu& operator=(const SoloCpu&) = delete;
};

// Released in reverse: transducer, file, then the CPU.
struct CpuDecoding {
  // Declared first because members are built in this order: the file is loaded into this backend,
  // and the transducer is then built from that file.
  SoloCpu cpu;
  std::shared_ptr<ModelFile> file;
  std::unique_ptr<Transducer> transducer;

  CpuDecoding(const ModelFile& source, const std::vector<std::string>& names)
      : file(ModelFile::load_from(source, cpu.backend.get(), decodes_on_cpu_only)),
        transducer(std::make_unique<Transducer>(*file, names)) {}
  ~CpuDecoding() {
    transducer.reset();
    file.reset();
  }
  CpuDecoding(const CpuDecoding&) = delete;
  CpuDecoding& operator=(const CpuDecoding&) = delete;
};

// The encoder's thread count is set on its backend by the caller; the decoding runs on one, but
// for TDT greedy on the CPU, which shares its steps among the encoder's count (`decode`).
FastConformerModel::FastConformerModel(const std::string& path, ggml_backend_t backend)
    : backend_(backend),
      on_cpu_(ggml_backend_dev_type(ggml_backend_get_device(backend)) == GGML_BACKEND_DEVICE_TYPE_CPU),
      file_(ModelFile::load(path, backend, fastconformer_file_layout())),
      frontend_(*file_),
      encoder_(*file_, backend),
      names_(decoding_choices(*file_)),
      transducer_(*file_, names_),
      tokenizer_(*file_),
      separators_(file_->get_string_array("fastconformer.segment.separators")),
      breaks_(file_->get_string_array("fastconformer.segment.breaks")),
      allocator_(make_graph_allocator(backend)) {
  // The weights of a model on the CPU are the solo backend's to read as they are.
  if (on_cpu_) solo_ = std::make_unique<SoloCpu>();
}

// Defined here, where CpuDecoding and SoloCpu are complete; the header only declares them, and
// unique_ptr needs the full type to delete one.
FastConformerModel::~FastConformerModel() = default;

// Runs the encoder and the joint's encoder projection in one graph, so the result is what decode
// takes as frames. The projection comes from transducer_ even when the CPU copy will decode. The
// values are read out before the graph goes out of scope.
std::vector<float> FastConformerModel::encode_span(std::span<const float> features, int64_t frames) {
  Graph graph(encoder_graph_nodes);
  ggml_tensor* e = encoder_.build(graph, features, frames);
  ggml_tensor* z = transducer_.joint().project_encoder(graph, e);
  graph.output(z);
  graph.compute(backend_, allocator_.get());
  return tensor_floats(z);
}

// Picks the networks and the backend. A model on the CPU uses its own networks on the solo backend
// whatever on_device says. A model elsewhere uses its device when on_device is 1, and the CPU copy
// for any other value.
fastconformer::Decoding FastConformerModel::decode(std::span<const float> frames, const std::string& name,
                                                   int on_device, const fastconformer::Progress& progress) {
  const Transducer* transducer = &transducer_;
  ggml_backend_t backend = on_cpu_ ? solo_->backend.get() : backend_;
  if (on_device != 1 && !on_cpu_) {
    // The copy is made by the first call that needs it and kept for later ones, so that call also
    // pays for loading the weights.
    if (!cpu_) cpu_ = std::make_unique<CpuDecoding>(*file_, names_);
    transducer = cpu_->transducer.get();
    backend = cpu_->cpu.backend.get();
  }
  fastconformer::Decoding decoding;
  const fastconformer::Decoder& decoder = transducer->decoder(name);
  const auto* tdt = dynamic_cast<const fastconformer::TdtDecoder*>(&decoder);
  const int threads = on_cpu_ ? decoding_threads() : 1;
  // Only TDT greedy can share its steps, and the cast gives null for the other decoders. On this
  // path the backend chosen above is not used.
  if (tdt != nullptr && threads > 1) {
    tdt->decode_on_threads(decoding, frames, threads, progress);
  } else {
    decoder.decode(decoding, frames, backend, progress);
  }
  return decoding;
}

// The count the governor last gave the encoder: beside other programs' work it falls, to one
// thread when they leave no processor free, where sharing a step would wait on busy processors.
int FastConformerModel::decoding_threads() const {
  // A governed count of 4 gives 4; a count of 0 or less falls back to the one from
  // set_decoding_threads, which is 1 unless set.
  const int governed = governed_threads(backend_);
  return governed > 0 ? governed : decoding_threads_;
}

const ModelFile* FastConformerModel::cpu_decoding_file() const noexcept { return cpu_ ? cpu_->file.get() : nullptr; }

double FastConformerModel::frame_time(int64_t frame) const {
  // The qualifier is needed, because the member of the same name hides the namespace's function.
  return speech::frame_time(frontend_.hop(), frontend_.sample_rate(), encoder_.factor(), frame);
}

std::vector<Segment> FastConformerModel::make_segments(const fastconformer::Decoding& decoding) const {
  return cut_segments(token_pieces(tokenizer_, decoding), word_starts(tokenizer_, decoding),
                      token_timestamps(decoding, tokenizer_), separators_, breaks_);
}

FastConformerEngine::FastConformerEngine(const std::string& path, ggml_backend_t backend) : model_(path, backend) {}

FastConformerEngine::~FastConformerEngine() = default;

// Progress is split in thirds: features end at 1/3, encoding at 2/3, and a decoding fraction f is
// reported as (f + 2) / 3, so 0.5 becomes about 0.83. When a progress call between the stages
// returns false, the result is an empty transcription.
Transcription FastConformerEngine::transcribe(const std::vector<float>& audio, const OptionValues& options, Run& run) {
  const std::vector<float> features = model_.compute_features(audio);
  if (!run.progress(1.0 / 3.0)) return {};
  const int64_t frames = model_.samples_to_frames(static_cast<int64_t>(audio.size()));
  const std::vector<float> encoded = model_.encode_span(features, frames);
  if (!run.progress(2.0 / 3.0)) return {};
  // The decoding option is described only for models with at least two decodings, so it may be
  // absent; the first name, the same default as in the description, then applies.
  const std::string name = options.has(option_decoding) ? std::get<std::string>(options.value(option_decoding))
                                                        : model_.decoding_names().front();
  const bool on_cpu = std::get<bool>(options.value(option_decode_on_cpu));
  const fastconformer::Decoding decoding = model_.decode(
      encoded, name, on_cpu ? 0 : 1, [&run](double f) { return run.progress((f + 2.0) / 3.0); });
  // decode returns a Decoding even when its progress callback asked it to stop, so the run is
  // asked again before anything is made of the tokens.
  if (run.cancelled()) return {};
  Transcription out;
  out.text = detokenize(model_.tokenizer(), decoding);
  if (std::get<bool>(options.value(option_timestamps))) {
    const std::vector<std::string> pieces = token_pieces(model_.tokenizer(), decoding);
    const std::vector<TokenSpan> spans = token_timestamps(decoding, model_.tokenizer());
    // One index reads both lists, so token_pieces and token_timestamps must give entries for the
    // same tokens in the same order.
    for (size_t i = 0; i < pieces.size(); ++i) {
      out.tokens.push_back({model_.frame_time(spans[i].start), model_.frame_time(spans[i].end), pieces[i]});
    }
    for (const Segment& segment : model_.make_segments(decoding)) {
      out.segments.push_back({model_.frame_time(segment.start_frame), model_.frame_time(segment.end_frame), segment.text});
    }
  }
  run.progress(1.0);
  return out;
}

// Sends one second of silence through the whole path, with as many zero samples as the sample
// rate.
void FastConformerEngine::warm_up() {
  const std::vector<float> silence(static_cast<size_t>(model_.frontend().sample_rate()), 0.0f);
  const std::vector<float> features = model_.compute_features(silence);
  const std::vector<float> encoded =
      model_.encode_span(features, model_.samples_to_frames(static_cast<int64_t>(silence.size())));
  model_.decode(encoded, model_.decoding_names().front(), 1, {});
  // For a model on another device this also builds the CPU copy, so the first request that decodes
  // there by default does not wait for it.
  if (decode_cpu_default(model_.file())) model_.decode(encoded, model_.decoding_names().front(), 0, {});
}

// Quantized decoding weights make the CPU the default place to decode; describe_fastconformer and
// warm_up both ask here, so they agree.
bool decode_cpu_default(const ModelFile& file) { return transducer_weights_quantized(file); }

FamilyDescription describe_fastconformer(const std::shared_ptr<const ModelFile>& file) {
  FamilyDescription description;
  OptionDescription language;
  language.id = option_language;
  language.default_value = std::string("auto");
  OptionDescription timestamps;
  timestamps.id = option_timestamps;
  timestamps.steers = true;
  timestamps.default_value = false;
  description.options = {language, timestamps};
  const std::vector<std::string> choices = decoding_choices(*file);
  // A TDT model has just "greedy", so no choice is offered. An RNN-T model offers "beam" and
  // "greedy", with "beam" as the default.
  if (choices.size() >= 2) {
    OptionDescription decoding;
    decoding.id = option_decoding;
    decoding.steers = true;
    decoding.default_value = choices.front();
    decoding.choices = choices;
    description.options.push_back(decoding);
  }
  OptionDescription cpu;
  cpu.id = option_decode_on_cpu;
  cpu.steers = true;
  cpu.default_value = decode_cpu_default(*file);
  description.options.push_back(cpu);
  return description;
}

// The encoder's threads are its backend's; the decoding follows the governed count.
std::unique_ptr<Engine> create_fastconformer(const std::string& path, ggml_backend_t backend, int /*threads*/) {
  return std::make_unique<FastConformerEngine>(path, backend);
}

FamilyRow fastconformer_family_row() {
  FamilyRow row;
  row.task = task_recognition;
  row.layout = fastconformer_file_layout();
  row.describe = describe_fastconformer;
  // Names the options of the whole family, so "decoding" is listed although a TDT model's own
  // description leaves it out.
  row.option_names = {"language", "timestamps", "decoding", "decode_on_cpu"};
  row.create = create_fastconformer;
  return row;
}

// Further calls change nothing, since a local static is initialised once even when several threads
// arrive together.
void install_fastconformer_family() {
  // Made once and never freed, so the row stays in the table for the rest of the process.
  static FamilyReplacement* const installed = new FamilyReplacement("fastconformer", fastconformer_family_row());
  (void)installed;
}

}  // namespace speech

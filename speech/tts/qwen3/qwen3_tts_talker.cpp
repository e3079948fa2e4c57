/*
 * Runs two decoders over one model file. The first takes prompt rows and then one summed row per
 * frame; its hidden state, joined with the embedding of the frame's first code, starts the second,
 * which gives the frame's other codes. That second decoder goes either a step at a time, through
 * predictor_start and predictor_next, or as one graph through predict_in_graph, where Frame
 * supplies the inputs, heads and picks. Both routes read the hidden state left by the latest
 * prefill or step, so it must belong to the current frame. prefill comes before step, and
 * predictor_start before predictor_next, because the later call continues the sequence the earlier
 * one began.
 */
#include "speech/tts/qwen3/qwen3_tts_talker.h"

#include <cstring>
#include <span>
#include <stdexcept>

#include "ggml-cpu.h"
#include "speech/core/error.h"

namespace speech {
namespace {

const std::string q = "qwen3-tts.";

AllocatorPtr new_graph_allocator(ggml_backend_t backend) {
  AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  if (!allocator) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator");
  return allocator;
}

}  // namespace

// A talker step's input row: the sum of the frame's code embeddings and the text row, summed
// on the host (sixteen rows) so that the kept step graph has one input and no nodes for it.
class Talker::StepInput final : public StepRow {
 public:
  explicit StepInput(Talker& talker) : talker_(talker) {
    // Table i embeds the code of group i: group 0 uses the talker's own table and group i the
    // predictor's table i - 1, so with sixteen groups the last is cp.codec_embd.14.
    tables_.push_back(talker.file_.tensor("talker.codec_embd"));
    for (int32_t i = 1; i < talker.groups_; ++i) tables_.push_back(talker.file_.tensor("cp.codec_embd." + std::to_string(i - 1)));
  }

  ggml_tensor* build(Graph& graph) override {
    sum();
    input_ = graph.input_f32(row_, talker_.hidden());
    return input_;
  }

  // Refills the input tensor that build made, so a kept graph can run again with the next frame's
  // row.
  void refresh(Graph& graph) override {
    sum();
    graph.set_input_f32(input_, row_);
  }

  void set(const std::vector<int32_t>& codes, const std::vector<float>& text) {
    if (codes.size() != tables_.size() || static_cast<int32_t>(text.size()) != talker_.hidden()) {
      throw std::logic_error("a talker step takes one code per group and one row of the talker's width");
    }
    // Only pointers are kept: both vectors must live until the step has been fed, which
    // Talker::step does within one call.
    codes_ = &codes;
    text_ = &text;
  }

 private:
  // In the order the graph would add them: the code rows one after another, then the text row.
  void sum() {
    const auto h = static_cast<size_t>(talker_.hidden());
    row_.resize(h);
    one_.resize(h);
    for (size_t i = 0; i < tables_.size(); ++i) {
      const ggml_tensor* table = tables_[i];
      bytes_.resize(table->nb[1]);
      // nb[1] is a row's stride in bytes, so the code times nb[1] is the row's offset. The read
      // goes through the backend because the table may lie outside host memory.
      ggml_backend_tensor_get(table, bytes_.data(), static_cast<size_t>((*codes_)[i]) * table->nb[1], table->nb[1]);
      // The first row overwrites the previous step's sum; later ones are decoded into a second
      // buffer and added.
      float* into = i == 0 ? row_.data() : one_.data();
      if (table->type == GGML_TYPE_F32) {
        std::memcpy(into, bytes_.data(), h * sizeof(float));
      } else {
        ggml_get_type_traits(table->type)->to_float(bytes_.data(), into, static_cast<int64_t>(h));
      }
      if (i > 0) {
        for (size_t j = 0; j < h; ++j) row_[j] += one_[j];
      }
    }
    for (size_t j = 0; j < h; ++j) row_[j] += (*text_)[j];
  }

  Talker& talker_;
  std::vector<const ggml_tensor*> tables_;
  const std::vector<int32_t>* codes_ = nullptr;
  const std::vector<float>* text_ = nullptr;
  std::vector<float> row_;
  std::vector<float> one_;
  std::vector<uint8_t> bytes_;
  ggml_tensor* input_ = nullptr;
};

// Describes one frame's chain of picks. set comes first; first_input then starts a new graph with
// its own picker, while refresh only replaces the inputs of a graph already built.
class Talker::Frame final : public Qwen3Chain {
 public:
  explicit Frame(Talker& talker) : talker_(talker) {}

  int32_t steps() override { return talker_.groups_ - 1; }
  int64_t first_rows() override { return 2; }

  ggml_tensor* first_input(Graph& graph) override {
    picker_ = std::make_unique<GraphPicker>(graph, settings_, talker_.predictor_vocabulary_, steps(),
                                            ggml_backend_is_cpu(talker_.backend_));
    picker_->set_draws(graph, *numbers_);
    const std::vector<float>& hidden = talker_.hidden_state();
    hidden_ = graph.input_f32(hidden, talker_.hidden());
    const int32_t code[1] = {code0_};
    code_ = graph.input_i32(code, 1);
    ggml_tensor* row = ggml_get_rows(graph.context(), talker_.file_.tensor("talker.codec_embd"), code_);
    return talker_.project(graph, ggml_concat(graph.context(), hidden_, row, 1));
  }

  ggml_tensor* head(int32_t step) override { return talker_.file_.tensor("cp.head." + std::to_string(step)); }

  ggml_tensor* next_input(Graph& graph, int32_t step, ggml_tensor* logits) override {
    ggml_tensor* pick = picker_->pick(graph, step, logits);
    // The last pick has no follower: with sixteen groups there are fifteen steps, and step 14
    // returns null.
    if (step + 1 == steps()) return nullptr;
    ggml_tensor* row =
        ggml_get_rows(graph.context(), talker_.file_.tensor("cp.codec_embd." + std::to_string(step)), pick);
    return talker_.project(graph, row);
  }

  // The pick, the embedding row and the projection.
  int32_t next_input_nodes() const override { return GraphPicker::pick_nodes + 16; }

  bool refresh(ChainGraph& graph) override {
    // The settings shape the pick nodes, so a graph built for others cannot be reused. The hidden
    // state, first code and random numbers are mere inputs and can be refilled.
    if (!picker_ || !(picker_->settings() == settings_)) return false;
    graph.graph->set_input_f32(hidden_, talker_.hidden_state());
    const int32_t code[1] = {code0_};
    graph.graph->set_input_i32(code_, code);
    picker_->set_draws(*graph.graph, *numbers_);
    return true;
  }

  void set(int32_t code0, const SamplingSettings& settings, const std::vector<double>& numbers) {
    code0_ = code0;
    settings_ = settings;
    numbers_ = &numbers;
  }
  // Valid only once first_input has made the picker.
  const GraphPicker& picker() const { return *picker_; }

 private:
  Talker& talker_;
  int32_t code0_ = 0;
  SamplingSettings settings_;
  const std::vector<double>* numbers_ = nullptr;
  std::unique_ptr<GraphPicker> picker_;
  ggml_tensor* hidden_ = nullptr;
  ggml_tensor* code_ = nullptr;
};

// Members initialise in declaration order: groups_ is read before predictor_ uses it, and both
// decoders exist before their widths are compared. A frame feeds the predictor two rows and then
// one for each of steps 1 to groups_ - 2, which groups_ + 1 positions hold.
Talker::Talker(const ModelFile& file, ggml_backend_t backend)
    : backend_(backend),
      file_(file),
      groups_(static_cast<int32_t>(file.get_u32(q + "talker.num_code_groups"))),
      talker_vocabulary_(static_cast<int32_t>(file.get_u32(q + "talker.vocab_size"))),
      predictor_vocabulary_(static_cast<int32_t>(file.get_u32(q + "code_predictor.vocab_size"))),
      talker_(file, backend, "talker", read_decoder_config(file, q + "talker"),
              file.get_u32(q + "talker.max_position_embeddings"), GGML_TYPE_F16, DecoderOutput::hidden_state, 512),
      predictor_(file, backend, "cp", read_decoder_config(file, q + "code_predictor"), groups_ + 1, GGML_TYPE_F32,
                 DecoderOutput::logits, 512),
      needs_projection_(talker_.config().hidden_size != predictor_.config().hidden_size),
      allocator_(new_graph_allocator(backend)) {}

// Defined here because unique_ptr needs the complete Frame and StepInput to delete them. They go
// before the decoders, which are destroyed after this body.
Talker::~Talker() {
  allocator_.reset();
  frame_.reset();
  step_input_.reset();
}

// Looks up one row per id. Text rows also pass through two linear layers with a SiLU between them,
// to reach the talker's width; code rows are returned as stored. No ids give an empty vector
// without a graph.
std::vector<float> Talker::embed(const std::vector<int32_t>& ids, bool text) {
  if (ids.empty()) return {};
  Graph graph(32);
  ggml_context* ctx = graph.context();
  ggml_tensor* x = ggml_get_rows(ctx, file_.tensor(text ? "talker.text_embd" : "talker.codec_embd"),
                                 graph.input_i32(ids, static_cast<int64_t>(ids.size())));
  if (text) {
    x = ggml_add(ctx, graph.mul_mat(file_.tensor("talker.text_proj.fc1.weight"), x),
                 file_.tensor("talker.text_proj.fc1.bias"));
    x = ggml_silu(ctx, x);
    x = ggml_add(ctx, graph.mul_mat(file_.tensor("talker.text_proj.fc2.weight"), x),
                 file_.tensor("talker.text_proj.fc2.bias"));
  }
  graph.output(x);
  graph.compute(backend_, allocator_.get());
  return tensor_floats(x);
}

std::vector<float> Talker::text_embeddings(const std::vector<int32_t>& ids) { return embed(ids, true); }
std::vector<float> Talker::codec_embeddings(const std::vector<int32_t>& ids) { return embed(ids, false); }

// rows holds count rows of the talker's width, one after another, and feed asks for them in pieces
// starting at row first. positions covers the whole sequence, so it must include the steps that
// follow the prompt.
void Talker::prefill(const std::vector<float>& rows, int64_t count, int64_t positions) {
  const int64_t h = hidden();
  talker_.start_sequence(positions, count);
  talker_.feed(
      count,
      [&](Graph& graph, int64_t first, int64_t wanted) {
        return graph.input_f32(std::span<const float>(rows.data() + first * h, static_cast<size_t>(wanted * h)), h,
                               wanted);
      },
      file_.tensor("talker.codec_head"));
}

void Talker::step(const std::vector<int32_t>& codes, const std::vector<float>& row) {
  if (!step_input_) step_input_ = std::make_unique<StepInput>(*this);
  step_input_->set(codes, row);
  talker_.feed_step(*step_input_, file_.tensor("talker.codec_head"));
}

ggml_tensor* Talker::project(Graph& graph, ggml_tensor* x) const {
  if (!needs_projection_) return x;
  return ggml_add(graph.context(), graph.mul_mat(file_.tensor("cp.in_proj.weight"), x), file_.tensor("cp.in_proj.bias"));
}

// code is the one picked just before this step. Step 0 feeds the hidden state and the first code's
// row together; step 2, say, embeds its code with cp.codec_embd.1 and reads its logits from
// cp.head.2.
const std::vector<float>& Talker::predictor_step(int32_t code, int32_t step) {
  const int32_t id[1] = {code};
  if (step == 0) {
    predictor_.feed(
        2,
        [&](Graph& graph, int64_t, int64_t) {
          ggml_tensor* h = graph.input_f32(hidden_state(), hidden());
          ggml_tensor* row = ggml_get_rows(graph.context(), file_.tensor("talker.codec_embd"), graph.input_i32(id, 1));
          return project(graph, ggml_concat(graph.context(), h, row, 1));
        },
        file_.tensor("cp.head.0"));
  } else {
    predictor_.feed(
        1,
        [&](Graph& graph, int64_t, int64_t) {
          ggml_tensor* row = ggml_get_rows(graph.context(), file_.tensor("cp.codec_embd." + std::to_string(step - 1)),
                                           graph.input_i32(id, 1));
          return project(graph, row);
        },
        file_.tensor("cp.head." + std::to_string(step)));
  }
  return predictor_.logits();
}

const std::vector<float>& Talker::predictor_start(int32_t code0) {
  predictor_.start_sequence(groups_ + 1, 2);
  return predictor_step(code0, 0);
}

const std::vector<float>& Talker::predictor_next(int32_t step, int32_t code) { return predictor_step(code, step); }

// False means nothing was written to out and the caller has to go step by step. On success out
// receives groups_ - 1 codes. collect may throw a failed pick's error, before out is touched.
bool Talker::predict_in_graph(int32_t code0, const SamplingSettings& settings, const std::vector<double>& numbers,
                              int32_t* out) {
  // Picks travel through the graph as floats, exact only up to 2^24.
  if (!graph_pickable(settings) || predictor_vocabulary_ > (1 << 24)) return false;
  if (!frame_) frame_ = std::make_unique<Frame>(*this);
  frame_->set(code0, settings, numbers);
  if (!predictor_.run_frames(*frame_)) return false;
  const std::vector<int32_t> codes = frame_->picker().collect();
  for (size_t i = 0; i < codes.size(); ++i) out[i] = codes[i];
  return true;
}

}  // namespace speech

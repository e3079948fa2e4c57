/*
 * Tests the transformer decoder on toy models whose random weights are written to a temporary
 * directory at run time. A fixture writes the model file and raw copies of its tensors, then loads
 * the file on the CPU backend. A PyTorch script reads the raw copies and leaves the expected
 * logits and hidden states in the same directory, so the model has to be written before the script
 * runs. Other tests need no PyTorch: they compare decoders with one another across attention
 * methods, thread counts, joined matrices and kept graphs. The rest check cache sizes, attention
 * masks, refusal messages and the list of tensor specs.
 */
#include "speech/core/transformer_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

using fixtures::BackendFree;
using fixtures::GgufWriter;
using fixtures::TempDir;
using fixtures::read_floats;

// Also the width of one row of logits, so row r of a flat logits array starts at r * 48.
constexpr int kVocabulary = 48;
// The layout carries this text as its advice, and the refusals of a bad model file are expected to
// end with it.
const std::string kAdvice =
    "convert it again with reference/toy-qwen3/convert, or download it again from its Hugging Face repository";

// One static object, because tensor specs hold a pointer to their storage; the spec list test
// compares that address.
const Storage& weight_storage() {
  static const Storage storage = storage_release_map({{GGML_TYPE_F32, "0.7.0"}, {GGML_TYPE_F16, "0.7.0"}});
  return storage;
}

// Small sizes that keep the widths apart: queries are 4 * 16 = 64 wide, keys and values 2 * 16 =
// 32, and the feed-forward layer 96. Two query heads share each key and value head, so grouped
// attention is exercised too.
DecoderConfig toy_config(int layers) {
  DecoderConfig c;
  c.hidden_size = 64;
  c.intermediate_size = 96;
  c.num_hidden_layers = layers;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.head_dim = 16;
  c.rms_norm_eps = 1e-6f;
  c.rope_theta = 10000.0f;
  return c;
}

// Describes the toy file to the loader. The architecture and the layout number are the ones
// config_writer puts into the file.
Layout toy_layout() {
  Layout layout;
  layout.architecture = "toy-qwen3";
  layout.number = 1;
  layout.advice = kAdvice;
  layout.specs = [](const ModelFile& file) {
    std::vector<TensorSpec> specs;
    // The sizes come from the file's own keys, so the same layout serves the models of one, two
    // and three layers.
    add_decoder_specs(specs, "text", read_decoder_config(file, "toy.text"), weight_storage());
    // Static for the same reason as weight_storage: the specs returned from here keep its address
    // after the lambda has ended.
    static const Storage f32 = storage_releases_f32();
    specs.push_back({"embed", {64, kVocabulary, 1, 1}, &f32});
    specs.push_back({"head", {64, kVocabulary, 1, 1}, &f32});
    return specs;
  };
  return layout;
}

// Writes the keys without any tensor, so that a caller can add the full weights or just a few
// small tensors. The sizes are taken as given, which lets a test write a configuration that the
// reader must refuse.
GgufWriter config_writer(const DecoderConfig& c) {
  GgufWriter w;
  w.set("general.architecture", "toy-qwen3").set("speech.layout", uint32_t{1}).set("speech.requires", "0.8.0");
  w.set("toy.text.hidden_size", uint32_t(c.hidden_size))
      .set("toy.text.intermediate_size", uint32_t(c.intermediate_size))
      .set("toy.text.num_hidden_layers", uint32_t(c.num_hidden_layers))
      .set("toy.text.num_attention_heads", uint32_t(c.num_attention_heads))
      .set("toy.text.num_key_value_heads", uint32_t(c.num_key_value_heads))
      .set("toy.text.head_dim", uint32_t(c.head_dim))
      .set("toy.text.rms_norm_eps", c.rms_norm_eps)
      .set("toy.text.rope_theta", c.rope_theta);
  return w;
}

// A decoder file with random weights; each tensor is also written raw for the reference.
std::string write_model(const TempDir& dir, const DecoderConfig& c, unsigned seed) {
  GgufWriter w = config_writer(c);
  std::vector<TensorSpec> specs;
  add_decoder_specs(specs, "text", c, weight_storage());
  static const Storage f32 = storage_releases_f32();
  specs.push_back({"embed", {c.hidden_size, kVocabulary, 1, 1}, &f32});
  specs.push_back({"head", {c.hidden_size, kVocabulary, 1, 1}, &f32});
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const TensorSpec& spec : specs) {
    // A second dimension of 1 marks a norm's scale vector. Those values are drawn around 1 with a
    // spread of 0.1, so a norm stays close to plain normalization. Matrices are drawn around 0
    // with a spread of 1 / sqrt(row length), 0.125 for a row of 64, which keeps a product's output
    // at about the scale of its input.
    const bool vector = spec.shape[1] == 1;
    const float spread = vector ? 0.1f : 1.0f / std::sqrt(static_cast<float>(spec.shape[0]));
    std::vector<float> values(static_cast<size_t>(spec.shape[0] * spec.shape[1]));
    for (float& v : values) v = (vector ? 1.0f : 0.0f) + spread * normal(random);
    w.add_f32(spec.name, {spec.shape[0], spec.shape[1]}, values);
    // The raw copy is named after the tensor, as the script looks it up. The stream is a
    // temporary, so the file is closed at the end of this statement, before Python reads it.
    std::ofstream(dir.file(spec.name + ".f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  }
  return w.write_to(dir.path(), "toy.gguf");
}

// An independent Qwen3 decoder in PyTorch, in double precision, over the same weights: the
// logits and the final normed hidden state of every position of the token sequence.
void run_torch_reference(const TempDir& dir, const DecoderConfig& c, const std::vector<int32_t>& tokens) {
  {
    // The inner block closes the token file, and so flushes it, before the script is started.
    std::ofstream out(dir.file("tokens.txt"));
    for (int32_t t : tokens) out << t << "\n";
  }
  // The first dimension of a tensor spec is the row length, so the script reshapes a matrix to
  // (rows, row length) and multiplies by its transpose. The logits hold one row of 48 values per
  // token and the hidden states one row of 64, both written as 32-bit floats.
  std::ofstream(dir.file("reference.py")) << R"(import sys, numpy as np, torch
d = sys.argv[1]
H, I, layers, heads, kv_heads, D, eps, theta = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8]), float(sys.argv[9])
def W(name, *shape):
    return torch.from_numpy(np.fromfile(d + '/' + name + '.f32', dtype='<f4').reshape(shape).astype(np.float64))
def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w
tokens = torch.tensor([int(t) for t in open(d + '/tokens.txt').read().split()])
T = len(tokens)
embed = W('embed', -1, H)
x = embed[tokens]
pos = torch.arange(T, dtype=torch.float64)
inv = theta ** (-torch.arange(0, D, 2, dtype=torch.float64) / D)
ang = pos[:, None] * inv[None, :]
cos, sin = torch.cat([ang.cos(), ang.cos()], -1), torch.cat([ang.sin(), ang.sin()], -1)
def rope(t):
    half = t.shape[-1] // 2
    rotated = torch.cat([-t[..., half:], t[..., :half]], -1)
    return t * cos[:, None, :] + rotated * sin[:, None, :]
causal = torch.full((T, T), float('-inf'), dtype=torch.float64).triu(1)
for l in range(layers):
    p = 'text.blk.%d.' % l
    xn = rms(x, W(p + 'attn_norm', H))
    q = (xn @ W(p + 'attn_q', -1, H).T).view(T, heads, D)
    k = (xn @ W(p + 'attn_k', -1, H).T).view(T, kv_heads, D)
    v = (xn @ W(p + 'attn_v', -1, H).T).view(T, kv_heads, D)
    q, k = rope(rms(q, W(p + 'attn_q_norm', D))), rope(rms(k, W(p + 'attn_k_norm', D)))
    group = heads // kv_heads
    k, v = k.repeat_interleave(group, dim=1), v.repeat_interleave(group, dim=1)
    scores = torch.einsum('thd,shd->hts', q, k) / D ** 0.5 + causal
    att = torch.einsum('hts,shd->thd', scores.softmax(-1), v).reshape(T, heads * D)
    x = x + att @ W(p + 'attn_o', -1, heads * D).T
    xn = rms(x, W(p + 'ffn_norm', H))
    gate = xn @ W(p + 'ffn_gate', -1, H).T
    up = xn @ W(p + 'ffn_up', -1, H).T
    x = x + (torch.nn.functional.silu(gate) * up) @ W(p + 'ffn_down', -1, I).T
h = rms(x, W('text.norm', H))
logits = h @ W('head', -1, H).T
logits.numpy().astype('<f4').tofile(d + '/logits.f32')
h.numpy().astype('<f4').tofile(d + '/hidden.f32')
)";
  char eps[32];
  // Nine significant digits carry a 32-bit float through text unchanged: 1e-6f is printed as
  // 9.99999997e-07. std::to_string keeps six decimals and would round a small epsilon.
  std::snprintf(eps, sizeof eps, "%.9g", static_cast<double>(c.rms_norm_eps));
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + dir.file("reference.py") + "' '" +
                              dir.path().string() + "' " + std::to_string(c.hidden_size) + " " +
                              std::to_string(c.intermediate_size) + " " + std::to_string(c.num_hidden_layers) + " " +
                              std::to_string(c.num_attention_heads) + " " + std::to_string(c.num_key_value_heads) +
                              " " + std::to_string(c.head_dim) + " " + eps + " " +
                              std::to_string(static_cast<double>(c.rope_theta));
  // A fatal assertion returns from this helper only, and the calling test goes on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Compares one row with row `row` of a flat array of rows: row 9 at width 48 starts at value 432.
// It stops at the first value out of tolerance, so a wrong row gives one message rather than one
// for each value.
void expect_row(const std::vector<float>& got, const std::vector<float>& all, size_t row, size_t width,
                float tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), width) << what;
  for (size_t i = 0; i < width; ++i) {
    ASSERT_NEAR(got[i], all[row * width + i], tolerance) << what << ", row " << row << ", value " << i;
  }
}

// Holds a model file and the backend it is loaded on. The members are destroyed in reverse order,
// so the loaded file goes before its backend and the directory goes last. Tests declare the
// fixture before their decoders, which use its file and backend and so are destroyed first.
class DecoderFixture {
 public:
  explicit DecoderFixture(int layers, unsigned seed = 7) : config_(toy_config(layers)) {
    backend_.reset(start_device(choose_device("cpu"), 2));
    path_ = write_model(dir_, config_, seed);
    file_ = ModelFile::load(path_, backend_.get(), toy_layout());
  }

  // With the default of 8 rows in a graph, even short prompts can be split: 10 rows run as 8 and
  // 2.
  std::unique_ptr<TransformerDecoder> decoder(AttentionMethod method, ggml_type cache, DecoderOutput output,
                                              int64_t rows_per_graph = 8, int64_t positions = 2048) {
    return std::make_unique<TransformerDecoder>(*file_, backend_.get(), "text", config_, positions, cache, output,
                                                rows_per_graph, method);
  }
  // Gives a feed the embedding rows of tokens[from] onwards. The decoder asks for them in pieces,
  // with `first` counted from the start of the feed: for embed(tokens, 14), a piece with first = 8
  // and rows = 8 takes tokens 22 to 29. The tokens are captured by reference, so the vector must
  // outlive the feed.
  TransformerDecoder::EmbedFunction embed(const std::vector<int32_t>& tokens, size_t from) {
    return [this, &tokens, from](Graph& graph, int64_t first, int64_t rows) {
      const std::vector<int32_t> ids(tokens.begin() + static_cast<std::ptrdiff_t>(from + first),
                                     tokens.begin() + static_cast<std::ptrdiff_t>(from + first + rows));
      return ggml_get_rows(graph.context(), table(), graph.input_i32(ids, rows));
    };
  }
  ggml_tensor* table() const { return file_->tensor("embed"); }
  ggml_tensor* head() const { return file_->tensor("head"); }

  TempDir dir_;
  DecoderConfig config_;
  std::unique_ptr<ggml_backend, BackendFree> backend_;
  std::string path_;
  std::shared_ptr<ModelFile> file_;
};

// The C++ standard fixes the output of mt19937, and no distribution is put on top, so a seed gives
// the same tokens with any standard library.
std::vector<int32_t> random_tokens(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> tokens(n);
  for (int32_t& t : tokens) t = static_cast<int32_t>(random() % kVocabulary);
  return tokens;
}

// The tolerance goes with the cache type: half-precision keys and values are rounded as they are
// stored, so those cases are allowed 2e-2 where full precision is held to 2e-4.
struct MethodCase {
  AttentionMethod method;
  ggml_type cache;
  float tolerance;
};

class DecoderAgainstTorch : public ::testing::TestWithParam<MethodCase> {};

// Every way of running rows (chunked feeds, single tokens, a whole verification pass, a
// rewind) over a cache that grows mid-sequence gives the reference's logits.
TEST_P(DecoderAgainstTorch, FullDecoderMatchesTheReference) {
  if (!fixtures::python_has("torch")) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap to check the decoder";
  const MethodCase& mc = GetParam();
  DecoderFixture f(3);
  // Asked of the backend for this configuration and cache type, so an unsupported pair is skipped
  // instead of failing.
  if (mc.method == AttentionMethod::flash_attention && !supports_flash_attention(f.backend_.get(), f.config_, mc.cache)) {
    GTEST_SKIP() << "the CPU backend has no flash attention for this cache type";
  }
  // 517 tokens are what the steps below use up: 10 in the prompt, 4 single tokens, 500 in the long
  // feed and 3 in the verification pass.
  const std::vector<int32_t> tokens = random_tokens(517, 11);
  run_torch_reference(f.dir_, f.config_, tokens);
  const std::vector<float> want = read_floats(f.dir_.file("logits.f32"));
  ASSERT_EQ(want.size(), tokens.size() * kVocabulary);

  auto d = f.decoder(mc.method, mc.cache, DecoderOutput::logits);
  // The sequence is announced as 600 positions, but the cache starts at 512. The long feed
  // therefore has to grow it while it already holds rows.
  d->start_sequence(600, 10);
  EXPECT_EQ(d->cache_positions(), 512);
  d->feed(10, f.embed(tokens, 0), f.head());
  EXPECT_EQ(d->graphs_run(), 2);  // 8 + 2 rows
  // After a feed, the logits are those of its last row: 10 rows from position 0 end at row 9.
  expect_row(d->logits(), want, 9, kVocabulary, mc.tolerance, "prompt");
  for (size_t i = 10; i < 14; ++i) {
    d->feed_token(tokens[i], f.table(), f.head());
    expect_row(d->logits(), want, i, kVocabulary, mc.tolerance, "token");
  }
  // Starts at position 14 and ends at 514, which is past the 512 cached positions. The expected
  // size of 640 is 600 rounded up to a multiple of 64. Rows cached before the growth must survive
  // it, or row 513 would differ from the reference.
  d->feed(500, f.embed(tokens, 14), f.head());
  EXPECT_EQ(d->cache_positions(), 640);  // grown to the sequence's 600 positions mid-feed
  expect_row(d->logits(), want, 513, kVocabulary, mc.tolerance, "long feed");
  std::vector<float> verified;
  // Runs positions 514 to 516 in one call and gets logits for all three rows, where a feed gives
  // those of its last row.
  const std::vector<int32_t> picks =
      d->run_tokens({tokens[514], tokens[515], tokens[516]}, f.table(), f.head(), &verified);
  ASSERT_EQ(verified.size(), 3u * kVocabulary);
  for (size_t r = 0; r < 3; ++r) {
    const std::vector<float> row(verified.begin() + static_cast<std::ptrdiff_t>(r * kVocabulary),
                                 verified.begin() + static_cast<std::ptrdiff_t>((r + 1) * kVocabulary));
    expect_row(row, want, 514 + r, kVocabulary, mc.tolerance, "run_tokens");
    const auto best = std::max_element(want.begin() + static_cast<std::ptrdiff_t>((514 + r) * kVocabulary),
                                       want.begin() + static_cast<std::ptrdiff_t>((515 + r) * kVocabulary));
    // `best` is an index into the whole reference array, so the start of its row is taken off to
    // get a token: row 514 starts at 514 * 48 = 24672.
    EXPECT_EQ(picks[r], static_cast<int32_t>(best - want.begin()) - static_cast<int32_t>((514 + r) * kVocabulary));
  }
  EXPECT_EQ(d->position(), 517);
  // Keeps positions 0 to 514 and drops the last two. Feeding token 515 again must give the same
  // row as before, which shows that the dropped rows are no longer attended to.
  d->rewind(515);
  d->feed_token(tokens[515], f.table(), f.head());
  expect_row(d->logits(), want, 515, kVocabulary, mc.tolerance, "after rewind");
}

INSTANTIATE_TEST_SUITE_P(Methods, DecoderAgainstTorch,
                         ::testing::Values(MethodCase{AttentionMethod::two_matrix_products, GGML_TYPE_F32, 2e-4f},
                                           MethodCase{AttentionMethod::two_matrix_products, GGML_TYPE_F16, 2e-2f},
                                           MethodCase{AttentionMethod::flash_attention, GGML_TYPE_F16, 2e-2f},
                                           MethodCase{AttentionMethod::flash_attention, GGML_TYPE_F32, 2e-4f}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) {
                           // Gives names such as Flashf16 and TwoProductsf32. GoogleTest requires
                           // these suffixes to be unique and made of letters, digits and
                           // underscores.
                           return std::string(info.param.method == AttentionMethod::flash_attention ? "Flash"
                                                                                                     : "TwoProducts") +
                                  ggml_type_name(info.param.cache);
                         });

// One layer with the hidden state read out, and the pick on the device.
TEST(Decoder, LayerHiddenStateAndPickMatchTheReference) {
  if (!fixtures::python_has("torch")) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap to check the decoder";
  DecoderFixture f(1, 3);
  const std::vector<int32_t> tokens = random_tokens(70, 5);
  run_torch_reference(f.dir_, f.config_, tokens);
  const std::vector<float> hidden = read_floats(f.dir_.file("hidden.f32"));
  const std::vector<float> logits = read_floats(f.dir_.file("logits.f32"));
  for (AttentionMethod method : {AttentionMethod::two_matrix_products, AttentionMethod::flash_attention}) {
    // A decoder that reads the hidden state also gives logits when a head is passed; both are
    // checked below for the same step.
    auto h = f.decoder(method, GGML_TYPE_F16, DecoderOutput::hidden_state);
    h->start_sequence(70, 5);
    h->feed(5, f.embed(tokens, 0), f.head());
    expect_row(h->hidden_state(), hidden, 4, 64, 2e-2f, "hidden");
    for (size_t i = 5; i < 70; ++i) h->feed_token(tokens[i], f.table(), f.head());  // crosses a 64 boundary
    expect_row(h->hidden_state(), hidden, 69, 64, 2e-2f, "hidden after steps");
    expect_row(h->logits(), logits, 69, kVocabulary, 2e-2f, "logits after steps");

    auto p = f.decoder(method, GGML_TYPE_F32, DecoderOutput::picks);
    p->start_sequence(70, 69);
    // No head is passed for the first 69 rows: they are there to fill the cache, and the one
    // result needed comes from the last token.
    p->feed(69, f.embed(tokens, 0), nullptr);
    p->feed_token(tokens[69], f.table(), f.head());
    // Row 69 of the reference covers values 3312 to 3359, and the pick must be the place of its
    // largest value within the row.
    const auto best = std::max_element(logits.begin() + 69 * kVocabulary, logits.begin() + 70 * kVocabulary);
    EXPECT_EQ(p->pick(), static_cast<int32_t>(best - (logits.begin() + 69 * kVocabulary)));
    // A decoder made for picks brings back the chosen token and no logits.
    EXPECT_TRUE(p->logits().empty());
  }
}

// Both decoders are fed the same given tokens, not their own choices, so a small difference cannot
// send them down different sequences. The 140 positions cross the multiples of 64 at 64 and 128,
// where the padded length of flash attention changes.
TEST(Decoder, BothAttentionMethodsAgreeStepByStep) {
  DecoderFixture f(2);
  const std::vector<int32_t> tokens = random_tokens(140, 9);
  auto a = f.decoder(AttentionMethod::two_matrix_products, GGML_TYPE_F16, DecoderOutput::logits);
  auto b = f.decoder(AttentionMethod::flash_attention, GGML_TYPE_F16, DecoderOutput::logits);
  for (auto* d : {a.get(), b.get()}) {
    d->start_sequence(140, 3);
    d->feed(3, f.embed(tokens, 0), f.head());
  }
  for (size_t i = 3; i < tokens.size(); ++i) {
    a->feed_token(tokens[i], f.table(), f.head());
    b->feed_token(tokens[i], f.table(), f.head());
    // The logits of `a` serve as a reference of a single row, hence row 0.
    expect_row(b->logits(), a->logits(), 0, kVocabulary, 2e-2f, "step " + std::to_string(i));
  }
}

// A single row's attention is split among the threads by whole heads: the logits of every step
// are the same bits on one thread, on fewer threads than heads and on more.
TEST(Decoder, SingleRowsGiveTheSameLogitsOnAnyThreadCount) {
  DecoderFixture f(2);
  const std::vector<int32_t> tokens = random_tokens(80, 13);
  for (ggml_type cache : {GGML_TYPE_F16, GGML_TYPE_F32}) {
    std::vector<std::vector<float>> runs;
    // The toy model has 4 heads: 3 threads have to share them unevenly, and 8 threads outnumber
    // them.
    for (int threads : {1, 3, 8}) {
      ggml_backend_cpu_set_n_threads(f.backend_.get(), threads);
      auto d = f.decoder(AttentionMethod::two_matrix_products, cache, DecoderOutput::logits);
      d->start_sequence(80, 2);
      d->feed(2, f.embed(tokens, 0), f.head());
      // Collects the prompt's last row and the 78 steps after it, 79 rows of 48 values, so that
      // one comparison covers the whole run.
      std::vector<float> all = d->logits();
      for (size_t i = 2; i < tokens.size(); ++i) {
        d->feed_token(tokens[i], f.table(), f.head());
        all.insert(all.end(), d->logits().begin(), d->logits().end());
      }
      runs.push_back(all);
    }
    // The thread count belongs to the backend, not to the decoder, so the last value of the loop
    // would otherwise stay in force.
    ggml_backend_cpu_set_n_threads(f.backend_.get(), 2);
    // Compared with no tolerance: a sum taken in another order on more threads could already fail
    // here.
    EXPECT_EQ(runs[0], runs[1]) << ggml_type_name(cache);
    EXPECT_EQ(runs[0], runs[2]) << ggml_type_name(cache);
  }
}

// Each layer's queries, keys and values, and its gate and up, joined into one product each: the
// same bits of logits as the matrices apart, over a prefill of several rows and single steps,
// under either attention method.
TEST(Decoder, JoinedMatricesGiveTheSameLogits) {
  DecoderFixture f(2);
  Layout layout = toy_layout();
  // Names the tensors to be joined when the file is loaded. Everything else in the layout stays
  // the same, and so does the file, so the two loads differ in the joining alone.
  layout.joined = [](const ModelFile& file) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    add_decoder_groups(groups, "text", read_decoder_config(file, "toy.text").num_hidden_layers);
    return groups;
  };
  const std::shared_ptr<ModelFile> joined = ModelFile::load(f.path_, f.backend_.get(), layout);
  // Without these checks the test could pass with nothing joined, as it would compare two equal
  // models. Layer 1 is the last of the two layers.
  ASSERT_TRUE(joined->is_loaded("text.blk.1.attn_qkv"));
  ASSERT_TRUE(joined->is_loaded("text.blk.1.ffn_gate_up"));
  const std::vector<int32_t> tokens = random_tokens(40, 17);
  for (AttentionMethod method : {AttentionMethod::two_matrix_products, AttentionMethod::flash_attention}) {
    if (method == AttentionMethod::flash_attention && !supports_flash_attention(f.backend_.get(), f.config_, GGML_TYPE_F16)) continue;
    std::vector<std::vector<float>> runs;
    for (const ModelFile* file : {f.file_.get(), joined.get()}) {
      // Built directly because the fixture's decoder() is tied to the fixture's own file. The
      // embedding table and the head are likewise taken from the file under test.
      TransformerDecoder d(*file, f.backend_.get(), "text", f.config_, 2048, GGML_TYPE_F16, DecoderOutput::logits, 8, method);
      d.start_sequence(40, 5);
      d.feed(
          5,
          [&](Graph& graph, int64_t first, int64_t rows) {
            const std::vector<int32_t> ids(tokens.begin() + first, tokens.begin() + first + rows);
            return ggml_get_rows(graph.context(), file->tensor("embed"), graph.input_i32(ids, rows));
          },
          file->tensor("head"));
      std::vector<float> all = d.logits();
      for (size_t i = 5; i < tokens.size(); ++i) {
        d.feed_token(tokens[i], file->tensor("embed"), file->tensor("head"));
        all.insert(all.end(), d.logits().begin(), d.logits().end());
      }
      runs.push_back(all);
    }
    EXPECT_EQ(runs[0], runs[1]) << (method == AttentionMethod::flash_attention ? "flash attention" : "two products");
  }
}

// A step row of a token's embedding plus a row of its own; counts the graphs it was built into.
class TokenPlusRow : public StepRow {
 public:
  TokenPlusRow(ggml_tensor* table, int64_t width) : table_(table), extra_(static_cast<size_t>(width)) {}
  // Creates the inputs with their current values and remembers their tensors, so that refresh can
  // write new values into the same graph. A rebuild replaces the remembered tensors with those of
  // the new graph.
  ggml_tensor* build(Graph& graph) override {
    ++builds;
    const int32_t one[1] = {token_};
    token_input_ = graph.input_i32(one, 1);
    extra_input_ = graph.input_f32(extra_, static_cast<int64_t>(extra_.size()));
    return ggml_add(graph.context(), ggml_get_rows(graph.context(), table_, token_input_), extra_input_);
  }
  // Called for a graph that is kept: it changes the values of the two inputs and adds no nodes.
  void refresh(Graph& graph) override {
    const int32_t one[1] = {token_};
    graph.set_input_i32(token_input_, one);
    graph.set_input_f32(extra_input_, extra_);
  }
  // Must be called before the step is fed, as build and refresh read what is stored here. The
  // added row changes with the step, so an input left over from the step before would show in the
  // logits: at step 3, value 1 is 0.01 * ((7 + 9) % 11) = 0.05.
  void set(int32_t token, size_t step) {
    token_ = token;
    for (size_t i = 0; i < extra_.size(); ++i) extra_[i] = 0.01f * static_cast<float>((i * 7 + step * 3) % 11);
  }
  const std::vector<float>& extra() const { return extra_; }
  int builds = 0;

 private:
  ggml_tensor* table_;
  std::vector<float> extra_;
  int32_t token_ = 0;
  ggml_tensor* token_input_ = nullptr;
  ggml_tensor* extra_input_ = nullptr;
};

// Steps through a kept graph give what a graph built for each step gives, across a 64-position
// boundary; the graph is built once per 64 positions.
TEST(Decoder, StepRowsKeepTheirGraph) {
  DecoderFixture f(2);
  const std::vector<int32_t> tokens = random_tokens(70, 13);
  for (AttentionMethod method : {AttentionMethod::two_matrix_products, AttentionMethod::flash_attention}) {
    auto kept = f.decoder(method, GGML_TYPE_F16, DecoderOutput::hidden_state);
    auto built = f.decoder(method, GGML_TYPE_F16, DecoderOutput::hidden_state);
    for (auto* d : {kept.get(), built.get()}) {
      d->start_sequence(70, 3);
      d->feed(3, f.embed(tokens, 0), f.head());
    }
    TokenPlusRow row(f.table(), f.config_.hidden_size);
    // With two matrix products the kept graph sums the padded length's value products in other
    // groups than a graph of the exact length; flash attention reads padded lengths either way.
    const float tolerance = method == AttentionMethod::flash_attention ? 1e-6f : 2e-3f;
    for (size_t i = 3; i < tokens.size(); ++i) {
      row.set(tokens[i], i);
      kept->feed_step(row, f.head());
      // The comparison decoder gets the same sum of embedding and added row through an ordinary
      // one-row feed, with its inputs created anew for each step.
      built->feed(
          1,
          [&](Graph& graph, int64_t, int64_t) {
            const int32_t one[1] = {tokens[i]};
            return ggml_add(graph.context(), ggml_get_rows(graph.context(), f.table(), graph.input_i32(one, 1)),
                            graph.input_f32(row.extra(), f.config_.hidden_size));
          },
          f.head());
      const std::string what = "step " + std::to_string(i);
      expect_row(kept->logits(), built->logits(), 0, kVocabulary, tolerance, what);
      expect_row(kept->hidden_state(), built->hidden_state(), 0, 64, tolerance, what);
    }
    EXPECT_EQ(kept->position(), 70);
    EXPECT_EQ(row.builds, 2);  // positions 3..63 and 64..69
  }
}

// A chain of three dependent steps in one graph: each step's greedy choice feeds the next.
class GreedyChain : public Qwen3Chain {
 public:
  GreedyChain(ggml_tensor* table, ggml_tensor* head, std::vector<int32_t> first)
      : table_(table), head_(head), first_(std::move(first)) {}
  // Three steps take up 5 positions: the 3 first rows, then one row for each of the two later
  // steps. The choice of the last step is not fed back.
  int32_t steps() override { return 3; }
  int64_t first_rows() override { return static_cast<int64_t>(first_.size()); }
  ggml_tensor* first_input(Graph& graph) override {
    return ggml_get_rows(graph.context(), table_, graph.input_i32(first_, first_rows()));
  }
  ggml_tensor* head(int32_t) override { return head_; }
  // The choice is made by an argmax node inside the graph, so the next step depends on it without
  // the logits being read back in between.
  ggml_tensor* next_input(Graph& graph, int32_t, ggml_tensor* logits) override {
    return ggml_get_rows(graph.context(), table_, ggml_argmax(graph.context(), logits));
  }
  // The first rows are the same in both runs of the test, so a kept graph needs no new input
  // values.
  bool refresh(ChainGraph&) override { return true; }

 private:
  ggml_tensor* table_;
  ggml_tensor* head_;
  std::vector<int32_t> first_;
};

TEST(Decoder, ChainOfStepsMatchesGreedySteps) {
  DecoderFixture f(2);
  const std::vector<int32_t> first = {5, 17, 40};
  for (AttentionMethod method : {AttentionMethod::two_matrix_products, AttentionMethod::flash_attention}) {
    auto greedy = f.decoder(method, GGML_TYPE_F32, DecoderOutput::logits);
    greedy->start_sequence(5, 3);
    greedy->feed(3, f.embed(first, 0), f.head());
    // want[0] comes from the prompt's last row. The loop then picks the largest logit on the host
    // and feeds it back twice, which is what the chain does inside its graph.
    std::vector<std::vector<float>> want = {greedy->logits()};
    for (int step = 1; step < 3; ++step) {
      const auto& l = greedy->logits();
      greedy->feed_token(static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin()), f.table(), f.head());
      want.push_back(greedy->logits());
    }
    auto chained = f.decoder(method, GGML_TYPE_F32, DecoderOutput::logits);
    GreedyChain chain(f.table(), f.head(), first);
    for (int run = 0; run < 2; ++run) {  // the second run reuses the graph
      ASSERT_TRUE(chained->run_frames(chain));
      // The position is 5 after the second run too, not 10: a run of the chain starts a sequence
      // afresh.
      EXPECT_EQ(chained->position(), 5);
      const ChainGraph* graph = chained->chain_graph();
      ASSERT_NE(graph, nullptr);
      ASSERT_EQ(graph->logits.size(), 3u);
      for (size_t step = 0; step < 3; ++step) {
        expect_row(tensor_floats(graph->logits[step]), want[step], 0, kVocabulary, 1e-4f, "chain step");
      }
    }
  }
}

TEST(Decoder, CacheSizingFollowsTheSequence) {
  DecoderFixture f(1);
  auto d = f.decoder(AttentionMethod::two_matrix_products, GGML_TYPE_F16, DecoderOutput::logits, 512, 8192);
  const std::vector<int32_t> tokens = random_tokens(900, 1);
  d->start_sequence(100, 10);
  EXPECT_EQ(d->cache_positions(), 128);
  d->feed(100, f.embed(tokens, 0), nullptr);
  EXPECT_EQ(d->cache_positions(), 128);
  // The cache has room for 128 positions, but the sequence was announced as 100 and is full. The
  // announced length is the limit, not the size of the cache.
  EXPECT_THROW(d->feed_token(1, f.table(), f.head()), std::logic_error);
  d->start_sequence(5000, 300);
  // The first allocation lies between the first run and the whole sequence: 768 positions hold the
  // 300 rows without taking memory for all 5000.
  EXPECT_EQ(d->cache_positions(), 768);
  EXPECT_EQ(d->position(), 0);
  d->feed(900, f.embed(tokens, 0), f.head());
  // 900 rows do not fit in 768 positions, and the cache grows to twice that size.
  EXPECT_EQ(d->cache_positions(), 1536);
  // The count runs on across start_sequence, and the refused token adds nothing to it.
  EXPECT_EQ(d->graphs_run(), 1 + 2);  // 100 rows, then 512 + 388
  // A new, shorter sequence after a long one gets a small cache and copies none of the old rows.
  d->start_sequence(100, 10);
  EXPECT_EQ(d->cache_positions(), 128);
  d->feed(100, f.embed(tokens, 0), f.head());
  EXPECT_EQ(d->position(), 100);
}

TEST(Decoder, AttentionInputsFollowTheMethod) {
  DecoderFixture f(1);
  auto two = f.decoder(AttentionMethod::two_matrix_products, GGML_TYPE_F16, DecoderOutput::logits);
  auto flash = f.decoder(AttentionMethod::flash_attention, GGML_TYPE_F16, DecoderOutput::logits);
  Graph graph(64);
  // A single row at position 70 attends to the 70 cached rows and to itself, 71 in all. Nothing
  // has to be hidden from it, so there is no mask.
  const auto single = two->attention_inputs(graph, 70, 1);
  EXPECT_EQ(single.mask, nullptr);
  EXPECT_EQ(single.length, 71);
  // Three rows at once span 70 + 3 = 73 positions. The first of them must not see the two after
  // it, so a mask of 73 by 3 is needed.
  const auto rows = two->attention_inputs(graph, 70, 3);
  ASSERT_NE(rows.mask, nullptr);
  EXPECT_EQ(rows.mask->type, GGML_TYPE_F32);
  EXPECT_EQ(rows.mask->ne[0], 73);
  EXPECT_EQ(rows.mask->ne[1], 3);
  // Flash attention reads a padded length, here 71 rounded up to 128. Even a single row then needs
  // a mask, to hide the 57 places past its own position.
  const auto padded = flash->attention_inputs(graph, 70, 1);
  ASSERT_NE(padded.mask, nullptr);
  EXPECT_EQ(padded.mask->type, GGML_TYPE_F16);
  EXPECT_EQ(padded.length, 128);
  EXPECT_EQ(padded.mask->ne[0], 128);
  EXPECT_EQ(padded.positions->ne[0], 1);
  // Row i of a run at p sees the cached positions up to p + i.
  std::vector<float> mask(128);
  const ggml_fp16_t* half = nullptr;
  // The graph is not run here, so the mask's values are taken from the data the graph holds for
  // its inputs.
  for (const GraphInput& input : graph.inputs()) {
    if (input.tensor == padded.mask) half = reinterpret_cast<const ggml_fp16_t*>(input.data.data());
  }
  ASSERT_NE(half, nullptr);
  ggml_fp16_to_fp32_row(half, mask.data(), 128);
  // The mask is added to the scores before the softmax: 0 leaves a position visible and minus
  // infinity gives it no weight. Position 70 is the row itself, 71 the first hidden place and 127
  // the last of the padding.
  EXPECT_EQ(mask[70], 0.0f);
  EXPECT_TRUE(std::isinf(mask[71]) && mask[71] < 0);
  EXPECT_TRUE(std::isinf(mask[127]));
}

// Returns the message of the std::logic_error that the action throws. With no exception it returns
// "no error", so that a missing refusal shows up in the comparison; an exception of another kind
// passes through and fails the test.
template <typename F>
std::string logic_error_of(F&& action) {
  try {
    action();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Decoder, MisuseIsRefusedWithItsMessage) {
  DecoderFixture f(1);
  auto d = f.decoder(AttentionMethod::two_matrix_products, GGML_TYPE_F16, DecoderOutput::logits, 8, 256);
  // No sequence has been started yet, so there is no position to feed.
  EXPECT_EQ(logic_error_of([&] { d->feed_token(1, f.table(), f.head()); }),
            "a decoder was fed past the positions of its sequence");
  EXPECT_EQ(logic_error_of([&] { d->start_sequence(300, 1); }),
            "a sequence of 300 positions whose first run has 1 rows does not fit a decoder of 256 positions");
  // The first run must have at least one row and no more rows than the sequence: 0 is refused here
  // and 11 of 10 below.
  EXPECT_EQ(logic_error_of([&] { d->start_sequence(10, 0); }),
            "a sequence of 10 positions whose first run has 0 rows does not fit a decoder of 256 positions");
  EXPECT_EQ(logic_error_of([&] { d->start_sequence(10, 11); }),
            "a sequence of 10 positions whose first run has 11 rows does not fit a decoder of 256 positions");
  d->start_sequence(10, 2);
  d->feed_token(3, f.table(), f.head());
  d->feed_token(4, f.table(), f.head());
  // Rewinding to the present position is allowed and changes nothing, while 3 would move forward
  // over rows that were not run.
  d->rewind(2);
  EXPECT_EQ(d->position(), 2);
  EXPECT_EQ(logic_error_of([&] { d->rewind(3); }), "a decoder of 2 positions was rewound to 3");
  EXPECT_EQ(logic_error_of([&] { d->rewind(-1); }), "a decoder of 2 positions was rewound to -1");
  // What can be read is settled by the output kind given at construction, and the message names
  // the decoder by its tensor prefix.
  EXPECT_EQ(logic_error_of([&] { d->pick(); }), "the decoder text reads logits, not picks");
  EXPECT_EQ(logic_error_of([&] { d->hidden_state(); }), "the decoder text reads no hidden state");
  EXPECT_EQ(logic_error_of([&] { f.decoder(AttentionMethod::two_matrix_products, GGML_TYPE_F16, DecoderOutput::logits, 0); }),
            "a decoder runs at least one row in a graph");
}

TEST(DecoderConfig, ReadsKeysAndRefusesBadHeads) {
  TempDir dir;
  DecoderConfig c = toy_config(2);
  Layout keys_only = toy_layout();
  static const Storage f32 = storage_releases_f32();
  // Two tiny tensors stand in for the weights, since reading the configuration needs the keys
  // alone. The rest of the layout stays as it is, so the file is still recognized.
  keys_only.specs = [](const ModelFile&) {
    return std::vector<TensorSpec>{{"pad.0", {4, 1, 1, 1}, &f32}, {"pad.1", {4, 1, 1, 1}, &f32}};
  };
  // Writes to the same path on each call, which is why both refusals below name c.gguf.
  auto open = [&](const DecoderConfig& config) {
    GgufWriter w = config_writer(config);
    w.add_f32("pad.0", {4}, {0, 0, 0, 0}).add_f32("pad.1", {4}, {0, 0, 0, 0});
    return ModelFile::open(w.write_to(dir.path(), "c.gguf"), keys_only);
  };
  const DecoderConfig read = read_decoder_config(*open(c), "toy.text");
  EXPECT_EQ(read.hidden_size, 64);
  EXPECT_EQ(read.num_key_value_heads, 2);
  EXPECT_EQ(read.rope_theta, 10000.0f);
  EXPECT_EQ(read.query_width(), 64);
  EXPECT_EQ(read.key_value_width(), 32);

  // Returns the message of the refusal after checking its code, or "accepted" when the
  // configuration was read without an error.
  auto refusal = [&](const DecoderConfig& config) {
    try {
      read_decoder_config(*open(config), "toy.text");
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::model_file);
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // Breaks two rules at once: 16 heads do not divide into groups for 6, and a head dimension of 15
  // is odd. The expected message names the heads, which fixes the order of the two checks.
  DecoderConfig grouped = c;
  grouped.num_attention_heads = 16;
  grouped.num_key_value_heads = 6;
  grouped.head_dim = 15;
  EXPECT_EQ(refusal(grouped), dir.file("c.gguf") + ": toy.text.num_attention_heads is not a multiple of "
                                                   "toy.text.num_key_value_heads; " + kAdvice);
  // Keeps the valid 4 and 2 heads, so that the odd head dimension is the one thing left to refuse.
  DecoderConfig odd = c;
  odd.head_dim = 15;
  EXPECT_EQ(refusal(odd), dir.file("c.gguf") + ": toy.text.head_dim is odd, where RoPE turns pairs of channels; " + kAdvice);
}

TEST(DecoderConfig, SpecsListEveryLayerInOrder) {
  std::vector<TensorSpec> specs;
  add_decoder_specs(specs, "talker", toy_config(2), weight_storage());
  // Eleven tensors for each of the two layers and the final norm: 2 * 11 + 1 = 23. Layer 1
  // therefore starts at index 11, and the norm is at 22.
  ASSERT_EQ(specs.size(), 23u);
  EXPECT_EQ(specs[0].name, "talker.blk.0.attn_norm");
  EXPECT_EQ(specs[2].name, "talker.blk.0.attn_q");
  // Shapes give the row length, which is the input width, and then the number of rows, which is
  // the output width. Queries go from 64 to 64, keys from 64 to 32, and the feed-forward output
  // from 96 back to 64.
  EXPECT_EQ(specs[2].shape, (Shape{64, 64, 1, 1}));
  EXPECT_EQ(specs[3].shape, (Shape{64, 32, 1, 1}));
  EXPECT_EQ(specs[5].shape, (Shape{64, 64, 1, 1}));
  EXPECT_EQ(specs[10].name, "talker.blk.0.ffn_down");
  EXPECT_EQ(specs[10].shape, (Shape{96, 64, 1, 1}));
  // Addresses are compared, not contents: the weight matrix must point to the storage passed in,
  // while the entry at index 6 has another one.
  EXPECT_EQ(specs[10].storage, &weight_storage());
  EXPECT_NE(specs[6].storage, &weight_storage());
  EXPECT_EQ(specs[11].name, "talker.blk.1.attn_norm");
  EXPECT_EQ(specs[22].name, "talker.norm");
}

}  // namespace
}  // namespace speech

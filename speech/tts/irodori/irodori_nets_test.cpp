/*
 * Checks the text encoder, duration predictor, speaker encoder and diffusion transformer one by
 * one on tiny model files. A fixture is written to a temporary folder and loaded, a graph is built
 * and computed on the CPU, and its outputs are copied out. For the reference tests the same
 * tensors, the inputs and a config.json go into that folder, a Python script evaluates them, and
 * its .out files are read back and compared; the inputs must be written before the script starts.
 * The reference tests skip when PyTorch is absent. The others compare runs with each other or test
 * refusals, bounds and single functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/core/transformer_decoder.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/instruction_sets.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/reference.h"
#include "speech/testing/refusal.h"
#include "speech/tts/irodori/irodori_dit.h"
#include "speech/tts/irodori/irodori_duration.h"
#include "speech/tts/irodori/irodori_file.h"
#include "speech/tts/irodori/irodori_speaker.h"
#include "speech/tts/irodori/irodori_text_encoder.h"

namespace speech {
namespace {

using fixtures::GgufWriter;
using fixtures::TempDir;

using fixtures::IrodoriFixture;

// The widths the tests and the reference read, from the checked file's settings.
struct Tiny {
  // Values come from the settings as the loader read them, not from the fixture, so a test and its
  // reference follow the file itself.
  explicit Tiny(const IrodoriConfig& c)
      : t5gemma2(c.text.backbone == IrodoriBackbone::t5gemma2),
        meanflow(c.flow == IrodoriFlow::meanflow),
        caption(c.caption_condition),
        Z(int(c.latent_dim)), H(int(c.text.hidden)), nh(int(c.text.heads)), nkv(int(c.text.kv_heads)),
        hd(int(c.text.head_dim)), Lt(int(c.text.layers)), Ft(int(c.text.ffn)), V(int(c.vocabulary)),
        T(int(c.text.dim)), Rt(int(c.text.residual)), window(int(c.text.window)),
        window_before(int(c.text.window_before)), window_after(int(c.text.window_after)), eoi(int(c.text.eoi_id)),
        layer_global(c.text.layer_global), rope_scale(c.text.rope_scale_global), qpas(c.text.query_pre_attn_scalar),
        theta_g(c.text.rope_theta_global), theta_l(c.text.rope_theta_local), text_eps(c.text.norm_eps),
        eps(c.norm_eps), theta(c.rope_theta), C(int(c.caption_dim)), Rc(int(c.caption_residual)),
        S(int(c.speaker_dim)), hs(int(c.speaker_heads)), P(int(c.patch_size)), Ls(int(c.speaker_layers)),
        Fs(int(c.speaker_ffn)), D(int(c.duration_dim)), Ld(int(c.duration_layers)), E(int(c.dit_dim)),
        he(int(c.dit_heads)), Tt(int(c.timestep_dim)), Le(int(c.dit_layers)), Fe(int(c.dit_ffn)),
        R(int(c.adapter_rank)) {}
  bool t5gemma2, meanflow, caption;
  // Z is the latent width; H, nh, nkv, hd, Lt and Ft describe the text backbone, and T and Rt are
  // the widths of its head and that head's residual.
  int Z, H, nh, nkv, hd, Lt, Ft, V, T, Rt, window, window_before, window_after, eoi;
  std::vector<int32_t> layer_global;
  float rope_scale, qpas, theta_g, theta_l, text_eps, eps, theta;
  // C and Rc are the caption head's widths. S, hs, Ls and Fs belong to the speaker encoder and P
  // is its patch length in frames; D and Ld belong to the duration predictor; E, he, Le, Fe and Tt
  // to the transformer, with R as its adapter rank.
  int C, Rc, S, hs, P, Ls, Fs, D, Ld, E, he, Tt, Le, Fe, R;
};

// A tiny file of the real format loaded on the CPU, with the settings its check read.
struct Loaded {
  // An empty filter loads the whole file. A filter that returns false for a name leaves that
  // tensor out, which is how a test gets a file with a gap.
  explicit Loaded(const IrodoriFixture& f, const TensorFilter& filter = {})
      : writer(fixtures::irodori_writer(f)), backend(start_device(choose_device("cpu"), 2)) {
    file = ModelFile::load(writer.write_to(dir.path(), "m.gguf"), backend.get(), irodori_tts_layout(), filter);
    m = std::make_unique<Tiny>(read_irodori_config(*file));
    // One allocator serves the graphs of a test in turn. Computing the next graph may reuse the
    // memory of the one before, so outputs have to be copied out with tensor_floats first.
    allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
  }
  // Another file of the same folder, loaded the same way.
  std::shared_ptr<ModelFile> load_other(const GgufWriter& other, const std::string& name) const {
    // The name must differ from m.gguf, or the file this object was loaded from would be
    // overwritten. The result lives on this object's backend and must not outlast it.
    return ModelFile::load(other.write_to(dir.path(), name), backend.get(), irodori_tts_layout());
  }

  // Every tensor as NAME.f32 for the reference.
  void write_tensors() const { fixtures::write_tensors_as_floats(dir, writer); }
  void write_floats(const std::string& name, const std::vector<float>& values) const {
    fixtures::write_floats(dir.file(name), values);
  }
  std::vector<float> read_floats(const std::string& name) const { return fixtures::read_floats(dir.file(name)); }
  // Runs the reference over config.json; false when it failed.
  bool run_reference(const std::string& config) const {
    // The script finds everything in the folder, so the tensors and the config have to be there
    // before it starts; a test's own inputs are written by the test beforehand.
    write_tensors();
    std::ofstream(dir.file("config.json")) << config;
    // The single quotes keep a folder name with spaces one argument for the shell.
    const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                                "/speech/tts/irodori/irodori_nets_reference.py' '" + dir.path().string() + "'";
    return std::system(command.c_str()) == 0;
  }

  // Destruction runs from the last member up: the allocator, the settings and the file go before
  // the backend they were made on, and the folder goes last.
  TempDir dir;
  GgufWriter writer;
  fixtures::BackendHandle backend;
  std::shared_ptr<ModelFile> file;
  std::unique_ptr<Tiny> m;
  AllocatorPtr allocator;
};

bool has_torch() { return fixtures::python_has("torch"); }

// Repeatable for a seed. Another standard library may draw other numbers, which does no harm, as
// the reference reads the very values the network got. Inputs of one test take different seeds, so
// that mixing two of them up would show.
std::vector<float> random_values(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = normal(random);
  return v;
}

// {1, 0, 1} becomes [1,0,1], and an empty list becomes [], which is still valid JSON.
std::string json_ints(const std::vector<int32_t>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(values[i]);
  }
  return s + "]";
}

// The tolerance is absolute near zero and relative for large values: 2e-4 allows 2e-4 around 0 and
// 2e-3 around 9. The first mismatch ends this function but not the calling test, which goes on to
// its next check.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tolerance,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance * (1.0f + std::fabs(want[i]))) << what << " value " << i;
  }
}

// ---- Text and caption encoders, and the duration predictor over their outputs.

struct TextCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  bool t5gemma2;
  std::vector<int32_t> layer_global;
  std::vector<int32_t> ids;
  std::vector<int32_t> caption_ids;  // empty: no instructions
  bool speaker_vector;               // false: duration.null_speaker
  // Not given is -1 rather than 0, since a reach of 0 is itself a case.
  int window = -1;                   // ModernBERT's reach; -1 keeps the fixture's
  int window_after = -1;             // T5Gemma 2's reach forwards; -1 keeps the fixture's
  int kv_heads = -1;                 // T5Gemma 2's key/value heads; -1 keeps the fixture's
};

// Gives the script the file's shapes and constants along with the token ids of the case. The
// duration part repeats the widths of the text, speaker and caption, because the predictor reads
// all three.
std::string text_config(const Tiny& m, const TextCase& c) {
  std::ostringstream s;
  // Nine significant digits bring a float back unchanged from its decimal text, so both sides
  // compute with the same constants.
  s.precision(9);
  s << "{\"text\":{\"backbone\":\"" << (m.t5gemma2 ? "t5gemma2" : "modernbert") << "\",\"H\":" << m.H
    << ",\"nh\":" << m.nh << ",\"nkv\":" << m.nkv << ",\"hd\":" << m.hd << ",\"layers\":" << m.Lt << ",\"V\":" << m.V
    << ",\"F\":" << m.Ft << ",\"window\":" << m.window << ",\"window_before\":" << m.window_before
    << ",\"window_after\":" << m.window_after << ",\"eoi\":" << m.eoi << ",\"theta_g\":" << m.theta_g << ",\"theta_l\":" << m.theta_l
    << ",\"rope_scale\":" << m.rope_scale << ",\"qpas\":" << m.qpas << ",\"layer_global\":" << json_ints(m.layer_global)
    << ",\"text_eps\":" << m.text_eps << ",\"eps\":" << m.eps << ",\"D\":" << m.T << ",\"R\":" << m.Rt << ",\"C\":" << m.C << ",\"Rc\":" << m.Rc
    << ",\"ids\":" << json_ints(c.ids) << ",\"caption_ids\":" << json_ints(c.caption_ids) << "},"
    << "\"duration\":{\"Dt\":" << m.T << ",\"Ds\":" << m.S << ",\"Dc\":" << m.C << ",\"D\":" << m.D
    << ",\"layers\":" << m.Ld << ",\"eps\":" << m.eps << ",\"speaker\":" << (c.speaker_vector ? "true" : "false") << "}}";
  return s.str();
}

// GoogleTest finds this by its argument's type and prints the name in messages instead of the
// object's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class IrodoriTextReference : public ::testing::TestWithParam<TextCase> {};

// Both backbones, local and global layers, both heads and the duration predictor fed in the
// same graph match a double-precision PyTorch transcription over the same weights.
TEST_P(IrodoriTextReference, MatchesTheReference) {
  if (!has_torch()) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap";
  const TextCase& c = GetParam();
  IrodoriFixture f;
  f.backbone = c.t5gemma2 ? "t5gemma2" : "modernbert";
  f.layer_global = c.layer_global;
  f.caption = true;
  f.null_speaker = true;
  if (c.window >= 0) f.text_window = static_cast<uint32_t>(c.window);
  if (c.window_after >= 0) f.window_after = static_cast<uint32_t>(c.window_after);
  if (c.kv_heads >= 0) f.text_kv_heads = static_cast<uint32_t>(c.kv_heads);
  Loaded l(f);
  const Tiny& tiny = *l.m;
  const IrodoriTextEncoder encoder(*l.file);
  const IrodoriDuration duration(*l.file);
  Graph graph(encoder_graph_nodes);
  ggml_tensor* text = encoder.encode(graph, c.ids, false);
  // The encoding is both a result and the predictor's input. Without the mark the allocator could
  // give its memory to a later tensor once the predictor has read it.
  graph.output(text);
  ggml_tensor* caption = nullptr;
  if (!c.caption_ids.empty()) {
    caption = encoder.encode(graph, c.caption_ids, true);
    graph.output(caption);
  }
  // Drawn and written even when the case uses the null speaker; the config's speaker flag tells
  // the script which of the two to take.
  const std::vector<float> speaker_vector = random_values(static_cast<size_t>(tiny.S), 11);
  ggml_tensor* speaker = c.speaker_vector ? graph.input_f32(speaker_vector, tiny.S, 1, 1, 1)
                                          : l.file->tensor("duration.null_speaker");
  // With no instructions the caption is a null pointer, and the predictor works from the text and
  // the speaker alone.
  ggml_tensor* frames = duration.predict(graph.context(), text, speaker, caption);
  graph.output(frames);
  graph.compute(l.backend.get(), l.allocator.get());
  EXPECT_EQ(text->ne[0], tiny.T);
  EXPECT_EQ(text->ne[1], static_cast<int64_t>(c.ids.size()));

  l.write_floats("speaker_vector.f32", speaker_vector);
  ASSERT_TRUE(l.run_reference(text_config(tiny, c)));
  expect_near_all(tensor_floats(text), l.read_floats("text.out"), 2e-4f, "text");
  if (caption != nullptr) expect_near_all(tensor_floats(caption), l.read_floats("caption.out"), 2e-4f, "caption");
  const std::vector<float> predicted = tensor_floats(frames);
  ASSERT_EQ(predicted.size(), 1u);
  EXPECT_GT(predicted[0], 0.0f);
  expect_near_all(predicted, l.read_floats("duration.out"), 2e-4f, "duration");
}

// Trailing fields left out keep their -1. In t5gemma2_eoi the values true, -1, 0 leave the window
// alone and set the forward reach to 0; in the last case -1, -1, 4 changes the key/value heads
// only. Token 4 is the EOI token, present in one T5Gemma 2 case and absent from the others.
INSTANTIATE_TEST_SUITE_P(
    Backbones, IrodoriTextReference,
    ::testing::Values(
        TextCase{"modernbert", false, {1, 0, 1}, {13, 1, 24, 1, 5, 9, 2, 6}, {2, 7, 1}, true, 1},
        TextCase{"modernbert_window_0", false, {0, 1, 0}, {3, 1, 14, 1, 5, 9}, {}, false, 0},
        TextCase{"modernbert_one_token", false, {1, 0, 1}, {12}, {12}, false},
        TextCase{"t5gemma2_eoi", true, {0, 1, 0}, {3, 4, 14, 1, 5, 4, 2}, {8, 4, 2, 2}, true, -1, 0},
        TextCase{"t5gemma2_no_eoi", true, {1, 0, 0}, {3, 1, 14, 1, 5, 9}, {}, false},
        TextCase{"t5gemma2_as_many_kv_heads", true, {0, 1, 1}, {3, 1, 14, 1, 5, 9}, {6}, true, -1, -1, 4}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

// Reads the values of one encoding into a fresh graph.
std::vector<float> encode_values(const Loaded& l, const IrodoriTextEncoder& e, const std::vector<int32_t>& ids,
                                 bool caption) {
  // A fresh graph for each call; the values are copied before returning, so two calls can be
  // compared although they share the allocator.
  Graph graph(encoder_graph_nodes);
  ggml_tensor* out = e.encode(graph, ids, caption);
  graph.output(out);
  graph.compute(l.backend.get(), l.allocator.get());
  return tensor_floats(out);
}

// Without an EOI token the result does not depend on text.embd_eoi; with one, the embedding's
// column is text.embd_eoi (so the outputs change).
TEST(IrodoriTextEncoder, EoiEmbeddingOnlyReachesEoiTokens) {
  IrodoriFixture f;
  f.backbone = "t5gemma2";
  Loaded a(f);
  const Tiny& tiny = *a.m;
  GgufWriter other = a.writer;
  std::vector<float> changed(static_cast<size_t>(tiny.H), 3.0f);
  // Replaces the fixture's embedding by a column of threes of the same shape; the second file is
  // equal to the first in all else.
  other.drop_tensor("text.embd_eoi").add_f32("text.embd_eoi", {tiny.H}, changed);
  auto file_b = a.load_other(other, "b.gguf");
  const IrodoriTextEncoder ea(*a.file), eb(*file_b);
  // The two sequences differ in their third token only: 14 is an ordinary token, 4 the EOI token.
  const std::vector<int32_t> without = {3, 1, 14, 1, 5};
  const std::vector<int32_t> with = {3, 1, 4, 1, 5};
  EXPECT_EQ(encode_values(a, ea, without, false), encode_values(a, eb, without, false));
  EXPECT_NE(encode_values(a, ea, with, false), encode_values(a, eb, with, false));
}

// The caption condition differs from the text condition only through its head.
TEST(IrodoriTextEncoder, CaptionHeadIsTheOnlyDifference) {
  IrodoriFixture f;
  f.caption = true;
  // The caption's head gets the text head's widths, so that the tensors of the one fit the other's
  // shapes when they are copied below.
  f.caption_dim = f.text_dim;
  f.caption_residual = f.text_residual;
  Loaded a(f);
  GgufWriter same = a.writer;
  // These are the tensors of a head. The loop copies each from its text name to its caption name,
  // so in the second file both heads hold the same weights.
  for (const std::string n : {"proj.weight", "proj.bias", "proj.res_norm", "proj.res_up.weight", "proj.res_up.bias",
                              "proj.res_down.weight", "proj.res_down.bias", "norm"}) {
    std::vector<int64_t> shape;
    std::vector<uint8_t> data;
    for (const GgufWriter::Tensor& t : a.writer.tensors()) {
      if (t.name == "text." + n) {
        shape = t.shape;
        data = t.data;
      }
    }
    same.drop_tensor("caption." + n).add_raw("caption." + n, shape, GGML_TYPE_F32, data);
  }
  auto file_b = a.load_other(same, "b.gguf");
  const IrodoriTextEncoder ea(*a.file), eb(*file_b);
  const std::vector<int32_t> ids = {3, 1, 4, 1, 5};
  // The first file's heads have different weights and must disagree. Once the weights are equal,
  // the outputs must match to the last bit, which shows that the backbone ran the same way for
  // both.
  EXPECT_NE(encode_values(a, ea, ids, false), encode_values(a, ea, ids, true));
  EXPECT_EQ(encode_values(a, eb, ids, false), encode_values(a, eb, ids, true));
}

// A tensor the file lacks stops the graph with the lookup's logic error.
TEST(IrodoriTextEncoder, MissingTensorNamesIt) {
  Loaded a(IrodoriFixture{}, [](const std::string& name) { return name != "text.blk.1.ffn_act"; });
  // Construction succeeds despite the missing tensor; the lookup that throws happens while the
  // graph is built.
  const IrodoriTextEncoder e(*a.file);
  Graph graph(encoder_graph_nodes);
  const std::vector<int32_t> ids = {1, 2};
  try {
    e.encode(graph, ids, false);
    FAIL() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("the tensor text.blk.1.ffn_act of "), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(" is not loaded"), std::string::npos) << error.what();
  }
}

// The length bounds in frames: ceilings and floors as the keys give them, never below one.
TEST(IrodoriDurationBounds, FramesFromSeconds) {
  struct Row {
    float min_seconds, max_seconds;
    int32_t min_frames, max_frames;
  };
  // 2048 / 64: 32 frames a second; 0.125 and 0.9 frames, 10 and 10.8, 10.2 and 960.
  for (const Row& r : {Row{0.00390625f, 0.028125f, 1, 1}, Row{0.3125f, 0.3375f, 10, 10}, Row{0.31875f, 30.0f, 11, 960}}) {
    // The minimum is rounded up and the maximum down, so neither bound goes beyond the seconds
    // given: 10.2 frames become 11 and 10.8 become 10. A maximum of 0.9 frames would round to 0
    // and is raised to 1.
    IrodoriFixture f;
    // At 32 frames a second the conversion is a product with a power of two and thus exact: 0.3125
    // s are exactly 10 frames, and no rounding error can push the ceiling to 11.
    f.sample_rate = 2048;
    f.min_seconds = r.min_seconds;
    f.max_seconds = r.max_seconds;
    Loaded l(f);
    const IrodoriDuration d(*l.file);
    EXPECT_EQ(d.shape().min_frames, r.min_frames) << r.min_seconds;
    EXPECT_EQ(d.shape().max_frames, r.max_frames) << r.max_seconds;
    // The file holds floats, so the expected value is the float widened to double, not the decimal
    // number in the table.
    EXPECT_DOUBLE_EQ(d.shape().min_seconds, static_cast<double>(r.min_seconds));
  }
}

// The caption mean of one token is that token's column: the prediction equals one over the
// same column given twice.
TEST(IrodoriDuration, OneTokenCaptionIsItsOwnMean) {
  IrodoriFixture f;
  // Puts duration.null_speaker into the file, which the predictor below takes as its speaker.
  f.null_speaker = true;
  Loaded l(f);
  const Tiny& tiny = *l.m;
  const IrodoriDuration d(*l.file);
  const std::vector<float> text = random_values(static_cast<size_t>(tiny.T * 3), 1);
  const std::vector<float> one = random_values(static_cast<size_t>(tiny.C), 2);
  std::vector<float> twice = one;
  twice.insert(twice.end(), one.begin(), one.end());
  // The number of caption rows follows from the length of the vector: one row for the single
  // column, two for the doubled one. The mean of a column and itself is that column.
  const auto run = [&](const std::vector<float>& caption) {
    Graph graph(encoder_graph_nodes);
    ggml_tensor* t = graph.input_f32(text, tiny.T, 3);
    ggml_tensor* c = graph.input_f32(caption, tiny.C, static_cast<int64_t>(caption.size()) / tiny.C);
    ggml_tensor* out = d.predict(graph.context(), t, l.file->tensor("duration.null_speaker"), c);
    graph.output(out);
    graph.compute(l.backend.get(), l.allocator.get());
    return tensor_floats(out)[0];
  };
  EXPECT_NEAR(run(one), run(twice), 1e-5f);
}

// ---- Speaker encoder.

std::string speaker_config(const Tiny& m, int frames) {
  // The frame count is the full one, with the frames after the last whole patch, so the script has
  // to drop them just as the encoder does.
  std::ostringstream s;
  s.precision(9);
  s << "{\"speaker\":{\"S\":" << m.S << ",\"hs\":" << m.hs << ",\"layers\":" << m.Ls << ",\"P\":" << m.P
    << ",\"Z\":" << m.Z << ",\"eps\":" << m.eps << ",\"theta\":" << m.theta << ",\"F\":" << m.Fs << ",\"frames\":" << frames << "}}";
  return s.str();
}

// Three whole patches and an incomplete one: four rows, the mean row first, as the reference.
TEST(IrodoriSpeakerEncoder, MatchesTheReference) {
  if (!has_torch()) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap";
  IrodoriFixture f;
  f.patch_size = 3;
  Loaded l(f);
  const Tiny& tiny = *l.m;
  const IrodoriSpeakerEncoder encoder(*l.file);
  // With patches of 3 this is 3 * 3 + 2 = 11 frames. The last two fill no patch and give no row,
  // so the result has three patch rows and the mean row.
  const int frames = tiny.P * 3 + tiny.P - 1;
  const std::vector<float> latent = random_values(static_cast<size_t>(frames * tiny.Z), 3);
  const IrodoriVoice voice = encoder.encode(latent, l.backend.get(), l.allocator.get());
  EXPECT_EQ(voice.frames, frames);
  // The voice keeps the whole latent, the two frames without a patch included.
  EXPECT_EQ(voice.latent, latent);
  ASSERT_EQ(voice.rows, 4);
  ASSERT_EQ(voice.speaker.size(), static_cast<size_t>(4 * tiny.S));
  for (int i = 0; i < tiny.S; ++i) {
    const float mean = (voice.speaker[tiny.S + i] + voice.speaker[2 * tiny.S + i] + voice.speaker[3 * tiny.S + i]) / 3;
    EXPECT_NEAR(voice.speaker[i], mean, 1e-5f) << i;
  }
  l.write_floats("reference.f32", latent);
  ASSERT_TRUE(l.run_reference(speaker_config(tiny, frames)));
  expect_near_all(voice.speaker, l.read_floats("speaker.out"), 2e-4f, "speaker rows");
}

TEST(IrodoriSpeakerEncoder, OnePatchGivesTwoEqualRows) {
  Loaded l(IrodoriFixture{});
  const Tiny& tiny = *l.m;
  const IrodoriSpeakerEncoder encoder(*l.file);
  const IrodoriVoice voice =
      encoder.encode(random_values(static_cast<size_t>(tiny.P * tiny.Z), 4), l.backend.get(), l.allocator.get());
  // The mean over a single patch row is that row, so both rows agree up to rounding.
  ASSERT_EQ(voice.rows, 2);
  for (int i = 0; i < tiny.S; ++i) EXPECT_NEAR(voice.speaker[i], voice.speaker[tiny.S + i], 1e-6f);
}

TEST(IrodoriSpeakerEncoder, ShorterThanAPatchIsOutOfRange) {
  Loaded l(IrodoriFixture{});
  const Tiny& tiny = *l.m;
  const IrodoriSpeakerEncoder encoder(*l.file);
  IrodoriVoice voice;
  // One frame less than a patch, so there is no row to encode or to average; building the graph
  // already refuses it, before anything is computed.
  voice.latent = random_values(static_cast<size_t>((tiny.P - 1) * tiny.Z), 5);
  Graph graph(encoder_graph_nodes);
  EXPECT_TRUE(fixtures::raises_error([&] { encoder.build(graph, voice); }, ErrorCode::out_of_range, "",
                                     "the reference is shorter than one patch of the speaker encoder"));
}

// ---- Diffusion transformer.

// Three heads of 8: one turned, two not; an odd time width.
IrodoriFixture dit_fixture(bool meanflow) {
  // With 24 values over 3 heads each head is 8 wide. A time width of 7 leaves one value after the
  // cosine and sine halves, which the embedding fills with zero.
  IrodoriFixture f;
  f.flow = meanflow ? "meanflow" : "rf_velocity";
  f.dit_dim = 24;
  f.dit_heads = 3;
  f.timestep_dim = 7;
  return f;
}

// Everything one evaluation of the transformer takes. Tests copy a run and change a single item,
// so that a different output can be traced to that item. The branches start out empty and must be
// filled, as an empty batch is refused.
struct DitRun {
  int frames = 5;
  float t = 0.7f, delta = 0.25f;
  DitConditions conditions;
  std::vector<GuidanceBranch> branches;
  SpeakerKvScale kv_scale;
  std::vector<float> x;
};

// The seeds are fixed, so two calls with the same sizes give equal values. A condition with 0 rows
// keeps an empty vector, and the alternative speaker has as many rows as the real one.
DitRun dit_run(const Tiny& m, int speaker_rows, bool alternative, int caption_rows) {
  DitRun r;
  r.x = random_values(static_cast<size_t>(r.frames * m.Z), 21);
  r.conditions.text_rows = 4;
  r.conditions.text = random_values(static_cast<size_t>(4 * m.T), 22);
  r.conditions.speaker_rows = speaker_rows;
  if (speaker_rows > 0) r.conditions.speaker = random_values(static_cast<size_t>(speaker_rows * m.S), 23);
  if (alternative) r.conditions.alternative_speaker = random_values(static_cast<size_t>(speaker_rows * m.S), 24);
  r.conditions.caption_rows = caption_rows;
  if (caption_rows > 0) r.conditions.caption = random_values(static_cast<size_t>(caption_rows * m.C), 25);
  return r;
}

// The output is [latent width, frames, branches], so the flat vector holds branch 0 whole, then
// branch 1, and so on. Without kept keys the conditions' keys and values are worked out inside the
// graph. The shape checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<float> run_dit(const Loaded& l, const IrodoriDit& dit, const DitRun& r,
                           const DitConditionKeys* kept = nullptr) {
  Graph graph(encoder_graph_nodes);
  ggml_tensor* out = dit.build(graph, r.x, r.frames, r.t, r.delta, r.conditions, r.branches, r.kv_scale, kept);
  EXPECT_EQ(out->ne[0], l.m->Z);
  EXPECT_EQ(out->ne[1], r.frames);
  EXPECT_EQ(out->ne[2], static_cast<int64_t>(r.branches.size()));
  graph.output(out);
  graph.compute(l.backend.get(), l.allocator.get());
  return tensor_floats(out);
}

// Describes one run to the script; the condition values themselves travel in the .f32 files. The
// branches keep their order, so the script's output can be compared with the batch value by value.
std::string dit_config(const Tiny& m, const DitRun& r) {
  std::ostringstream s;
  s.precision(9);
  s << "{\"dit\":{\"E\":" << m.E << ",\"he\":" << m.he << ",\"layers\":" << m.Le << ",\"Tt\":" << m.Tt << ",\"Z\":" << m.Z
    << ",\"eps\":" << m.eps << ",\"theta\":" << m.theta << ",\"F\":" << m.Fe << ",\"R\":" << m.R << ",\"frames\":" << r.frames
    << ",\"Tw\":" << m.T << ",\"Sw\":" << m.S << ",\"Cw\":" << m.C << ",\"text_rows\":" << r.conditions.text_rows
    << ",\"speaker_rows\":" << std::max(0, r.conditions.speaker_rows)
    << ",\"caption_rows\":" << std::max(0, r.conditions.caption_rows)
    << ",\"alternative\":" << (r.conditions.alternative_speaker.empty() ? "false" : "true") << ",\"t\":" << r.t
    << ",\"delta\":" << r.delta << ",\"meanflow\":" << (m.meanflow ? "true" : "false")
    << ",\"kv_scale\":" << r.kv_scale.scale << ",\"kv_layers\":" << r.kv_scale.layers << ",\"branches\":[";
  for (size_t i = 0; i < r.branches.size(); ++i) {
    const GuidanceBranch& b = r.branches[i];
    // Speaker mode 0 reads the speaker's rows, 1 drops the speaker and 2 reads the alternative
    // rows.
    s << (i ? "," : "") << "{\"text\":" << (b.text ? "true" : "false") << ",\"speaker_mode\":" << b.speaker_mode
      << ",\"speaker_scaled\":" << (b.speaker_scaled ? "true" : "false") << ",\"caption\":" << (b.caption ? "true" : "false")
      << "}";
  }
  s << "]}}";
  return s.str();
}

// One batch and the model it runs on. A speaker_rows of 0 means that there is no speaker condition
// at all, which is different from a branch that drops the speaker.
struct DitCase {
  std::string name;
  bool meanflow;
  bool caption;
  int speaker_rows;
  std::vector<GuidanceBranch> branches;
  SpeakerKvScale kv_scale;
  // An even count turns the first half of the heads in one rope over paired positions.
  int heads = 3;
};

void PrintTo(const DitCase& c, std::ostream* os) { *os << c.name; }

class IrodoriDitReference : public ::testing::TestWithParam<DitCase> {};

// Every branch of one batch matches a PyTorch evaluation of that branch alone, on both
// attention paths; branch 0 of the batch equals the single fully conditioned branch.
TEST_P(IrodoriDitReference, MatchesTheReferenceBranchByBranch) {
  if (!has_torch()) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap";
  const DitCase& c = GetParam();
  IrodoriFixture f = dit_fixture(c.meanflow);
  f.caption = c.caption;
  f.dit_heads = static_cast<uint32_t>(c.heads);
  Loaded l(f);
  const Tiny& tiny = *l.m;
  IrodoriDit dit(*l.file, l.backend.get());
  // The first comparison is meant for the two matrix products, so the test makes sure that the CPU
  // has chosen them.
  EXPECT_TRUE(dit.two_products());
  bool alternative = false;
  // The alternative rows are drawn only if a branch of mode 2 asks for them.
  for (const GuidanceBranch& b : c.branches) alternative = alternative || b.speaker_mode == 2;
  DitRun r = dit_run(tiny, c.speaker_rows, alternative, c.caption ? 3 : 0);
  r.branches = c.branches;
  r.kv_scale = c.kv_scale;
  const std::vector<float> batch = run_dit(l, dit, r);

  l.write_floats("x.f32", r.x);
  l.write_floats("cond_text.f32", r.conditions.text);
  l.write_floats("cond_speaker.f32", r.conditions.speaker);
  l.write_floats("cond_alt.f32", r.conditions.alternative_speaker);
  l.write_floats("cond_caption.f32", r.conditions.caption);
  ASSERT_TRUE(l.run_reference(dit_config(tiny, r)));
  const std::vector<float> want = l.read_floats("dit.out");
  expect_near_all(batch, want, 3e-4f, "two products");

  // Keys and values kept from before the steps give the very same velocities.
  const DitConditionKeys kept(dit, r.conditions, l.backend.get());
  EXPECT_EQ(run_dit(l, dit, r, &kept), batch);

  dit.force_attention_path(false);
  const std::vector<float> flash = run_dit(l, dit, r);
  // Flash attention gets ten times the tolerance of the two products.
  expect_near_all(flash, want, 3e-3f, "flash attention");
  EXPECT_EQ(run_dit(l, dit, r, &kept), flash);
  // Back to the path that produced the batch, because the single branch is compared with it far
  // more tightly than the two paths agree.
  dit.force_attention_path(true);

  DitRun single = r;
  single.branches = {r.branches.front()};
  const std::vector<float> one = run_dit(l, dit, single);
  // The single run gives frames times latent width values, and the batch's branch 0 is its first
  // stretch of that length.
  const std::vector<float> first(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(one.size()));
  expect_near_all(one, first, 1e-5f, "branch 0");
}

// The fields are text, speaker mode, speaker scaled and caption. Each constant below departs from
// this one by what it leaves out or swaps; the two alternative branches differ in whether the
// speaker scale reaches them.
const GuidanceBranch full{true, 0, true, true};
const GuidanceBranch no_text{false, 0, true, true};
const GuidanceBranch no_speaker{true, 1, false, true};
const GuidanceBranch alt_speaker{true, 2, true, true};
const GuidanceBranch alt_unscaled{true, 2, false, true};
const GuidanceBranch no_caption{true, 0, true, false};
const GuidanceBranch none{false, 1, false, false};

// The last pair is the speaker's scale and the number of layers it acts on, so {0.6f, 1} scales by
// 0.6 in one layer. In the joint case one branch drops all conditions together. Cases without a
// final number run 3 heads; four_heads splits the 24 values into 4 heads of 6.
INSTANTIATE_TEST_SUITE_P(
    Branches, IrodoriDitReference,
    ::testing::Values(
        DitCase{"independent_guidance", false, true, 3, {full, no_text, no_speaker, no_caption}, {0.6f, 1}},
        DitCase{"alternative_speaker", false, true, 2, {full, alt_speaker, alt_unscaled, none}, {1.5f, 2}},
        DitCase{"joint", false, false, 3, {full, none}, {1.0f, 2}},
        DitCase{"no_speaker_condition", false, true, 0, {full, no_speaker, no_caption}, {0.5f, 2}},
        DitCase{"meanflow_single", true, false, 2, {full}, {1.0f, 0}},
        DitCase{"meanflow_all_scaled", true, true, 2, {full, full}, {0.5f, 1}},
        DitCase{"four_heads", false, true, 3, {full, no_text, no_speaker, no_caption}, {0.6f, 1}, 4}),
    [](const ::testing::TestParamInfo<DitCase>& info) { return info.param.name; });

// A scale of exactly 1 scales nothing, whatever the layers; layers 0 scales nothing.
TEST(IrodoriDit, SpeakerScaleOfOneOrNoLayersChangesNothing) {
  IrodoriFixture f = dit_fixture(false);
  f.caption = true;
  Loaded l(f);
  const Tiny& tiny = *l.m;
  const IrodoriDit dit(*l.file, l.backend.get());
  DitRun r = dit_run(tiny, 2, false, 3);
  r.branches = {full, no_text};
  const std::vector<float> plain = run_dit(l, dit, r);
  r.kv_scale = {1.0f, 5};
  // Equality is exact here: a scale of 1 must leave the numbers as they are, not just close to
  // them.
  EXPECT_EQ(run_dit(l, dit, r), plain);
  r.kv_scale = {0.3f, 0};
  EXPECT_EQ(run_dit(l, dit, r), plain);
  // The counterpart to the two checks above: a real scale in one layer does change the output, so
  // the equalities do not come from a scale that is ignored throughout.
  r.kv_scale = {0.3f, 1};
  EXPECT_NE(run_dit(l, dit, r), plain);
}

// Keys kept from conditions of other sizes, or without the alternative speaker rows a branch
// asks for, are refused.
TEST(IrodoriDit, RefusesKeysKeptFromOtherConditions) {
  IrodoriFixture f = dit_fixture(false);
  f.caption = true;
  Loaded l(f);
  const IrodoriDit dit(*l.file, l.backend.get());
  DitRun r = dit_run(*l.m, 2, false, 3);
  r.branches = {full};
  DitRun shorter = dit_run(*l.m, 2, false, 3);
  // The row count and the vector are shortened together, from 4 rows to 3, so these conditions are
  // valid in themselves and only fail to match the run.
  shorter.conditions.text_rows = 3;
  shorter.conditions.text.resize(static_cast<size_t>(3 * l.m->T));
  const DitConditionKeys other(dit, shorter.conditions, l.backend.get());
  EXPECT_THROW(run_dit(l, dit, r, &other), std::invalid_argument);
  // These keys fit the run's sizes but hold no alternative rows, since they were made without
  // them. The refusal must come from the branch of mode 2, not from a size.
  const DitConditionKeys plain(dit, r.conditions, l.backend.get());
  DitRun alternative = dit_run(*l.m, 2, true, 3);
  alternative.branches = {full, alt_speaker};
  EXPECT_THROW(run_dit(l, dit, alternative, &plain), std::invalid_argument);
}

// Repeats its tests with the kernels of the different instruction sets, as each kernel is code of
// its own.
class IrodoriDitKernels : public fixtures::InstructionSetTest {};

// The gate against the logistic in double precision, across logits that saturate it, on rows
// that are not whole vectors; a NaN logit stays a NaN; with the kernels of each instruction set.
TEST_P(IrodoriDitKernels, LogisticGateMatchesTheLogistic) {
  std::vector<float> x, g;
  for (float v = -120.0f; v <= 120.0f; v += 0.37f) {
    g.push_back(v);
    // The gated value grows from -0.2 to about 2.2 and crosses zero near the logit -100, so both
    // signs are covered.
    x.push_back(1.0f + 0.01f * v);
  }
  // In float, exp overflows just above 88.7 and leaves the normal range below about -87.3; these
  // logits sit close to both limits, and the huge ones lie far past them.
  for (const float v : {0.0f, -0.0f, 1e-8f, 87.9f, -87.9f, 88.5f, -88.5f, 1e30f, -1e30f}) {
    g.push_back(v);
    x.push_back(-2.5f);
  }
  // A length that is no multiple of 8 leaves a rest after the whole vectors, so the handling of
  // the last few values is tested too.
  ASSERT_NE(g.size() % 8, 0u);
  std::vector<float> out(g.size());
  logistic_gate(x.data(), g.data(), out.data(), static_cast<int64_t>(g.size()));
  for (size_t i = 0; i < g.size(); ++i) {
    const double want = x[i] / (1.0 + std::exp(-static_cast<double>(g[i])));
    // The small absolute part is for results that vanish. At the logit -120 the exact value is
    // around 1e-53, below what a float can hold, so a plain 0 has to pass.
    EXPECT_NEAR(out[i], want, 1e-6 * std::abs(want) + 1e-30) << "logit " << g[i];
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Of nine values one NaN sits among the first eight and the other is the ninth, which is the
  // rest after a vector of eight. The others must not be touched: a logit of 1 gives about 0.731.
  std::vector<float> gn(9, 1.0f), xn(9, 1.0f), on(9);
  gn[2] = nan;
  gn[8] = nan;
  logistic_gate(xn.data(), gn.data(), on.data(), 9);
  EXPECT_TRUE(std::isnan(on[2]));
  EXPECT_TRUE(std::isnan(on[8]));
  EXPECT_NEAR(on[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
}

SPEECH_EACH_INSTRUCTION_SET(IrodoriDitKernels);

// An rf_velocity model ignores the step length; a meanflow model reads it.
TEST(IrodoriDit, OnlyMeanflowReadsTheStepLength) {
  for (bool meanflow : {false, true}) {
    IrodoriFixture f = dit_fixture(meanflow);
    f.caption = true;
    Loaded l(f);
    const Tiny& tiny = *l.m;
    const IrodoriDit dit(*l.file, l.backend.get());
    EXPECT_EQ(dit.meanflow(), meanflow);
    DitRun r = dit_run(tiny, 2, false, 3);
    r.branches = {full};
    const std::vector<float> a = run_dit(l, dit, r);
    // Twice the step length of the first run, with everything else unchanged.
    r.delta = 0.5f;
    if (meanflow) {
      EXPECT_NE(run_dit(l, dit, r), a);
    } else {
      EXPECT_EQ(run_dit(l, dit, r), a);
    }
  }
}

// A latent of the wrong size is refused as not fitting its shape.
TEST(IrodoriDit, RefusesALatentOfAnotherSize) {
  IrodoriFixture f = dit_fixture(false);
  f.caption = true;
  Loaded l(f);
  const Tiny& tiny = *l.m;
  const IrodoriDit dit(*l.file, l.backend.get());
  DitRun r = dit_run(tiny, 2, false, 3);
  r.branches = {full};
  r.x.pop_back();
  Graph graph(encoder_graph_nodes);
  EXPECT_THROW(dit.build(graph, r.x, r.frames, r.t, r.delta, r.conditions, r.branches, r.kv_scale), std::runtime_error);
  // Restores the size, so that the next refusal can only come from the empty batch. The two faults
  // raise unrelated types: a runtime error for the latent, an invalid argument for the branches.
  r.x.push_back(0.0f);
  r.branches.clear();
  EXPECT_THROW(dit.build(graph, r.x, r.frames, r.t, r.delta, r.conditions, r.branches, r.kv_scale), std::invalid_argument);
}

TEST(IrodoriDitTime, EmbeddingTable) {
  const std::vector<float> two = timestep_embedding(0.25f, 2);
  ASSERT_EQ(two.size(), 2u);
  // Width 2 has a single frequency of 1, and the time is multiplied by 1000: 0.25 gives the angle
  // 250, cosine first and sine second.
  EXPECT_FLOAT_EQ(two[0], std::cos(250.0f));
  EXPECT_FLOAT_EQ(two[1], std::sin(250.0f));
  const std::vector<float> odd = timestep_embedding(0.5f, 7);
  ASSERT_EQ(odd.size(), 7u);
  EXPECT_EQ(odd[6], 0.0f);
  // Width 7 has three frequencies: cosines at 0 to 2, sines at 3 to 5 and a zero at 6. The third
  // frequency is 10000^(-2/3), about 0.00215, and at time 0.5 its angle is about 1.08.
  const float f = std::exp(-std::log(10000.0f) * 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(odd[2], std::cos(f * 1000.0f * 0.5f));
  EXPECT_FLOAT_EQ(odd[5], std::sin(f * 1000.0f * 0.5f));
  const std::vector<float> zero = timestep_embedding(0.0f, 4);
  EXPECT_EQ(zero, (std::vector<float>{1, 1, 0, 0}));
}

// The CPU takes the two matrix products; flash attention is Metal's alone.
TEST(IrodoriDitAttention, CpuTakesTwoProducts) {
  fixtures::BackendHandle backend(start_device(choose_device("cpu"), 1));
  EXPECT_TRUE(choose_attention_path(backend.get(), 8, "the DiT"));
  // The CPU could run flash attention as well, so the two products are a choice and not a
  // fallback.
  EXPECT_TRUE(supports_flash_attention(backend.get(), 8));
}

// F16 and Q8_0 weights run through every network and stay near the F32 file's results (the
// fixture draws the same values whatever the storage).
TEST(IrodoriDit, HalfAndQ8WeightsStayNearF32) {
  // Builds the same inputs for a storage type and returns five outputs in a fixed order: text,
  // caption, duration, speaker rows and velocities. The failure message below counts them from 0.
  const auto outputs = [](uint32_t file_type) {
    IrodoriFixture f = dit_fixture(false);
    f.caption = true;
    f.null_speaker = true;
    f.file_type = file_type;
    // Q8_0 packs values in blocks of 32, so a row must be a multiple of that; 64 is one and the
    // usual 24 is not.
    f.dit_dim = 64;
    f.dit_heads = 4;
    Loaded l(f);
    const IrodoriTextEncoder text(*l.file);
    const IrodoriDuration duration(*l.file);
    const IrodoriSpeakerEncoder speaker(*l.file);
    const IrodoriDit dit(*l.file, l.backend.get());
    std::vector<std::vector<float>> out;
    Graph graph(encoder_graph_nodes);
    const std::vector<int32_t> ids = {3, 1, 14, 1, 5};
    ggml_tensor* t = text.encode(graph, ids, false);
    ggml_tensor* c = text.encode(graph, ids, true);
    ggml_tensor* d = duration.predict(graph.context(), t, l.file->tensor("duration.null_speaker"), c);
    for (ggml_tensor* x : {t, c, d}) graph.output(x);
    graph.compute(l.backend.get(), l.allocator.get());
    // These have to be copied before the speaker encoder runs, because it computes its own graph
    // with the same allocator.
    for (ggml_tensor* x : {t, c, d}) out.push_back(tensor_floats(x));
    out.push_back(speaker.encode(random_values(static_cast<size_t>(6 * l.m->Z), 3), l.backend.get(), l.allocator.get()).speaker);
    DitRun r = dit_run(*l.m, 2, true, 3);
    r.branches = {full, no_text, alt_speaker, none};
    r.kv_scale = {0.5f, 1};
    out.push_back(run_dit(l, dit, r));
    return out;
  };
  const std::vector<std::vector<float>> f32 = outputs(0);
  for (uint32_t file_type : {1u, 7u}) {
    const std::vector<std::vector<float>> other = outputs(file_type);
    ASSERT_EQ(other.size(), f32.size());
    for (size_t i = 0; i < f32.size(); ++i) {
      // The bound is wide because the weights themselves are rounded: at a value of 1 it allows a
      // difference of 0.1.
      expect_near_all(other[i], f32[i], 0.05f, "file type " + std::to_string(file_type) + " output " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace speech

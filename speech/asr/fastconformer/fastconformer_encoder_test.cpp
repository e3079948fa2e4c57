/*
 * Encodes synthetic audio with tiny generated models and compares the results with outside
 * references, with other ways of computing the same thing and with values worked out by hand. The
 * reference test writes samples, features and encoder output as raw floats beside the model's
 * weights, runs a Python script on that folder and reads its answers back. The thread test needs
 * no script: it compares thread counts, and fused nodes with ggml's own. The remaining tests check
 * the position table, the local mask, the frame counts and the moment the position store appears.
 */
#include "speech/asr/fastconformer/fastconformer_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "speech/asr/fastconformer/fastconformer_model.h"
#include "speech/core/devices.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/instruction_sets.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

using fixtures::BackendFree;
using fixtures::FastConformerFixture;
using fixtures::GgufWriter;
using fixtures::TempDir;
using fixtures::read_floats;
using fixtures::write_floats;

// A 220 Hz tone whose loudness swells and fades, plus noise, at 16000 samples a second. The
// generator is seeded by the caller, so the same n and seed repeat the same samples within one
// build.
std::vector<float> speechlike(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    x[i] = 0.4f * std::sin(2.0f * 3.14159265f * 220.0f * t) * std::sin(3.0f * t) + noise(random);
  }
  return x;
}

// A tiny F32 model on the CPU, its tensors also written raw for the references.
struct Loaded {
  // The folder is declared before the backend, so it already exists when the body writes the model
  // file and the raw tensors into it.
  explicit Loaded(const FastConformerFixture& f, int threads = 2)
      : backend(start_device(choose_device("cpu"), threads)) {
    const GgufWriter w = fixtures::fastconformer_writer(f);
    path = w.write_to(dir.path(), "m.gguf");
    fixtures::write_tensors_as_floats(dir, w);
    model = std::make_unique<FastConformerModel>(path, backend.get());
  }
  // Members are destroyed from the last to the first: the model goes before the backend it runs
  // on, and the folder with the model file goes last. Keep this order when adding members.
  TempDir dir;
  std::unique_ptr<ggml_backend, BackendFree> backend;
  std::string path;
  std::unique_ptr<FastConformerModel> model;
};

// A size mismatch or the first value out of tolerance ends this helper only. The calling test
// carries on and can still report its other comparisons.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << what << " " << i;
}

// The features match NumPy's; the encoder (subsampling, blocks, both attention kinds), the LSTM
// (nn.LSTM) and the joint network match PyTorch in double precision over the same weights.
TEST(FastConformerEncoder, MatchesTheReferences) {
  if (!fixtures::python_has("torch")) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap to check the encoder";
  struct Case {
    const char* name;
    FastConformerFixture f;
  };
  // The fixture's defaults give full attention and two subsampling stages, so 200 feature frames
  // become 100 and then 50. The factor 8 of the local case leaves 25, and the factor 2 of the
  // one-stage case leaves 100.
  FastConformerFixture full;
  FastConformerFixture local;
  local.attention = "rel_pos_local_attn";
  local.subsampling = 8;
  local.use_bias = false;
  local.xscale = 2.0f;
  local.kernel = 3;
  local.prediction_layers = 1;
  FastConformerFixture halves;
  halves.subsampling = 2;
  halves.attention = "rel_pos_local_attn";
  halves.attention_context = 40;
  halves.global_tokens = 2;
  for (const Case& c : {Case{"full attention", full}, Case{"local attention", local}, Case{"one stage", halves},
                        Case{"positions past the store", full}}) {
    SCOPED_TRACE(c.name);
    const FastConformerFixture& f = c.f;
    Loaded m(f);
    const bool past_the_store = c.name == std::string("positions past the store");
    // The limit has to be set before the first encode, because the store is made during encoding
    // and not at loading.
    if (past_the_store) m.model->encoder().limit_position_context(10);
    // At 16 samples a frame, 3207 samples make 200 whole frames; the 7 left over check that a
    // partial frame is not counted.
    const std::vector<float> samples = speechlike(3200 + 7, 3);
    const std::vector<float> features = m.model->compute_features(samples);
    const int64_t frames = m.model->samples_to_frames(static_cast<int64_t>(samples.size()));
    ASSERT_EQ(frames, 200);
    const std::vector<float> encoded = m.model->encode_span(features, frames);
    // ggml's own nodes for the element-wise chains, as on other devices than the CPU.
    m.model->encoder().fuse_chains(false);
    const std::vector<float> unfused = m.model->encode_span(features, frames);
    m.model->encoder().fuse_chains(true);
    // 50 frames need 49 positions each way: past a context of 10, the graph makes its own table.
    EXPECT_EQ(m.model->encoder().has_position_store(), !past_the_store);
    // Each encoded frame is as wide as the joint network, not d_model: encode_span's output
    // already includes the projection into the joint space.
    ASSERT_EQ(encoded.size(), static_cast<size_t>(m.model->encoder().encoder_frames(frames) * f.joint));
    write_floats(m.dir.file("samples.bin"), samples);
    write_floats(m.dir.file("features.bin"), features);
    write_floats(m.dir.file("encoded.bin"), encoded);

    // The blank comes first as the start symbol. It is a valid input, since the embedding has
    // blank + 1 rows.
    const int32_t blank = 12;
    const std::vector<int32_t> tokens = {blank, 3, 5, 1};
    PredictionNetwork prediction(m.model->file());
    JointNetwork joint(m.model->file());
    TransducerStep step(prediction, joint, m.backend.get(), 1);
    PredictionState state = prediction.zero_state();
    // A view into encoded, not a copy, so encoded must stay unchanged while the steps run.
    const std::span<const float> frame0(encoded.data(), static_cast<size_t>(f.joint));
    // Each token starts from the state the one before it left. After the loop the step still holds
    // the last token's output and scores, which are read below.
    for (int32_t t : tokens) {
      step.run(t, state, frame0);
      state = state_from_step(step.result());
    }
    // The four parts go into one vector in a fixed order: output, h, c, scores. The comparison is
    // by index, so the script has to write its file in the same order.
    std::vector<float> lstm = tensor_floats(step.result().output);
    lstm.insert(lstm.end(), state.h.begin(), state.h.end());
    lstm.insert(lstm.end(), state.c.begin(), state.c.end());
    const std::vector<float> scores = tensor_floats(step.scores());
    lstm.insert(lstm.end(), scores.begin(), scores.end());

    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script opens it. The guards, pos_base and the token list are literals here: a
    // change to the fixture's values or to tokens above must be repeated in this text.
    std::ofstream(m.dir.file("config.json"))
        << "{\"n_fft\":" << f.n_fft << ",\"hop\":" << f.hop << ",\"n_mels\":" << f.n_mels
        << ",\"preemphasis\":" << f.preemphasis << ",\"log_guard\":5.96e-8,\"std_guard\":1e-5"
        << ",\"d_model\":" << f.d_model << ",\"heads\":" << f.heads << ",\"layers\":" << f.layers
        << ",\"kernel\":" << f.kernel << ",\"channels\":" << f.channels << ",\"ff\":" << f.ff
        << ",\"subsampling\":" << f.subsampling << ",\"use_bias\":" << (f.use_bias ? "true" : "false")
        << ",\"xscale\":" << f.xscale << ",\"ff_factor\":" << f.ff_factor << ",\"pos_base\":10000.0"
        << ",\"attention\":\"" << f.attention << "\",\"attention_context\":" << f.attention_context
        << ",\"global_tokens\":" << f.global_tokens << ",\"joint\":" << f.joint
        << ",\"prediction_width\":" << f.prediction_width << ",\"prediction_layers\":" << f.prediction_layers
        << ",\"blank\":" << blank << ",\"outputs\":" << joint.outputs() << ",\"tokens\":[12,3,5,1]}";
    const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                                "/speech/asr/fastconformer/fastconformer_reference.py' '" + m.dir.path().string() + "' '" +
                                m.dir.file("config.json") + "'";
    // A script that fails ends the test here, before its output files are read.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    expect_near(features, read_floats(m.dir.file("features_ref.bin")), 1e-4f, "feature");
    expect_near(encoded, read_floats(m.dir.file("encoded_ref.bin")), 2e-3f, "encoded");
    expect_near(unfused, read_floats(m.dir.file("encoded_ref.bin")), 2e-3f, "encoded with ggml's own nodes");
    expect_near(lstm, read_floats(m.dir.file("lstm_ref.bin")), 1e-4f, "prediction and joint");
  }
}

// A graph large enough to be shared among threads: the fused nodes split their rows (and the
// first convolution its output rows) among them, and every split gives the one-thread encoding,
// which ggml's own nodes (built once, whatever the cap) give too. Each of the fused nodes'
// builds in turn.
class FastConformerFusedKernels : public fixtures::InstructionSetTest {};

// With 16333 samples there are 1020 feature frames, and three halvings give 510, 255 and 128
// encoder frames.
TEST_P(FastConformerFusedKernels, GiveOneEncodingOnAnyThreads) {
  FastConformerFixture f;
  f.n_mels = 40;
  f.d_model = 64;
  f.heads = 4;
  f.ff = 128;
  f.layers = 1;
  f.channels = 16;
  f.kernel = 9;
  f.subsampling = 8;
  const std::vector<float> samples = speechlike(16000 + 333, 5);
  std::vector<float> one;
  for (const int threads : {1, 3, 4}) {
    SCOPED_TRACE(threads);
    // The thread count is fixed when the device starts, so every count needs a model of its own.
    // The comparison relies on one fixture giving the same weights each time.
    Loaded m(f, threads);
    const std::vector<float> features = m.model->compute_features(samples);
    const int64_t frames = m.model->samples_to_frames(static_cast<int64_t>(samples.size()));
    const std::vector<float> encoded = m.model->encode_span(features, frames);
    m.model->encoder().fuse_chains(false);
    const std::vector<float> unfused = m.model->encode_span(features, frames);
    // The first pass, on one thread, becomes the yardstick and is compared with itself; the passes
    // with 3 and 4 threads are the real test.
    if (one.empty()) one = encoded;
    expect_near(encoded, one, 1e-5f, "fused, against one thread");
    expect_near(unfused, encoded, 1e-4f, "ggml's own nodes, against fused");
  }
}

SPEECH_EACH_INSTRUCTION_SET(FastConformerFusedKernels);

TEST(FastConformerEncoder, PositionTableAndLocalMask) {
  // Positions 1, 0 and -1 with 4 floats each make 12. A row alternates sine and cosine, so
  // position 0 reads 0, 1, 0, 1. The second pair is slowed by 10000^(2/4) = 100, hence sin(0.01)
  // at index 2.
  const std::vector<float> t = position_table(1, 4, 10000.0f);
  ASSERT_EQ(t.size(), 12u);
  const std::vector<float> middle(t.begin() + 4, t.begin() + 8);
  EXPECT_EQ(middle, (std::vector<float>{0, 1, 0, 1}));
  EXPECT_FLOAT_EQ(t[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(t[2], std::sin(0.01f));
  EXPECT_FLOAT_EQ(t[8], std::sin(-1.0f));
  // T = 5, A = 2, G = 1: 7 columns per row; frame 0 sees the global frame and frames 0 to 2.
  const std::vector<float> mask = local_attention_mask(5, 2, 1);
  // Chunks of 2 cover 5 frames in 3 chunks, which makes 6 query slots of 1 + 3 * 2 columns. In
  // frame 0's row, column 0 is the global frame, columns 1 and 2 are the chunk before the start, 3
  // and 4 are frames 0 and 1, and 5 and 6 are frames 2 and 3. Frame 3 is more than 2 away, so it
  // is shut out with minus infinity.
  ASSERT_EQ(mask.size(), 7u * 2u * 3u);
  const float x = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(std::vector<float>(mask.begin(), mask.begin() + 7), (std::vector<float>{0, x, x, 0, 0, 0, x}));
}

TEST(FastConformerEncoder, SettingsAndStore) {
  FastConformerFixture f;
  Loaded m(f);
  EXPECT_EQ(m.model->encoder().stages(), 2);
  // This comes to 262144, less one and halved: 131071 positions each way, or a table of 262143
  // rows.
  EXPECT_EQ(m.model->encoder().position_context(), (33554432 / (2 * 16 * 4) - 1) / 2);
  EXPECT_FALSE(m.model->encoder().has_position_store());
  const std::vector<float> samples = speechlike(1600, 1);
  // 1600 samples are 100 feature frames, well inside the stored context, so this first encode
  // creates the store.
  m.model->encode_span(m.model->compute_features(samples), 100);
  EXPECT_TRUE(m.model->encoder().has_position_store());
  // Each stage rounds up: 1000 becomes 500 and 250, while 1001 becomes 501 and 251.
  EXPECT_EQ(m.model->encoder().encoder_frames(1000), 250);
  EXPECT_EQ(m.model->encoder().encoder_frames(1001), 251);
}

}  // namespace
}  // namespace speech

/*
 * Tests the Silero voice detector on tiny GGUF files drawn from fixed seeds and, for one spoken
 * sentence and one timing check, on the published weights. tiny_model builds a file in memory, the
 * fixture writes it to a temporary directory, and SileroVadModel loads it on a CPU backend.
 * Expected probabilities come from a separate Python process that gets the same model file and the
 * same windows as raw floats. The whole-recording, single-batch and streaming paths are compared
 * with that reference or with each other, so a change to how windows are cut or state is carried
 * shows up as a numeric difference.
 */
#include "speech/asr/silero/silero_vad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"

#include "speech/asr/silero/regions.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/instruction_sets.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

using ::testing::HasSubstr;
using fixtures::GgufWriter;
using fixtures::TempDir;
using fixtures::read_floats;
using fixtures::write_floats;

// A tiny network with the real format's names and key types: windows of 8 + 32 samples,
// n_fft 16 (9 bins), hop 8, reflection 8: 5 frames, brought to 1 by strides 1, 2, 2, 2.
constexpr int kChunk = 32, kContext = 8, kFft = 16, kHidden = 5;

// The values depend on how far the shared generator has already run, so the order of calls decides
// them. Moving a draw changes everything drawn after it, even with the same seed.
std::vector<float> random_values(size_t n, std::mt19937& random, float scale) {
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(random);
  return v;
}

// A periodic Hann window times the Fourier transform's rows (real parts, then imaginary), the
// published weights' form.
std::vector<float> fourier_basis() {
  // Eighteen rows of 16 samples: row k holds the real part of bin k and row 9 + k its imaginary
  // part, the two halves that the model views separately.
  std::vector<float> basis(kFft * (kFft + 2));
  const int bins = kFft / 2 + 1;
  for (int k = 0; k < bins; ++k) {
    for (int t = 0; t < kFft; ++t) {
      // Dividing by kFft rather than kFft - 1 makes the window periodic: it is 0 at t = 0, 0.5 at
      // t = 4 and 1 at t = 8, and does not come back to 0 at t = 15.
      const double window = 0.5 - 0.5 * std::cos(2 * M_PI * t / kFft);
      basis[k * kFft + t] = static_cast<float>(window * std::cos(2 * M_PI * k * t / kFft));
      // For k = 1 and t = 4 the real entry is 0.5 * cos(pi / 2) = 0 and the imaginary one -0.5 *
      // sin(pi / 2) = -0.5, stored at (9 + 1) * 16 + 4 = 164.
      basis[(bins + k) * kFft + t] = static_cast<float>(-window * std::sin(2 * M_PI * k * t / kFft));
    }
  }
  return basis;
}

// The decoder bias is written as given and not drawn, so two files with the same seed and kind of
// basis differ in that one value alone. That lets a test push the probabilities up or down with
// the rest of the network unchanged.
GgufWriter tiny_model(float decoder_bias = 0.1f, uint32_t seed = 1, bool fourier = false) {
  std::mt19937 random(seed);
  GgufWriter w;
  const std::string repo = "https://huggingface.co/tovami/silero-vad-test";
  // The C++ type of a value sets the type of its key, so the uint32_t braces and the double
  // literals are part of the format: a threshold written as a float is one of the refused cases
  // below.
  w.set("general.architecture", "silero-vad")
      .set("general.name", "Tiny VAD")
      .set("general.organization", "Tovami")
      .set("general.basename", "tiny-vad")
      .set("general.size_label", "1K")
      .set("general.license", "mit")
      .set("general.source.repo_url", repo)
      .set("general.source.url", repo + "/tree/abc")
      .set("general.file_type", uint32_t{0})
      .set("speech.layout", uint32_t{1})
      .set("speech.requires", "0.8.0")
      .set("speech.task", "detection")
      .set("speech.sample_rate", uint32_t{16000})
      .set("silero-vad.chunk_size", uint32_t{kChunk})
      .set("silero-vad.context_size", uint32_t{kContext})
      .set("silero-vad.stft.n_fft", uint32_t{kFft})
      .set("silero-vad.stft.hop_length", uint32_t{8})
      .set("silero-vad.stft.reflect", uint32_t{8})
      .set_array("silero-vad.encoder.strides", std::vector<int32_t>{1, 2, 2, 2})
      .set_array("silero-vad.encoder.padding", std::vector<int32_t>{1, 1, 1, 1})
      .set("silero-vad.threshold", 0.5)
      .set("silero-vad.neg_threshold_offset", 0.15)
      .set("silero-vad.neg_threshold_floor", 0.01)
      .set("silero-vad.min_speech_duration_ms", uint32_t{250})
      .set("silero-vad.min_silence_duration_ms", uint32_t{100})
      .set("silero-vad.speech_pad_ms", uint32_t{30})
      .set("silero-vad.min_silence_at_max_speech_ms", uint32_t{98});
  // Drawn even when the Fourier basis takes its place, so that the generator stands at the same
  // point and the weights that follow are the same for both kinds of basis.
  const std::vector<float> drawn = random_values(kFft * (kFft + 2), random, 0.5f);
  w.add_f32("stft.basis", {kFft, kFft + 2}, fourier ? fourier_basis() : drawn);
  // Block n turns channels[n] into channels[n + 1]: the first takes the 9 bins and the last gives
  // the 6 features that lstm.ih.weight expects. Shapes list the fastest-running dimension first,
  // so block 0 is 3 taps by 9 by 6, or 162 values.
  const std::vector<int64_t> channels = {kFft / 2 + 1, 6, 5, 4, 6};
  for (int n = 0; n < 4; ++n) {
    const std::string block = "encoder." + std::to_string(n);
    w.add_f32(block + ".weight", {3, channels[n], channels[n + 1]},
              random_values(static_cast<size_t>(3 * channels[n] * channels[n + 1]), random, 0.4f));
    w.add_f32(block + ".bias", {channels[n + 1]}, random_values(static_cast<size_t>(channels[n + 1]), random, 0.1f));
  }
  // The 4 * kHidden = 20 rows are four groups of five, in the order the graph slices them: input
  // gate, forget gate, candidate, output gate.
  w.add_f32("lstm.ih.weight", {6, 4 * kHidden}, random_values(6 * 4 * kHidden, random, 0.5f));
  w.add_f32("lstm.hh.weight", {kHidden, 4 * kHidden}, random_values(kHidden * 4 * kHidden, random, 0.5f));
  w.add_f32("lstm.bias", {4 * kHidden}, random_values(4 * kHidden, random, 0.2f));
  w.add_f32("decoder.weight", {kHidden, 1}, random_values(kHidden, random, 1.0f));
  w.add_f32("decoder.bias", {1}, {decoder_bias});
  return w;
}

// With a generator of its own the noise depends on n and the seed alone, not on what a test drew
// before.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  return random_values(n, random, 0.3f);
}

// ASSERT_EQ needs a function that returns void, and it leaves only this one when a command fails;
// the caller goes on with its next statement.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The windows of a whole recording as the format defines them, built here on their own.
std::vector<float> windows_of(const std::vector<float>& samples, int chunk, int context) {
  // With chunk 32 and context 8, ten samples give one window over the positions -8 to 31: eight
  // zeros, the ten samples, 22 zeros. A second chunk would start at 32, past the end. No samples
  // give no window.
  const int64_t n = static_cast<int64_t>(samples.size());
  std::vector<float> out;
  for (int64_t k = 0; k * chunk < n; ++k) {
    for (int64_t i = k * chunk - context; i < (k + 1) * chunk; ++i) out.push_back(i >= 0 && i < n ? samples[i] : 0.0f);
  }
  return out;
}

// Gives each test a temporary directory and a CPU backend of its own. Models are locals of the
// test bodies, so they are gone before TearDown frees the backend they compute on.
class SileroVadTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = start_device(choose_device("cpu"), 2); }
  void TearDown() override { ggml_backend_free(backend_); }

  std::string write(const GgufWriter& w, const std::string& name = "vad.gguf") { return w.write_to(dir_.path(), name); }

  // The reference's probabilities followed by the last h and c.
  std::vector<float> reference(const std::string& model, const std::vector<float>& windows) {
    // Each call uses these two names again. That works because run waits for the Python process to
    // end before the result is read.
    const std::string in = dir_.file("windows.f32"), out = dir_.file("reference.f32");
    write_floats(in, windows);
    run(std::string(TOVAMI_PYTHON) + " " + TOVAMI_SOURCE_DIR + "/speech/asr/silero/silero_vad_reference.py '" + model +
        "' '" + in + "' '" + out + "'");
    return read_floats(out);
  }

  // Loads a file that must be turned down and hands its message to the caller to match. The
  // constructor has to throw an Error with the code model_file; an exception of another type
  // passes through and fails the test.
  std::string refusal(const GgufWriter& w) {
    const std::string path = write(w, "refused.gguf");
    try {
      SileroVadModel model(path, backend_);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::model_file) << e.what();
      return e.what();
    }
    // Reached only when the constructor succeeded. ADD_FAILURE marks the failure without
    // returning, whereas an ASSERT macro would not compile in a function that returns a string.
    ADD_FAILURE() << "no refusal";
    return "";
  }

  TempDir dir_;
  // Owned by the fixture from SetUp to TearDown; the models only borrow it.
  ggml_backend_t backend_ = nullptr;
};

TEST_F(SileroVadTest, ReadsTheConfigOfTheFile) {
  SileroVadModel model(write(tiny_model()), backend_);
  const SileroVadConfig& c = model.config();
  EXPECT_EQ(model.sample_rate(), 16000);
  EXPECT_EQ(c.chunk_size, kChunk);
  EXPECT_EQ(c.context_size, kContext);
  // No key holds this number; it is worked out as (8 + 8 + 32 - 16) / 8 + 1 = 5.
  EXPECT_EQ(c.frames, 5);
  EXPECT_EQ(c.hidden, kHidden);
  EXPECT_EQ(c.strides, (std::vector<int32_t>{1, 2, 2, 2}));
  const DetectionOptions o = read_vad_options(model.file());
  EXPECT_EQ(o.threshold, 0.5);
  EXPECT_EQ(o.min_speech_duration_ms, 250);
  EXPECT_EQ(o.speech_pad_ms, 30);
  EXPECT_EQ(o.min_silence_at_max_speech_ms, 98);
  // tiny_model writes no key for a longest speech, so that limit stays infinite.
  EXPECT_TRUE(std::isinf(o.max_speech_duration_s));
}

TEST_F(SileroVadTest, RefusesFilesTheGraphCannotRun) {
  // A change breaks one rule of an otherwise good file, and the message is the part of the refusal
  // that must name that rule.
  struct Case {
    std::function<void(GgufWriter&)> change;
    std::string message;
  };
  // The numbers sit just past the rules. Reflection 40 equals 32 + 8 and has to be strictly
  // shorter; an n_fft of 50 is even but exceeds the 32 + 8 + 8 = 48 samples there are. Padding 1,
  // 1, 0, 0 leaves 5, 3 and 1 frames after blocks 0 to 2, too few for the three taps of block 3.
  const std::vector<Case> cases = {
      {[](GgufWriter& w) { w.set("silero-vad.stft.reflect", uint32_t{40}); },
       "silero-vad.stft.reflect is not shorter than a chunk with its context"},
      // 15 would fit, but is odd.
      {[](GgufWriter& w) { w.set("silero-vad.stft.n_fft", uint32_t{15}); },
       "silero-vad.stft.n_fft is odd or longer than a chunk with its context and reflection"},
      {[](GgufWriter& w) { w.set("silero-vad.stft.n_fft", uint32_t{50}); },
       "silero-vad.stft.n_fft is odd or longer than a chunk with its context and reflection"},
      {[](GgufWriter& w) { w.set_array("silero-vad.encoder.padding", std::vector<int32_t>{1, 1, 1}); },
       "silero-vad.encoder.strides and silero-vad.encoder.padding do not give each block of the encoder one value"},
      {[](GgufWriter& w) { w.set_array("silero-vad.encoder.padding", std::vector<int32_t>{1, -1, 1, 1}); },
       "silero-vad.encoder.strides holds a stride below 1 or silero-vad.encoder.padding a negative padding"},
      {[](GgufWriter& w) { w.set("silero-vad.threshold", 1.5); },
       "silero-vad.threshold or silero-vad.neg_threshold_floor is not a probability"},
      {[](GgufWriter& w) { w.set("silero-vad.neg_threshold_offset", std::nan("")); },
       "silero-vad.neg_threshold_offset is not finite"},
      // The last stride at 1 leaves two frames.
      {[](GgufWriter& w) { w.set_array("silero-vad.encoder.strides", std::vector<int32_t>{1, 2, 2, 1}); },
       "the encoder leaves 2 frames of a chunk, where the LSTM cell takes one"},
      {[](GgufWriter& w) { w.set_array("silero-vad.encoder.padding", std::vector<int32_t>{1, 1, 0, 0}); },
       "the convolution of encoder block 3 is wider than its padded input"},
      {[](GgufWriter& w) { w.retype_key("silero-vad.speech_pad_ms", GGUF_TYPE_INT32); }, "silero-vad.speech_pad_ms"},
      {[](GgufWriter& w) { w.set("silero-vad.threshold", 0.5f); }, "silero-vad.threshold"},
      {[](GgufWriter& w) { w.drop_tensor("lstm.bias"); }, "lstm.bias"},
  };
  for (const Case& c : cases) {
    // A new writer for each case keeps one case's change out of the next.
    GgufWriter w = tiny_model();
    c.change(w);
    const std::string message = refusal(w);
    EXPECT_THAT(message, HasSubstr(c.message));
    // Each refusal also has to carry the layout's advice on how to get a usable file.
    EXPECT_THAT(message, HasSubstr("reference/silero-vad/convert"));
  }
}

// The graph against the same network in PyTorch, over more windows than one batch holds so
// that the state crosses a batch boundary, with STFT rows of no particular form (a product with
// each) and with a windowed Fourier basis (the transform); then rigged decoder biases pin every
// probability.
// With the cell's build of each instruction set the processor has; the reference runs once, as
// it takes a minute.
TEST_F(SileroVadTest, ProbabilitiesMatchThePyTorchNetwork) {
  // 599 whole chunks and one of 27 samples make 600 windows, the last of which ends in five zeros.
  const std::vector<float> samples = noise(600 * kChunk - 5, 3);
  const std::vector<float> windows = windows_of(samples, kChunk, kContext);
  const std::vector<InstructionSet> sets = fixtures::instruction_sets_here();
  for (bool fourier : {false, true}) {
    SCOPED_TRACE(fourier ? "Fourier basis" : "drawn basis");
    const std::string path = write(tiny_model(0.1f, 1, fourier), fourier ? "fourier.gguf" : "vad.gguf");
    SileroVadModel model(path, backend_);
    EXPECT_EQ(model.transforms_by_fft(), fourier);
    const std::vector<float> expected = reference(path, windows);
    // One probability for each window, then five values of h and five of c.
    ASSERT_EQ(expected.size(), 600u + 2 * kHidden);
    for (InstructionSet set : sets) {
      SCOPED_TRACE(instruction_set_name(set));
      // The cap lives for one turn of the loop, while the model is loaded once and serves every
      // set.
      fixtures::InstructionSetCap cap;
      ASSERT_TRUE(cap.start(set));
      std::vector<double> fractions;
      const std::vector<float> got = model.probabilities(samples, [&](double f) {
        fractions.push_back(f);
        return true;
      });
      ASSERT_EQ(got.size(), 600u);
      // The first window that differs ends the test: the state carries an error forward, so later
      // windows would say little more.
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 2e-5) << "window " << i;
      // Progress is reported after each batch, here 512 windows and then the remaining 88.
      EXPECT_EQ(fractions, (std::vector<double>{512.0 / 600.0, 1.0}));

      // The state after a batch is the reference's last h and c.
      LstmState state = model.fresh_state();
      std::vector<float> out;
      // probabilities keeps its state to itself, so the windows are run here with a state that can
      // be read afterwards. All 600 go through one call, without the split at 512.
      model.run_windows(windows.data(), 600, state, out);
      for (int i = 0; i < kHidden; ++i) {
        // In the reference h begins at index 600 and c at 605.
        EXPECT_NEAR(state.h[i], expected[600 + i], 2e-5);
        EXPECT_NEAR(state.c[i], expected[600 + kHidden + i], 2e-5);
      }
    }
  }

  // The sigmoid of 40 differs from 1, and that of -40 from 0, by less than 1e-17, and the five
  // weighted outputs of the cell are far too small to matter beside the bias.
  for (float bias : {40.0f, -40.0f}) {
    const std::string rigged = write(tiny_model(bias), "rigged.gguf");
    SileroVadModel pinned(rigged, backend_);
    // Both sides get the same 640 samples, which are twenty whole chunks and need no padding at
    // the end.
    const std::vector<float> q = reference(rigged, windows_of({samples.begin(), samples.begin() + 20 * kChunk}, kChunk, kContext));
    for (InstructionSet set : sets) {
      SCOPED_TRACE(instruction_set_name(set));
      fixtures::InstructionSetCap cap;
      ASSERT_TRUE(cap.start(set));
      const std::vector<float> p = pinned.probabilities(std::vector<float>(samples.begin(), samples.begin() + 20 * kChunk));
      ASSERT_EQ(p.size(), 20u);
      for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_NEAR(p[i], bias > 0 ? 1.0f : 0.0f, 1e-6);
        EXPECT_NEAR(p[i], q[i], 1e-6);
      }
    }
  }
}

TEST_F(SileroVadTest, WholeRecordingEdgeCases) {
  SileroVadModel model(write(tiny_model()), backend_);
  int calls = 0;
  // No samples make (0 + 31) / 32 = 0 windows, so the batch loop is not entered and progress is
  // not called.
  EXPECT_TRUE(model.probabilities({}, [&](double) { return ++calls, true; }).empty());
  EXPECT_EQ(calls, 0);
  // Fewer samples than a chunk: one window, zero-padded on both sides.
  const std::vector<float> few = noise(10, 4);
  // Filling the chunk by hand must not change the result, as the model puts the same 22 zeros
  // after the ten samples.
  std::vector<float> padded(kChunk, 0.0f);
  std::copy(few.begin(), few.end(), padded.begin());
  const std::vector<float> one = model.probabilities(few);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], model.probabilities(padded)[0], 1e-6);
  // A false answer ends the run after the first batch.
  EXPECT_EQ(model.probabilities(noise(700 * kChunk, 5), [](double) { return false; }).size(), 512u);
}

TEST_F(SileroVadTest, StreamingGivesTheWholeRecordingsProbabilities) {
  SileroVadModel model(write(tiny_model()), backend_);
  // 530 whole chunks and seven samples make 531 windows: push computes 530 of them and finish the
  // last.
  const std::vector<float> samples = noise(530 * kChunk + 7, 6);
  const std::vector<float> whole = model.probabilities(samples);
  std::mt19937 random(9);
  // The first round feeds fewer than 100 samples at a time. The second feeds everything in one
  // call, as 600 * 32 = 19200 is more than the 16967 samples there are, so push itself has to
  // split the windows into batches.
  for (int round = 0; round < 2; ++round) {
    VadState state(model);
    std::vector<float> streamed;
    size_t at = 0;
    while (at < samples.size()) {
      // Pieces from nothing up to well over one batch.
      const size_t n = std::min(samples.size() - at, round == 0 ? random() % 100 : 600 * kChunk);
      state.push(samples.data() + at, n, streamed);
      at += n;
    }
    // Zeros that finish adds to fill a chunk are not samples, so the total is complete before it
    // runs.
    EXPECT_EQ(state.total(), static_cast<int64_t>(samples.size()));
    state.finish(streamed);
    ASSERT_EQ(streamed.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(streamed[i], whole[i], 2e-5) << "window " << i;
  }

  // Nothing waits: finish computes no window.
  VadState fresh(model);
  std::vector<float> out;
  fresh.finish(out);
  EXPECT_TRUE(out.empty());
  VadState whole_chunks(model);
  // A recording that ends on a chunk boundary leaves only the context waiting, and finish must not
  // make a fourth window of it.
  whole_chunks.push(samples.data(), 3 * kChunk, out);
  EXPECT_EQ(out.size(), 3u);
  whole_chunks.finish(out);
  EXPECT_EQ(out.size(), 3u);
}

// Silero VAD's published weights on espeak-ng speech padded by sox with silence and noise: the
// regions lie within 100 ms of where the speech is.
TEST_F(SileroVadTest, RealWeightsFindSpokenSpeech) {
  SileroVadModel model(SPEECH_SILERO_GGUF, backend_);
  EXPECT_EQ(model.config().frames, 4);
  EXPECT_TRUE(model.transforms_by_fft());
  const std::string spoken = dir_.file("spoken.wav"), trimmed = dir_.file("trimmed.raw"), mixed = dir_.file("mixed.raw");
  run("espeak-ng -w '" + spoken + "' 'The quick brown fox jumps over the lazy dog.'");
  // Trimmed to the speech itself, at 16 kHz: its length is the known speech.
  run("sox -q '" + spoken + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + trimmed +
      "' silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse");
  // The file is raw 32-bit floats at 16 kHz, so this count over 16000 is the length of the speech
  // in seconds.
  const size_t speech = read_floats(trimmed).size();
  ASSERT_GT(speech, 16000u);
  // Known silence on each side, 1.2 s before and 1.5 s after, fixes where the speech has to be
  // found.
  run("sox -q -r 16000 -c 1 -e floating-point -b 32 -t raw '" + trimmed + "' -e floating-point -b 32 -t raw '" +
      dir_.file("padded.raw") + "' pad 1.2 1.5");
  // The noise has to last as long as the padded speech, hence the extra 1.2 + 1.5 = 2.7 s.
  const double seconds = static_cast<double>(speech) / 16000.0 + 2.7;
  run("sox -q -n -r 16000 -c 1 -e floating-point -b 32 -t raw '" + dir_.file("noise.raw") + "' synth " +
      std::to_string(seconds) + " whitenoise vol 0.01");
  run("sox -q -m -r 16000 -c 1 -e floating-point -b 32 -t raw '" + dir_.file("padded.raw") +
      "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + dir_.file("noise.raw") +
      "' -e floating-point -b 32 -t raw '" + mixed + "'");
  const std::vector<float> audio = read_floats(mixed);

  // One run of the network serves both paddings, which matter only to find_regions.
  const std::vector<float> p = model.probabilities(audio);
  const double onset = 1.2, offset = 1.2 + static_cast<double>(speech) / 16000.0;
  // Without padding the detector's own boundaries lie within 100 ms of the speech; the padding
  // then widens each side by exactly speech_pad_ms.
  for (int64_t pad_ms : {int64_t{0}, int64_t{30}}) {
    DetectionOptions options = read_vad_options(model.file());
    options.speech_pad_ms = pad_ms;
    // With 30 ms of padding the slack is 0.1 + 0.03 = 0.13 s: each edge moves outwards by the
    // padding on top of the detector's own error.
    const double slack = 0.1 + static_cast<double>(pad_ms) / 1000.0;
    const auto regions = find_regions(p, static_cast<int64_t>(audio.size()), 16000, 512, options);
    // A fatal check, because regions[0] is read next.
    ASSERT_EQ(regions.size(), 1u) << "pad " << pad_ms;
    const double start = static_cast<double>(regions[0].first) / 16000.0;
    const double end = static_cast<double>(regions[0].second) / 16000.0;
    EXPECT_NEAR(start, onset, slack) << "pad " << pad_ms;
    EXPECT_NEAR(end, offset, slack) << "pad " << pad_ms;
    std::printf("pad %lld ms: speech %.3f-%.3f s, region %.3f-%.3f s\n", static_cast<long long>(pad_ms), onset,
                offset, start, end);
  }
}

// Nanoseconds each thread of this process has run, by thread id (the scheduler's own count).
std::map<std::string, int64_t> thread_run_times() {
  std::map<std::string, int64_t> times;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    int64_t ns = 0;
    // A thread that ends between the listing and this read yields no number and is left out.
    if (in >> ns) times[task.path().filename().string()] = ns;
  }
  return times;
}

// A 20 ms stream's window is too small a graph to share: on a kept pool of four threads its
// workers stay asleep, where before each window woke them to meet after every node (four
// times slower than one thread).
TEST_F(SileroVadTest, AStreamOnManyThreadsLeavesTheWorkersAsleep) {
  // Taken before the backend and the pool exist, so that removing these ids later leaves only the
  // threads started since.
  const std::map<std::string, int64_t> before_pool = thread_run_times();
  ggml_backend_t backend = start_device(choose_device("cpu"), 4);
  ggml_threadpool_params params = ggml_threadpool_params_default(4);
  // Without polling, idle workers go to sleep. Spinning would count as run time and hide whether a
  // window woke them.
  params.poll = 0;
  ggml_threadpool* pool = ggml_threadpool_new(&params);
  ASSERT_NE(pool, nullptr);
  ggml_backend_cpu_set_threadpool(backend, pool);
  {
    // The enclosing block ends the model and its stream before the backend they use is freed.
    SileroVadModel model(SPEECH_SILERO_GGUF, backend);
    // Measured after loading, so the time spent until then is not held against the stream.
    std::map<std::string, int64_t> workers = thread_run_times();
    for (const auto& [id, ns] : before_pool) workers.erase(id);
    // The calling thread is the fourth of the pool and was already there before it.
    ASSERT_EQ(workers.size(), 3u) << "the pool's three workers";
    const std::vector<float> samples = noise(16000 * 20, 8);
    VadState state(model);
    std::vector<float> p;
    // 320 samples are 20 ms at 16 kHz. With at most 511 left waiting, a push reaches 831 at most,
    // so it computes one window or none.
    for (size_t at = 0; at < samples.size(); at += 320) state.push(samples.data() + at, 320, p);
    state.finish(p);
    // 320000 / 512 = 625 with nothing left over, so finish adds no window.
    EXPECT_EQ(p.size(), samples.size() / 512);
    const std::map<std::string, int64_t> after = thread_run_times();
    for (const auto& [id, ns] : workers) {
      ASSERT_TRUE(after.count(id)) << "worker " << id;
      // The limit covers the whole stream: 1,000,000 / 625 = 1600 ns for each window.
      EXPECT_LT(after.at(id) - ns, 1'000'000) << "worker " << id << " ran for 625 windows";
    }
  }
  // The backend still refers to the pool, so it goes first.
  ggml_backend_free(backend);
  ggml_threadpool_free(pool);
}

}  // namespace
}  // namespace speech

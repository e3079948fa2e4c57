/*
 * Drives a whole model on the CPU from request to samples and checks lengths, guidance batches,
 * early stops and refusals. A fixture is written as a small model file and loaded; a request and a
 * voice then go through synthesize, and the decoded windows arrive in a collecting sink. After a
 * run the tests read the model's last length and the sampler's batch sizes, which describe that
 * latest run, so they must be read before the next synthesis. One test leaves synthesize aside and
 * rebuilds a sampler step by hand from the transformer's graph.
 */
#include "speech/tts/irodori/irodori_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "ggml-cpu.h"
#include "gguf.h"
#include "speech/core/error.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"

namespace speech {
namespace {

using fixtures::IrodoriFixture;
using fixtures::TempDir;

// Owns the CPU backend and frees it at its end, so whatever was allocated on it has to be gone by
// then.
struct Backend {
  Backend() : backend(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(backend, 2); }
  ~Backend() { ggml_backend_free(backend); }
  ggml_backend_t backend;
};

// The order of the members matters. The path needs the folder, and the model needs the path and
// the backend; destruction runs the other way, so the model goes before its backend is freed and
// its folder is removed.
struct Loaded {
  explicit Loaded(const IrodoriFixture& f, const std::string& name = "m.gguf")
      : path(fixtures::irodori_writer(f).write_to(dir.path(), name)),
        model(std::make_unique<IrodoriTtsModel>(path, cpu.backend)) {}
  TempDir dir;
  Backend cpu;
  std::string path;
  std::unique_ptr<IrodoriTtsModel> model;
};

// Speaking without a reference needs the null speaker in the file; a plain fixture leaves it out,
// and synthesis with an empty voice then fails.
IrodoriFixture with_null_speaker() {
  IrodoriFixture f;
  f.null_speaker = true;
  return f;
}

struct Collected {
  std::vector<float> samples;
  int windows = 0;
  int stop_after = -1;
  IrodoriSink sink() {
    // The sink captures this object's address, so the object must stay in place while the sink is
    // in use. The samples are stored before the stop is decided: with stop_after 1 the first
    // window is kept and the call returns false, as 1 < 1 fails.
    return [this](const float* s, uint64_t n) {
      samples.insert(samples.end(), s, s + n);
      ++windows;
      return stop_after < 0 || windows < stop_after;
    };
  }
};

// The fixed seed makes runs of equal requests comparable value by value.
IrodoriRequest request(const std::string& text) {
  IrodoriRequest r;
  r.text = text;
  r.seed = 7;
  return r;
}

// Flattens the outcome to a string: the bare message for an Error, the prefix "other: " for a
// different standard exception, "none" without a throw. The parameter is written for an Error
// alone and otherwise keeps its earlier value.
std::string error_of(const std::function<void()>& step, std::string* parameter = nullptr) {
  try {
    step();
  } catch (const Error& e) {
    if (parameter) *parameter = e.parameter();
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "none";
}

TEST(IrodoriSynthesis, SpeaksAFixedLengthWithoutAReference) {
  Loaded m(with_null_speaker());
  IrodoriRequest r = request("abc");
  r.seconds = 1.5;
  r.tail_given = true;
  // The tail starts from the file's own settings so that keep_tail is the one change; with the
  // tail uncut, the sample count is exactly the requested length.
  r.tail = m.model->tail();
  r.tail.keep_tail = true;
  std::vector<double> progress;
  r.progress = [&](double f) {
    progress.push_back(f);
    return true;
  };
  Collected out;
  m.model->synthesize(r, IrodoriVoice{}, out.sink());
  EXPECT_FALSE(m.model->last_predicted());
  // 1.5 s at 16000 samples a second are 24000 samples, and at 64 samples a frame these fill 375
  // frames.
  EXPECT_EQ(m.model->last_length().samples, 24000);
  EXPECT_EQ(m.model->last_length().frames, 375);
  EXPECT_EQ(out.samples.size(), 24000u);
  EXPECT_GT(out.windows, 1);
  for (float v : out.samples) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  // Four steps give five calls: one before the first step, then one after each step.
  EXPECT_EQ(progress, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  // The file's guidance: text 3 within 0.5..1, no speaker without a reference. Times 0.999,
  // 0.74925, 0.4995, 0.24975: two branches, then one.
  EXPECT_EQ(m.model->sampler().batch_sizes(), (std::vector<size_t>{2, 2, 1, 1}));
  // The same seed gives the same speech.
  Collected again;
  m.model->synthesize(r, IrodoriVoice{}, again.sink());
  EXPECT_EQ(again.samples, out.samples);
}

TEST(IrodoriSynthesis, PredictedLengthCoversWholeFrames) {
  Loaded m(with_null_speaker());
  IrodoriRequest r = request("こんにちは。");
  r.tail_given = true;
  r.tail = m.model->tail();
  r.tail.keep_tail = true;
  Collected out;
  m.model->synthesize(r, IrodoriVoice{}, out.sink());
  EXPECT_TRUE(m.model->last_predicted());
  const IrodoriLength l = m.model->last_length();
  EXPECT_GE(l.frames, m.model->bounds().min_frames);
  // A predicted length is counted in frames, so it ends on a frame's edge; a length given in
  // seconds may end inside one.
  EXPECT_EQ(l.samples, static_cast<int64_t>(l.frames) * 64);
  EXPECT_EQ(out.samples.size(), static_cast<size_t>(l.samples));
}

// One latent frame is sampled and decoded as two, and only its own samples leave.
TEST(IrodoriSynthesis, OneFrameLength) {
  IrodoriFixture f = with_null_speaker();
  // Lowers the shortest allowed length below the 0.002 s asked for here. That is 32 samples at
  // 16000 a second, half of one frame of 64.
  f.min_seconds = 0.001f;
  Loaded m(f);
  IrodoriRequest r = request("abc");
  r.seconds = 0.002;
  r.tail_given = true;
  r.tail = m.model->tail();
  r.tail.keep_tail = true;
  Collected out;
  m.model->synthesize(r, IrodoriVoice{}, out.sink());
  EXPECT_EQ(m.model->last_length().frames, 1);
  EXPECT_EQ(out.samples.size(), 32u);
}

TEST(IrodoriSynthesis, StopsWhenAskedAndRefusesBadRequests) {
  Loaded m(with_null_speaker());
  IrodoriRequest r = request("abc");
  r.seconds = 2;
  // Progress is asked before the first step, so a refusal there leaves no batch recorded and sends
  // no window.
  r.progress = [](double) { return false; };
  Collected none;
  m.model->synthesize(r, IrodoriVoice{}, none.sink());
  EXPECT_TRUE(none.samples.empty());
  EXPECT_TRUE(m.model->sampler().batch_sizes().empty());
  // A sink that says stop after the first window gets no second one.
  r.progress = nullptr;
  Collected first;
  first.stop_after = 1;
  m.model->synthesize(r, IrodoriVoice{}, first.sink());
  EXPECT_EQ(first.windows, 1);
  // The first window carries 12 frames of 64 samples, 768 of the 32000 samples that two seconds
  // hold.
  EXPECT_EQ(first.samples.size(), 12u * 64u);

  std::string parameter;
  EXPECT_EQ(error_of([&] { m.model->synthesize(request("[n]\t"), IrodoriVoice{}, none.sink()); }, &parameter),
            "the text is empty after normalization; give a text to speak");
  EXPECT_EQ(parameter, "text");
  std::string many;
  for (int i = 0; i < 70; ++i) many += "abc ";
  EXPECT_EQ(error_of([&] { m.model->synthesize(request(many), IrodoriVoice{}, none.sink()); }, &parameter)
                .find("tokens long and Irodori-TTS takes at most 64; split it into sentences") != std::string::npos,
            true);
  EXPECT_EQ(parameter, "text");
  IrodoriRequest kept = request("abc");
  kept.tail_given = true;
  kept.tail = m.model->tail();
  kept.tail.keep_tail = true;
  // The conflict is found by comparing with the file's tail: the tests above set keep_tail with
  // unchanged values and pass, while a window larger by one is refused.
  kept.tail.window += 1;
  EXPECT_EQ(error_of([&] { m.model->synthesize(kept, IrodoriVoice{}, none.sink()); }, &parameter),
            "keep_tail leaves the tail uncut, so tail_window_size has no effect; leave out one of them");
  EXPECT_EQ(parameter, "tail_window_size");
  IrodoriRequest caption = request("abc");
  caption.instructions = "calm";
  // The prefix shows that this is not an Error tied to a request option, but an exception for a
  // call that should not have come this far.
  EXPECT_EQ(error_of([&] { m.model->synthesize(caption, IrodoriVoice{}, none.sink()); }),
            "other: a caption reached a file without the caption's encoder");
  // The model stays usable.
  Collected after;
  IrodoriRequest fine = request("abc");
  fine.seconds = 0.5;
  m.model->synthesize(fine, IrodoriVoice{}, after.sink());
  EXPECT_FALSE(after.samples.empty());
}

// A step is one Euler step of the velocity that combines the batch's branches.
TEST(IrodoriSynthesis, SamplerStepCombinesBranches) {
  Loaded m(with_null_speaker());
  IrodoriSampler& sampler = m.model->sampler();
  DitConditions c;
  c.text_rows = 3;
  c.text.assign(static_cast<size_t>(3 * 24), 0.1f);
  for (size_t i = 0; i < c.text.size(); ++i) c.text[i] = std::sin(0.3f * static_cast<float>(i));
  const int32_t frames = 5;
  const std::vector<float> x0 = make_irodori_noise(3, static_cast<size_t>(frames * 4));
  IrodoriGuidance g = sampler.defaults();
  // Without a speaker scale only the text is guided, so the batch has two entries: everything,
  // then everything but the text.
  g.cfg_scale_speaker = 0;
  const std::vector<float> times = sampler.schedule(1, 0);
  const std::vector<float> v = sampler.velocity(c, x0, frames, times, 0, g);
  // The same batch built by hand.
  const auto [branches, scales] = sampler.branches(0, times[0], g);
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_FALSE(branches[1].text);
  ASSERT_EQ(scales, (std::vector<float>{3.0f}));
  Graph graph(encoder_graph_nodes);
  // The time and the step length go in as the sampler would pass them: one step runs from 0.999 to
  // 0, so the length is 0.999.
  ggml_tensor* out = m.model->dit().build(graph, x0, frames, times[0], times[0] - times[1], c, branches, {});
  graph.output(out);
  GallocrPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.cpu.backend)));
  graph.compute(m.cpu.backend, allocator.get());
  const std::vector<float> both = tensor_floats(out);
  for (size_t j = 0; j < x0.size(); ++j) {
    // The output holds the full branch first and the textless one after it. With 0.2 and 0.1 in
    // the two, the guided velocity is 0.2 + 3 * (0.2 - 0.1) = 0.5.
    ASSERT_NEAR(v[j], both[j] + 3.0f * (both[j] - both[x0.size() + j]), 1e-5f) << j;
  }
  const std::vector<float> x1 = sampler.sample(c, x0, frames, 1, g, nullptr);
  for (size_t j = 0; j < x0.size(); ++j) ASSERT_NEAR(x1[j], x0[j] - 0.999f * v[j], 1e-5f) << j;
  // Truncation scales the noise first.
  g.truncation_factor = 0.5f;
  std::vector<float> half = x0;
  for (float& value : half) value *= 0.5f;
  const std::vector<float> vt = sampler.velocity(c, half, frames, times, 0, g);
  const std::vector<float> xt = sampler.sample(c, x0, frames, 1, g, nullptr);
  for (size_t j = 0; j < x0.size(); ++j) ASSERT_NEAR(xt[j], half[j] - 0.999f * vt[j], 1e-5f) << j;
}

TEST(IrodoriSynthesis, MeanFlowRunsOneBranchAStep) {
  IrodoriFixture f = with_null_speaker();
  f.flow = "meanflow";
  Loaded m(f);
  IrodoriRequest r = request("abc");
  r.seconds = 0.5;
  r.steps = 3;
  Collected out;
  m.model->synthesize(r, IrodoriVoice{}, out.sink());
  EXPECT_EQ(m.model->sampler().batch_sizes(), (std::vector<size_t>{1, 1, 1}));
  // MeanFlow times start at exactly 1 and fall in equal parts, where the other flow starts at
  // 0.999.
  EXPECT_EQ(m.model->sampler().schedule(4, 0), (std::vector<float>{1, 0.75f, 0.5f, 0.25f, 0}));
  IrodoriRequest guided = r;
  // The flag alone is enough for the refusal; the guidance values are still the defaults.
  guided.guidance_given = true;
  EXPECT_EQ(error_of([&] { m.model->synthesize(guided, IrodoriVoice{}, out.sink()); }),
            "other: a MeanFlow model takes no guidance, and the options of its file offer none");
}

// A reference voice: three guidance branches inside the window, speaker noise from its rows.
TEST(IrodoriSynthesis, SpeaksWithAReferenceAndSpeakerNoise) {
  Loaded m(IrodoriFixture{});
  std::vector<float> latent(static_cast<size_t>(9 * 4));
  for (size_t i = 0; i < latent.size(); ++i) latent[i] = std::cos(0.2f * static_cast<float>(i));
  const IrodoriVoice voice = m.model->encode_reference(latent);
  // Nine frames in patches of two give four patches; the ninth frame is left over, and the mean
  // row makes it five rows.
  EXPECT_EQ(voice.rows, 5);
  IrodoriRequest r = request("abc");
  r.seconds = 0.5;
  Collected masked;
  m.model->synthesize(r, voice, masked.sink());
  EXPECT_EQ(m.model->sampler().batch_sizes(), (std::vector<size_t>{3, 3, 1, 1}));
  // Starting from the file's defaults keeps the scales as in the first run, so speaker noise is
  // the only difference between the two outputs.
  r.guidance = m.model->sampler().defaults();
  r.guidance_given = true;
  r.guidance.speaker_noise = true;
  Collected noise;
  m.model->synthesize(r, voice, noise.sink());
  ASSERT_EQ(noise.samples.size(), masked.samples.size());
  EXPECT_NE(noise.samples, masked.samples);
  // Without a reference, a file without the null speaker cannot speak.
  EXPECT_EQ(error_of([&] { m.model->synthesize(r, IrodoriVoice{}, masked.sink()); }),
            "other: a voice without a reference reached a file without the null speaker");
}

}  // namespace
}  // namespace speech

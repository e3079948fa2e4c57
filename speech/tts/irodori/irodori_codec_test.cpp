/*
 * Checks the codec's windowed decoding and chunked encoding on small generated models, first
 * through frame ranges, sample counts and refusals, then against a PyTorch reference. Each test
 * builds a model in a temporary directory, loads it on the CPU backend and drives the codec
 * through its public calls. The on_graph hook reports which frames enter each graph, so window
 * bounds can be checked apart from the sound. The last test runs a Python script over the same
 * weights and inputs, compares both forms of the convolutions with its output, and is skipped
 * where torch is not installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "ggml-cpu.h"
#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/reference.h"
#include "speech/testing/refusal.h"
#include "speech/tts/irodori/irodori_codec.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {
namespace {

using fixtures::IrodoriFixture;
using fixtures::TempDir;

// A fixture model written to disk, loaded, and wrapped in a codec; the load applies the Irodori
// layout, so a fixture has to satisfy it before a test can start.
struct Loaded {
  explicit Loaded(const IrodoriFixture& f) : backend(ggml_backend_cpu_init()) {
    writer = fixtures::irodori_writer(f);
    file = ModelFile::load(writer.write_to(dir.path(), "m.gguf"), backend.get(), irodori_tts_layout());
    codec = std::make_unique<IrodoriCodec>(*file, backend.get());
  }
  // Members are destroyed from the last to the first, and that order matters: the codec keeps a
  // reference to the file and the bare backend handle, so it has to go before both.
  TempDir dir;
  fixtures::BackendHandle backend;
  // Kept after the load because check_against_reference hands the writer's tensor bytes to the
  // Python reference.
  fixtures::GgufWriter writer;
  std::shared_ptr<ModelFile> file;
  std::unique_ptr<IrodoriCodec> codec;
};

// One decoder block of rate 2: the worked example's kernels.
IrodoriFixture one_block() {
  IrodoriFixture f;
  // The hop goes with the rates: a single rate of 2 gives 2 samples per frame, as the default
  // fixture's decoder rates 8, 4 and 2 give 64.
  f.hop_length = 2;
  f.encoder_rates = {2};
  f.decoder_rates = {2};
  return f;
}

// One seed repeats its values from run to run, but normal_distribution may differ between standard
// libraries, so expected numbers must be computed in the same run and not stored.
std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(random);
  return v;
}

// Half-open range of latent frames that entered one graph, context included, so it is usually
// wider than the frames whose samples are kept.
struct Window {
  int64_t lo, hi;
};

// What one decode produced: the graphs' ranges, the size of each sink call, and the samples of
// those calls joined in order.
struct Decoded {
  std::vector<Window> windows;
  std::vector<uint64_t> counts;
  std::vector<float> samples;
};

// Decodes with windows of h frames and records everything. The sink returns false once its call
// count equals stop_after; the default -1 never equals a count, so decoding runs to the end.
Decoded decode(IrodoriCodec& codec, const std::vector<float>& latents, int64_t wanted, int h,
               int stop_after = -1) {
  Decoded d;
  codec.on_graph = [&](int64_t lo, int64_t hi) { d.windows.push_back({lo, hi}); };
  // The last window is cut to the frames left, since the codec refuses a policy that asks for
  // more.
  codec.decode(latents, wanted, [&](const irodori::DecodeProgress& p) { return static_cast<int>(std::min<int64_t>(h, p.frames_left)); },
               [&](const float* s, uint64_t n) {
                 d.counts.push_back(n);
                 d.samples.insert(d.samples.end(), s, s + n);
                 return static_cast<int>(d.counts.size()) != stop_after;
               });
  // The hook refers to this call's local record, so it must be cleared before the codec is used
  // again.
  codec.on_graph = nullptr;
  return d;
}

TEST(IrodoriCodec, DecoderContextFollowsTheKernels) {
  Loaded one(one_block());
  // 3 from conv_out, 42 from the residual units, (45 + 1 + 1) / 2 = 22 after the block, 3 from conv_in.
  EXPECT_EQ(one.codec->context(), 25);
  Loaded three(IrodoriFixture{});
  // Rates 8, 4, 2 from the last block: (3 + 42 + 2) / 2 = 23, (23 + 42 + 5) / 4 = 17, (17 + 42 + 11) / 8 = 8; + 3.
  EXPECT_EQ(three.codec->context(), 11);
  // The product of the rates: 8 x 4 x 2.
  EXPECT_EQ(three.codec->hop_length(), 64u);
  EXPECT_EQ(three.codec->latent_dim(), 4u);
  EXPECT_EQ(three.codec->sample_rate(), 16000u);
  EXPECT_EQ(three.codec->codec_sha256(), IrodoriFixture{}.codec_sha256);
}

TEST(IrodoriCodec, WindowsCoverWhatTheRulesSay) {
  Loaded m(one_block());
  IrodoriCodec& codec = *m.codec;
  const int64_t hop = 2;
  const std::vector<float> latents = random_values(40 * 4, 3, 1.0f);
  // One wanted sample, context 11: one window of min(17, total) frames, one sample. With context
  // 25 the window holds the frame and its context, 26 frames.
  Loaded three(IrodoriFixture{});
  // One sample needs one frame, so the policy gives 1, not 5. With 11 frames of context that makes
  // 12, yet the window is widened to 17 where the sequence has them; a sequence of 10 is taken
  // whole.
  for (int64_t total : {int64_t{40}, int64_t{10}}) {
    Decoded one = decode(*three.codec, std::vector<float>(latents.begin(), latents.begin() + total * 4), 1, 5);
    ASSERT_EQ(one.windows.size(), 1u);
    EXPECT_EQ(one.windows[0].lo, 0);
    EXPECT_EQ(one.windows[0].hi, std::min<int64_t>(17, total));
    EXPECT_EQ(one.counts, (std::vector<uint64_t>{1}));
  }
  Decoded one = decode(codec, latents, 1, 5);
  ASSERT_EQ(one.windows.size(), 1u);
  EXPECT_EQ(one.windows[0].hi, 26);
  // Exactly k hops: k frames; one sample more adds a frame cut to one sample.
  Decoded exact = decode(codec, latents, 6 * hop, 6);
  EXPECT_EQ(exact.counts, (std::vector<uint64_t>{12}));
  // 13 samples at hop 2 round up to 7 frames: a window of 6, then one of 1 whose second sample is
  // dropped.
  Decoded more = decode(codec, latents, 6 * hop + 1, 6);
  EXPECT_EQ(more.counts, (std::vector<uint64_t>{12, 1}));
  // Windows carry the context on both sides, up to the sequence's ends.
  Decoded all = decode(codec, latents, 40 * hop, 10);
  ASSERT_EQ(all.windows.size(), 4u);
  EXPECT_EQ(all.windows[0].lo, 0);
  EXPECT_EQ(all.windows[0].hi, 35);
  // This window keeps frames 10 to 20; 25 frames of context would reach from -15 to 45, which is
  // clipped to 0 and 40. The fourth keeps 30 to 40 and so starts at 5.
  EXPECT_EQ(all.windows[1].lo, 0);
  EXPECT_EQ(all.windows[1].hi, 40);
  EXPECT_EQ(all.windows[3].lo, 5);
  EXPECT_EQ(all.windows[3].hi, 40);
  // Windows are cut, not blended: the same samples as one window over everything.
  Decoded whole = decode(codec, latents, 40 * hop, 40);
  ASSERT_EQ(whole.samples.size(), all.samples.size());
  for (size_t i = 0; i < whole.samples.size(); ++i) ASSERT_NEAR(all.samples[i], whole.samples[i], 1e-5f) << i;
  // A sink that says stop: no second graph.
  Decoded stopped = decode(codec, latents, 40 * hop, 10, 1);
  EXPECT_EQ(stopped.windows.size(), 1u);
  // A sequence shorter than 17 frames decodes whole; nothing wanted decodes nothing.
  const std::vector<float> short_latents(latents.begin(), latents.begin() + 5 * 4);
  // Three samples need two frames, hence two windows of one frame.
  Decoded short_one = decode(codec, short_latents, 3, 1);
  ASSERT_EQ(short_one.windows.size(), 2u);
  EXPECT_EQ(short_one.windows[0].hi, 5);
  EXPECT_TRUE(decode(codec, latents, 0, 1).windows.empty());
}

TEST(IrodoriCodec, RefusesWhatItCannotDecode) {
  Loaded m(one_block());
  IrodoriCodec& codec = *m.codec;
  const std::vector<float> latents = random_values(20 * 4, 4, 1.0f);
  auto sink = [](const float*, uint64_t) { return true; };
  try {
    // 40 samples at hop 2 are 20 frames, the count both messages report as left.
    codec.decode(latents, 40, [](const irodori::DecodeProgress&) { return 0; }, sink);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a window of 0 frames with 20 left");
  }
  try {
    codec.decode(latents, 40, [](const irodori::DecodeProgress&) { return 21; }, sink);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a window of 21 frames with 20 left");
  }
  const std::vector<float> one_frame(4, 0.5f);
  try {
    // The policy's answer is valid here; the sequence has no second frame to serve as context, so
    // the window cannot reach two frames. This is a runtime_error, unlike the logic_error for a
    // bad policy.
    codec.decode(one_frame, 2, [](const irodori::DecodeProgress&) { return 1; }, sink);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the decoder takes at least two frames at once");
  }
  Graph graph(64);
  // Three samples are one and a half frames at hop 2; rounding up to whole frames is done in
  // encode, not here.
  EXPECT_THROW(codec.build_encoder(graph, std::vector<float>(3, 0.0f)), std::runtime_error);
}

TEST(IrodoriCodec, ProgressCountsFramesAndAudio) {
  Loaded m(one_block());
  const std::vector<float> latents = random_values(30 * 4, 5, 1.0f);
  std::vector<irodori::DecodeProgress> seen;
  m.codec->decode(latents, 55, [&](const irodori::DecodeProgress& p) {
    seen.push_back(p);
    return static_cast<int>(std::min<int64_t>(10, p.frames_left));
  }, [](const float*, uint64_t) { return true; });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].frames_done, 0);
  // 55 samples round up to 28 frames, decoded as 10, 10 and 8.
  EXPECT_EQ(seen[0].frames_left, 28);
  EXPECT_EQ(seen[0].seconds_per_frame, 0.0);
  EXPECT_EQ(seen[0].elapsed_seconds, 0.0);
  EXPECT_EQ(seen[2].frames_done, 20);
  EXPECT_EQ(seen[2].frames_left, 8);
  EXPECT_DOUBLE_EQ(seen[2].audio_seconds, 40.0 / 16000.0);
  // Only the sign can be checked, as the value is measured time.
  EXPECT_GT(seen[1].seconds_per_frame, 0.0);
}

TEST(IrodoriCodec, EncodesInChunksWithContext) {
  Loaded m(one_block());
  IrodoriCodec& codec = *m.codec;
  const int64_t hop = 2;
  std::vector<std::pair<int64_t, int64_t>> chunks;
  codec.on_graph = [&](int64_t lo, int64_t hi) { chunks.emplace_back(lo, hi); };
  const std::vector<float> samples = random_values(250 * hop, 6, 0.3f);
  const std::vector<float> latents = codec.encode(samples, 100);
  EXPECT_EQ(latents.size(), 250u * 4);
  // Chunks of 100 frames widened by 8 on each side and clipped to the 250: frames 100 to 200 are
  // read as 92 to 208. The context's latents are dropped, so 250 frames come out.
  EXPECT_EQ(chunks, (std::vector<std::pair<int64_t, int64_t>>{{0, 108}, {92, 208}, {192, 250}}));
  codec.on_graph = nullptr;
}

TEST(IrodoriCodec, PadsShortEndsByReflection) {
  Loaded m(IrodoriFixture{});
  IrodoriCodec& codec = *m.codec;
  const int64_t hop = 64;
  EXPECT_TRUE(codec.encode({}, 100).empty());
  // Reflection does not repeat the last sample, so n samples can supply only n - 1 more. 32
  // samples would need 32 and have 31; 33 need 31 and are the shortest input that fills a frame of
  // 64.
  for (int64_t n : {int64_t{1}, hop / 2}) {
    EXPECT_TRUE(fixtures::raises_error([&] { codec.encode(std::vector<float>(static_cast<size_t>(n), 0.1f), 100); },
                                       ErrorCode::out_of_range, "",
                                       "the reference is shorter than one frame of the codec"))
        << n;
  }
  EXPECT_EQ(codec.encode(random_values(static_cast<size_t>(hop / 2 + 1), 7, 0.3f), 100).size(), 4u);
  EXPECT_EQ(codec.encode(random_values(static_cast<size_t>(3 * hop), 7, 0.3f), 100).size(), 12u);
  // k hops and one sample: hop - 1 samples reflected about the last one.
  const std::vector<float> samples = random_values(static_cast<size_t>(3 * hop + 1), 8, 0.3f);
  std::vector<float> reflected = samples;
  // The last sample is index 192, so the copies run from 191 down to 129 and complete a fourth
  // frame.
  for (int64_t i = 0; i < hop - 1; ++i) reflected.push_back(samples[static_cast<size_t>(3 * hop - 1 - i)]);
  const std::vector<float> a = codec.encode(samples, 100);
  const std::vector<float> b = codec.encode(reflected, 100);
  ASSERT_EQ(a.size(), 16u);
  // Exact equality holds because both calls should feed the network identical samples.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << i;
}

// The decoder over a whole sequence, windowed, and the chunked encoder match a double-precision
// PyTorch codec over the same weights.
void check_against_reference(const IrodoriFixture& f, int64_t frames, int64_t sample_frames, int window) {
  Loaded m(f);
  nlohmann::json config;
  // The reference reads the very bytes the model file was written from, one raw file per codec
  // tensor, with the shapes in the config.
  for (const fixtures::GgufWriter::Tensor& t : m.writer.tensors()) {
    if (t.name.rfind("codec.", 0) != 0) continue;
    config["shapes"][t.name] = t.shape;
    std::ofstream(m.dir.file(t.name + ".f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size()));
  }
  config["latent_dim"] = f.latent;
  config["hop_length"] = f.hop_length;
  config["encoder_rates"] = f.encoder_rates;
  config["decoder_rates"] = f.decoder_rates;
  // Must equal the chunk size given to encode below, because chunk borders affect the result when
  // the encoder reaches past its context.
  config["chunk_frames"] = 20;
  // The samples end in a partial frame of hop * 5 / 8 in integer arithmetic: 40 samples at hop 64,
  // 1 at hop 2.
  const std::vector<float> latents = random_values(static_cast<size_t>(frames) * f.latent, 9, 1.0f);
  // Not a whole number of frames: the end is reflected.
  const std::vector<float> samples = random_values(static_cast<size_t>(sample_frames * f.hop_length + f.hop_length * 5 / 8), 10, 0.3f);
  auto dump = [&](const std::string& name, const std::vector<float>& v) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script starts.
    std::ofstream(m.dir.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  };
  dump("latents.f32", latents);
  dump("samples.f32", samples);
  std::ofstream(m.dir.file("config.json")) << config.dump();
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/irodori/irodori_codec_reference.py' '" + m.dir.path().string() + "' '" +
                              m.dir.file("config.json") + "'";
  // A failed ASSERT leaves only this function, so the caller still goes on to its next fixture.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto read = [&](const std::string& name) {
    const std::vector<uint8_t> bytes = fixtures::read_file(m.dir.file(name));
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
  };
  const std::vector<float> want_samples = read("decoded_ref.f32");
  const std::vector<float> want_latents = read("encoded_ref.f32");
  float largest = 0;
  for (float v : want_samples) largest = std::max(largest, std::fabs(v));
  // Guards against a nearly silent reference, which a decoder returning zeros would match within
  // the tolerance.
  EXPECT_GT(largest, 0.05f);
  // Convolutions as one product over unfolded rows, and as one product per tap (other backends).
  // The first form is only checked if the fixture's weights are ones that unfold.
  // (The encoder's first convolution reads one channel of samples and keeps its own form.)
  for (const char* weight : {"codec.dec.conv_in.weight", "codec.dec.blk.0.res.0.conv1.weight",
                             "codec.enc.blk.0.res.0.conv1.weight"}) {
    ASSERT_TRUE(m.codec->has_unfolded(weight)) << weight;
  }
  for (bool unfolded : {true, false}) {
    SCOPED_TRACE(unfolded ? "unfolded rows" : "a product per tap");
    m.codec->use_unfolded_convolutions(unfolded);
    const Decoded got = decode(*m.codec, latents, frames * f.hop_length, window);
    ASSERT_EQ(got.samples.size(), want_samples.size());
    for (size_t i = 0; i < want_samples.size(); ++i) ASSERT_NEAR(got.samples[i], want_samples[i], 2e-4f) << "sample " << i;
    const std::vector<float> encoded = m.codec->encode(samples, 20);
    ASSERT_EQ(encoded.size(), want_latents.size());
    for (size_t i = 0; i < want_latents.size(); ++i) {
      // The tolerance is absolute up to magnitude 1 and relative above it: a latent of 5 may
      // differ by 0.001.
      ASSERT_NEAR(encoded[i], want_latents[i], 2e-4f * std::max(1.0f, std::fabs(want_latents[i]))) << "value " << i;
    }
  }
}

// Three blocks whose context fits in 8 frames, and one block (hop 2) whose encoder reaches further
// than the chunks' context, so that where each chunk starts and ends shows.
TEST(IrodoriCodec, MatchesTheReference) {
  if (!fixtures::python_has("torch")) {
    GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap to check the codec";
  }
  {
    SCOPED_TRACE("three blocks");
    // 45 frames in windows of 7 leave a last window of 3; the samples make 51 frames, encoded as
    // 20, 20 and 11.
    check_against_reference(IrodoriFixture{}, 45, 50, 7);
  }
  {
    SCOPED_TRACE("one block");
    check_against_reference(one_block(), 90, 70, 20);
  }
}

}  // namespace
}  // namespace speech

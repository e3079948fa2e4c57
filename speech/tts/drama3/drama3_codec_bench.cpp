// The DRAMA-3 audio decoder and codec at sizes near the catalogue's model (random weights):
// audio decoder 2048 wide (the text model's hidden size), 16 query and 4 key/value heads of 64
// with rotary 32, feed-forward 4096, 8 codebooks of 1024 codes, 2 shared layers, Q8_0
// matrices; codec at 24 kHz with 1280 samples a frame (encoder 32 wide and rates 2·4·5·8,
// latent 512, down-sampling 2·2, decoder 1024 wide and rates 8·5·4·2, two-layer transformers
// of 8 heads of 64 with a 64-frame window, 8 codebooks), F16 matrices. Counters: audio decoder
// ms per frame after a 64-row prompt; codec decoding ms per second of audio in 128-frame
// windows with full state; codec encoding ms per second of a 2-second recording.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/model_file.h"
#include "speech/core/model_keys.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/drama3_codec_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"
#include "speech/tts/drama3/drama3_audio_decoder.h"
#include "speech/tts/drama3/drama3_codec.h"
#include "speech/tts/drama3/drama3_codec_file.h"

namespace speech {
namespace {

using fixtures::GgufWriter;
using peer::Clock;

// Query heads span 16 x 64 = 1024 values, half the model width, and key/value heads 4 x 64 = 256,
// so the attention projections below are not square.
constexpr int64_t ad_dim = 2048;
constexpr int64_t ad_heads = 16;
constexpr int64_t ad_kv_heads = 4;
constexpr int64_t ad_head_dim = 64;
constexpr int64_t ad_ffn = 4096;
constexpr int64_t ad_codebooks = 8;
constexpr int64_t ad_vocab = 1024;
constexpr int64_t ad_shared = 2;
constexpr int64_t ad_prompt = 64;

// Every type a benchmark file holds.
const Storage& any_storage() {
  // Each TensorSpec keeps a pointer to this object, so it is a function-local static: one address,
  // valid until the program ends. A local copy would leave those pointers dangling.
  static const Storage storage = [] {
    Storage s;
    s.releases = {{GGML_TYPE_F32, "0.7.0"}, {GGML_TYPE_F16, "0.7.0"}, {GGML_TYPE_Q8_0, "0.7.0"}};
    return s;
  }();
  return storage;
}

// Checks nothing: the file's own tensors are the list.
Layout bench_layout(bool codec) {
  // With `codec` set, the codec's real layout derives the list from the file's size keys, so
  // codec_shape() must satisfy its rules. Otherwise the list echoes each tensor's own name and
  // shape.
  return Layout{"drama3", 1, "write it again",
                [codec](const ModelFile& file) {
                  std::vector<TensorSpec> list;
                  if (codec) {
                    drama3_codec_layout(list, file);
                    return list;
                  }
                  gguf_context* keys = file.keys();
                  for (int64_t i = 0; i < gguf_get_n_tensors(keys); ++i) {
                    ggml_tensor* t = ggml_get_tensor(file.meta(), gguf_get_tensor_name(keys, i));
                    list.push_back({t->name, {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, &any_storage()});
                  }
                  return list;
                },
                {},
                {},
                {}};
}

// Q8_0 blocks of small random weights, written straight in the block format.
void add_q8(GgufWriter& w, const std::string& name, std::vector<int64_t> shape, std::mt19937& random) {
  // A Q8_0 block packs 32 weights into 34 bytes: a two-byte F16 scale, then 32 signed bytes. ggml
  // quantizes along the first dimension, so shape[0] must be a multiple of 32; the sizes used here
  // (1024, 2048, 4096) are.
  int64_t count = 1;
  for (int64_t s : shape) count *= s;
  const int64_t blocks = count / 32;
  std::vector<uint8_t> data(static_cast<size_t>(blocks) * 34);
  // Weights reach about 0.5 / sqrt(inputs), which keeps a product's output from growing with its
  // width. For 2048 inputs the scale is 0.5 / (127 x 45.25), about 8.7e-5; for 4096 it is about
  // 6.15e-5, just above the smallest normal F16 value, so a much wider matrix would lose precision
  // in the scale.
  const ggml_fp16_t scale = ggml_fp32_to_fp16(0.5f / (127.0f * std::sqrt(static_cast<float>(shape[0]))));
  for (int64_t b = 0; b < blocks; ++b) {
    uint8_t* block = data.data() + b * 34;
    std::memcpy(block, &scale, 2);
    for (int i = 0; i < 32; i += 4) {
      // One 32-bit draw fills four weights, each byte read back as a value from -128 to 127.
      const uint32_t r = random();
      std::memcpy(block + 2 + i, &r, 4);
    }
  }
  w.add_raw(name, std::move(shape), GGML_TYPE_Q8_0, std::move(data));
}

GgufWriter audio_decoder_writer() {
  GgufWriter w;
  const std::string a = "drama3.audio_decoder.";
  // The semantic ids run from 2000 to 3023, exactly ad_vocab = 1024 of them. The token ids the
  // benchmark passes in must stay inside this range.
  w.set(key::architecture, "drama3")
      .set(key::layout, uint32_t{1})
      .set(a + "dim", uint32_t{ad_dim})
      .set(a + "n_head", uint32_t{ad_heads})
      .set(a + "n_local_heads", uint32_t{ad_kv_heads})
      .set(a + "head_dim", uint32_t{ad_head_dim})
      .set(a + "rotary_dim", uint32_t{32})
      .set(a + "num_codebooks", uint32_t{ad_codebooks})
      .set(a + "vocab_size", uint32_t{ad_vocab})
      .set(a + "shared_enrichment_layers", uint32_t{ad_shared})
      .set(a + "vq_backbone_codebooks", uint32_t{3})
      .set(a + "norm_eps", 1e-5f)
      .set(a + "rope_base", 10000.0f)
      .set("drama3.semantic_start_token_id", uint32_t{2000})
      .set("drama3.semantic_end_token_id", uint32_t{2000 + ad_vocab - 1});
  // A fixed seed gives the same weights on each run. The generator is shared by all add_q8 calls,
  // so reordering them changes every matrix that follows.
  std::mt19937 random(5);
  const std::vector<float> ones(ad_dim, 1.0f);
  const std::vector<float> head_ones(ad_head_dim, 1.0f);
  // One table holds the rows of seven codebooks end to end: 7 x 1024 = 7168 rows.
  add_q8(w, "ad.codebook_embd", {ad_dim, (ad_codebooks - 1) * ad_vocab}, random);
  // Writes one transformer block under prefix p. Shared and per-codebook blocks have the same
  // tensors, and norms are all ones so that they leave the scale of their input alone.
  auto block = [&](const std::string& p) {
    add_q8(w, p + "embd", {ad_dim, ad_vocab}, random);
    for (const char* n : {"enorm", "hnorm"}) w.add_f32(p + n, {ad_dim}, ones);
    // Takes 2 x 2048 = 4096 inputs, two model-width vectors joined, and returns to the model
    // width.
    add_q8(w, p + "eh_proj", {2 * ad_dim, ad_dim}, random);
    for (const char* n : {"final_norm", "attn_norm", "ffn_norm"}) w.add_f32(p + n, {ad_dim}, ones);
    add_q8(w, p + "attn_q", {ad_dim, ad_head_dim * ad_heads}, random);
    add_q8(w, p + "attn_gate", {ad_dim, ad_head_dim * ad_heads}, random);
    add_q8(w, p + "attn_k", {ad_dim, ad_head_dim * ad_kv_heads}, random);
    add_q8(w, p + "attn_v", {ad_dim, ad_head_dim * ad_kv_heads}, random);
    w.add_f32(p + "attn_q_norm", {ad_head_dim}, head_ones);
    w.add_f32(p + "attn_k_norm", {ad_head_dim}, head_ones);
    add_q8(w, p + "attn_output", {ad_head_dim * ad_heads, ad_dim}, random);
    add_q8(w, p + "ffn_gate", {ad_dim, ad_ffn}, random);
    add_q8(w, p + "ffn_up", {ad_dim, ad_ffn}, random);
    add_q8(w, p + "ffn_down", {ad_ffn, ad_dim}, random);
  };
  // Two shared blocks, then seven blocks and seven heads: the `b + 1` bound stops one short of the
  // eight codebooks.
  for (int64_t b = 0; b < ad_shared; ++b) block("ad.shared." + std::to_string(b) + ".");
  for (int64_t b = 0; b + 1 < ad_codebooks; ++b) block("ad.layer." + std::to_string(b) + ".");
  for (int64_t b = 0; b + 1 < ad_codebooks; ++b) add_q8(w, "ad.head." + std::to_string(b), {ad_dim, ad_vocab}, random);
  return w;
}

// The sizes depend on each other and drama3_codec_layout rejects a mismatch. Rates 2 x 4 x 5 x 8 =
// 320 times factors 2 x 2 give the hop of 1280; 32 doubled four times is the latent width 512;
// 1024 can be halved four times, to 64; and 8 heads of 64 span 512. Change one and the others must
// follow.
fixtures::Drama3CodecFixture codec_shape() {
  fixtures::Drama3CodecFixture f;
  f.file_type = 1;
  f.sample_rate = 24000;
  f.encoder_dim = 32;
  f.encoder_rates = {2, 4, 5, 8};
  f.latent_dim = 512;
  f.downsample_factors = {2, 2};
  f.decoder_dim = 1024;
  f.decoder_rates = {8, 5, 4, 2};
  f.hop_length = 1280;
  f.codebook_dim = 8;
  f.codebook_size = 1024;
  f.semantic_codebook_size = 1024;
  f.residual_codebooks = 7;
  f.encoder_layers = 2;
  f.encoder_heads = 8;
  f.encoder_head_dim = 64;
  f.encoder_window = 64;
  f.quantizer_layers = 2;
  f.quantizer_heads = 8;
  f.quantizer_head_dim = 64;
  f.quantizer_window = 64;
  return f;
}

// Member order matters: members are destroyed in reverse, so the decoder and codec go before the
// files they were built from, and the files before the backend and the directory they were loaded
// from.
struct Loaded {
  fixtures::TempDir dir;
  fixtures::BackendHandle backend{ggml_backend_cpu_init()};
  std::shared_ptr<ModelFile> decoder_file;
  std::shared_ptr<ModelFile> codec_file;
  std::unique_ptr<Drama3AudioDecoder> decoder;
  std::unique_ptr<Drama3Codec> codec;

  Loaded() {
    decoder_file = ModelFile::load(audio_decoder_writer().write_to(dir.path(), "ad.gguf"), backend.get(), bench_layout(false));
    codec_file = ModelFile::load(fixtures::drama3_codec_writer(codec_shape()).write_to(dir.path(), "codec.gguf"),
                                 backend.get(), bench_layout(true));
    decoder = std::make_unique<Drama3AudioDecoder>(*decoder_file, backend.get());
    // The first size, 64 + 512 = 576, is the one each pass gives to reset().
    decoder->reserve(ad_prompt + 512, ad_prompt + 1);
    codec = std::make_unique<Drama3Codec>(*codec_file, backend.get());
    // Must match the 128 frames that each decode() call in the benchmark passes.
    codec->reserve_decoding(128);
  }
};

void BM_Drama3AudioDecoderAndCodec(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // Loading sits outside the timed loop, so reading the files and building the models never enters
  // the counters.
  Loaded& m = peer::loaded_once<Loaded>();
  peer::CpuThreads pool(m.backend.get(), threads);

  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> states(static_cast<size_t>(ad_prompt * ad_dim));
  for (float& v : states) v = unit(random);
  // 65 rows of 9 values, one more row than `states` has. Only the first column is set, with ids
  // 2000 to 2064; the eight codebook columns stay zero.
  std::vector<int32_t> rows(static_cast<size_t>((ad_prompt + 1) * (ad_codebooks + 1)), 0);
  for (size_t r = 0; r <= ad_prompt; ++r) rows[r * (ad_codebooks + 1)] = 2000 + static_cast<int32_t>(r);
  // Every frame is drawn from this same state and this same first row, so the input does not vary
  // between draws.
  const std::vector<float> hidden(states.begin(), states.begin() + ad_dim);
  const std::vector<int32_t> row(rows.begin(), rows.begin() + ad_codebooks + 1);
  // Picks the largest logit, the first one on a tie, and ignores its first argument. No random
  // draw is involved, so the cost of sampling stays small and the choice repeatable.
  auto greedy = [](int32_t, std::span<const float> logits) {
    return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  };

  const fixtures::Drama3CodecFixture shape = codec_shape();
  // 128 x 1280 / 24000 is about 6.83 seconds of audio per window.
  const double window_seconds = 128.0 * shape.hop_length / shape.sample_rate;
  // 128 frames of 8 codes make 1024 entries. As 37 is odd, i x 37 modulo 1024 hits each code from
  // 0 to 1023 exactly once, so the table look-ups are spread out and every code is in range.
  std::vector<int32_t> codes(128 * static_cast<size_t>(shape.residual_codebooks + 1));
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int32_t>((i * 37) % 1024);
  // Two seconds of a sine at about 191 Hz; the encoder's counter below divides by the same 2, so
  // the two must change together.
  std::vector<float> recording(2 * static_cast<size_t>(shape.sample_rate));
  for (size_t i = 0; i < recording.size(); ++i) recording[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));

  double frame_ms = 0, decode_ms = 0, encode_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    // Starting each pass from a reset and the same prompt keeps passes comparable.
    m.decoder->reset(ad_prompt + 512);
    m.decoder->prefill(states, rows, ad_prompt);
    std::vector<int32_t> drawn;
    // One frame is drawn before the clock starts, so costs that fall only on the first draw stay
    // out of the mean.
    m.decoder->draw_frame(drawn, hidden, row, 2005, greedy);
    const int frames = 16;
    Clock::time_point t0 = Clock::now();
    // The ids run from 2005 to 2020, inside the semantic range.
    for (int i = 0; i < frames; ++i) m.decoder->draw_frame(drawn, hidden, row, 2005 + i, greedy);
    frame_ms += peer::seconds_since(t0) * 1000.0 / frames;

    m.codec->reset_decoding();
    m.codec->decode(codes, 128);  // fills the caches and the context
    t0 = Clock::now();
    // The second window is the one timed, because the first starts with no history and would do
    // less work.
    const std::vector<float> samples = m.codec->decode(codes, 128);
    // Dividing by the window's length turns time per call into time per second of audio: 683 ms
    // for 6.83 seconds counts as 100.
    decode_ms += peer::seconds_since(t0) * 1000.0 / window_seconds;
    // Without a use of the result the optimizer would be free to drop work whose output nobody
    // reads.
    benchmark::DoNotOptimize(samples.data());

    t0 = Clock::now();
    const std::vector<int32_t> encoded = m.codec->encode(recording);
    encode_ms += peer::seconds_since(t0) * 1000.0 / 2.0;
    benchmark::DoNotOptimize(encoded.data());
    ++runs;
  }
  // The sums hold one per-unit figure for each pass, so dividing by the passes gives a plain mean.
  state.counters["ad_ms/frame"] = frame_ms / runs;
  state.counters["codec_decode_ms/s"] = decode_ms / runs;
  state.counters["codec_encode_ms/s"] = encode_ms / runs;
  // Share of real time the codec's decoding takes of the speech it makes.
  state.counters["codec_decode_rtf"] = decode_ms / runs / 1000.0;
}

// Arg is the thread count and each count gets exactly two passes. The unit affects only the
// library's own time column, which also includes the prefill and the untimed warm-up calls; the
// counters stay in milliseconds.
BENCHMARK(BM_Drama3AudioDecoderAndCodec)->Arg(1)->Arg(4)->Arg(8)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech

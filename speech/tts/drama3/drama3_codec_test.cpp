/*
 * Tests the drama3 codec from its file layout up to whole encode and decode runs. Layout tests
 * build small GGUF files in memory, change one thing and compare the refusal message. Numeric
 * tests load such a file on the CPU backend, write inputs and tensors to a temporary directory,
 * run a NumPy reference script over them and compare its results within a tolerance. Codes travel
 * codebook by codebook, and values travel row after row. Decoding keeps state between calls, so
 * several tests depend on the order of decode and reset calls. Tests that need the reference are
 * skipped when NumPy is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "ggml-cpu.h"
#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/drama3_codec_fixture.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"
#include "speech/testing/refusal.h"
#include "speech/tts/drama3/drama3_codec.h"
#include "speech/tts/drama3/drama3_codec_blocks.h"
#include "speech/tts/drama3/drama3_codec_file.h"
#include "speech/tts/drama3/drama3_file.h"

namespace speech {
namespace {

using fixtures::Drama3CodecFixture;
using fixtures::GgufWriter;
using fixtures::TempDir;

const std::string advice = family_advice("drama3");

// The codec's share of the drama3 layout, alone.
const Layout& codec_layout() {
  // Being local to the function, the layout is built at the first call, which comes from inside a
  // test, so the file-level advice string is already initialised by then.
  static const Layout layout{"drama3", 1, advice,
                             [](const ModelFile& file) {
                               std::vector<TensorSpec> list;
                               drama3_codec_layout(list, file);
                               return list;
                             },
                             {},
                             {},
                             {}};
  return layout;
}

using BackendPtr = fixtures::BackendHandle;

// The message a file is refused with, or an empty string when the layout accepts it. Both outcomes
// can therefore be checked with one string comparison.
std::string refusal(const GgufWriter& w) { return fixtures::layout_refusal(w, codec_layout()); }

// The change edits the fixture before the writer is made from it. Calls such as set or drop_tensor
// on the returned writer edit the finished file instead, which is how a test makes one key or
// tensor disagree with the rest.
GgufWriter codec_file(const std::function<void(Drama3CodecFixture&)>& change = {}) {
  Drama3CodecFixture f;
  // Calling an empty std::function throws, and empty is the default here, so plain codec_file()
  // needs this check.
  if (change) change(f);
  return fixtures::drama3_codec_writer(f);
}

TEST(Drama3CodecFile, AcceptsTheFixtures) {
  EXPECT_EQ(refusal(codec_file()), "");
  EXPECT_EQ(refusal(codec_file([](Drama3CodecFixture& f) { f.file_type = 1; })), "");
  // Rates that differ between the directions in order and length, and several blocks.
  EXPECT_EQ(refusal(codec_file([](Drama3CodecFixture& f) {
              // Both directions must give the same hop: 2 * 4 * 5 * 2 = 80 when encoding and 10 *
              // 4 * 2 = 80 when decoding.
              f.encoder_rates = {2, 4, 5};
              f.decoder_rates = {10, 4};
              f.downsample_factors = {2};
              f.hop_length = 80;
              // The latent width doubles once per encoder block, so three rates take a width of 4
              // to 4 * 2 * 2 * 2 = 32. The head widths below grow with it because heads times head
              // width must equal the latent width.
              f.latent_dim = 32;
              f.encoder_head_dim = 16;
              f.quantizer_head_dim = 16;
            })),
            "");
  // One residual stage, numbered 0, and two down-sampling factors read backwards by the up side.
  EXPECT_EQ(refusal(codec_file([](Drama3CodecFixture& f) {
              f.residual_codebooks = 1;
              f.downsample_factors = {1, 2};
            })),
            "");
}

// The rules are checked in a fixed order and the first broken one gives the message. Each case
// therefore has to satisfy the rules before the one it is about, and a reordering of the checks
// can change the expected text.
TEST(Drama3CodecFile, RulesInOrder) {
  const std::string strides = " is empty, holds a stride below 1 or names more stages than the file holds tensors";
  struct Case {
    const char* name;
    GgufWriter file;
    std::string message;
  };
  // Messages are compared whole. In the capped case 65536 * 65536 is 2^32, beyond 32 bits, and the
  // hop length is 2147483647, the largest int32. A product that merely stops at that limit must
  // not count as equal to it.
  const Case cases[] = {
      {"empty encoder rates", codec_file().set_array("drama3.codec.encoder_rates", std::vector<int32_t>{}), "drama3.codec.encoder_rates" + strides},
      {"zero decoder rate", codec_file().set_array("drama3.codec.decoder_rates", std::vector<int32_t>{0}), "drama3.codec.decoder_rates" + strides},
      {"negative factor", codec_file().set_array("drama3.codec.downsample_factors", std::vector<int32_t>{-1}),
       "drama3.codec.downsample_factors" + strides},
      {"too many stages", codec_file().set_array("drama3.codec.downsample_factors", std::vector<int32_t>(10000, 1)),
       "drama3.codec.downsample_factors" + strides},
      {"hop length", codec_file().set("drama3.codec.hop_length", uint32_t{8}),
       "drama3.codec.encoder_rates and downsample_factors do not multiply to drama3.codec.hop_length"},
      {"capped product", codec_file()
                                .set_array("drama3.codec.encoder_rates", std::vector<int32_t>{65536, 65536, 1})
                                .set("drama3.codec.hop_length", uint32_t{2147483647}),
       "drama3.codec.encoder_rates and downsample_factors do not multiply to drama3.codec.hop_length"},
      {"decoder product", codec_file().set_array("drama3.codec.decoder_rates", std::vector<int32_t>{4}),
       "drama3.codec.decoder_rates and downsample_factors do not multiply to drama3.codec.hop_length"},
      {"latent width", codec_file().set("drama3.codec.latent_dim", uint32_t{16}),
       "drama3.codec.latent_dim is not encoder_dim doubled by each encoder block"},
      {"31 encoder blocks", codec_file().set_array("drama3.codec.encoder_rates", [] {
         // The rates still multiply to 2, so the hop length rule passes and the width rule is
         // reached. Doubling a width 31 times leaves the int32 range even from 1, and this must
         // end in a refusal and not in a wrapped number that happens to match.
         std::vector<int32_t> rates(31, 1);
         rates[0] = 2;
         return rates;
       }()),
       "drama3.codec.latent_dim is not encoder_dim doubled by each encoder block"},
      {"decoder width", codec_file().set("drama3.codec.decoder_dim", uint32_t{9}),
       "drama3.codec.decoder_dim cannot be halved by each decoder block"},
      {"encoder heads", codec_file([](auto& f) { f.encoder_heads = 4; }),
       "drama3.codec.encoder_transformer.heads of drama3.codec.encoder_transformer.head_dim do not span the codec's "
       "width, or the heads are of an odd width, which RoPE turns in pairs"},
      {"odd quantizer heads", codec_file([](auto& f) { f.quantizer_heads = 8; f.quantizer_head_dim = 1; }),
       "drama3.codec.quantizer_transformer.heads of drama3.codec.quantizer_transformer.head_dim do not span the "
       "codec's width, or the heads are of an odd width, which RoPE turns in pairs"},
  };
  // The loop uses EXPECT, so one wrong message does not hide the cases after it. The case name
  // tells them apart in the output.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.file), c.message) << c.name;
}

TEST(Drama3CodecFile, ReadersAndTensorsKeepTheirOwnMessages) {
  // These refusals come from the key readers and the tensor checks, and only a part of each
  // message is matched. A count of zero residual codebooks is refused with the key's name.
  EXPECT_NE(refusal(codec_file([](auto& f) { f.residual_codebooks = 0; }))
                .find("the key drama3.codec.residual_codebooks of "),
            std::string::npos);
  EXPECT_NE(refusal(codec_file().remove_key("drama3.codec.sha256")).find("has no key drama3.codec.sha256"),
            std::string::npos);
  EXPECT_NE(refusal(codec_file().retype_key("drama3.codec.hop_length", GGUF_TYPE_INT32))
                .find("the key drama3.codec.hop_length of "),
            std::string::npos);
  // The default fixture numbers its residual codebooks 0 and 1, so this removes the last one.
  EXPECT_NE(refusal(codec_file().drop_tensor("codec.q.residual.1.codebook")).find("codec.q.residual.1.codebook"),
            std::string::npos);
  // A tensor of the F32 record stored in half precision, and a kernel of the wrong length.
  GgufWriter half = codec_file();
  // The old tensor is dropped before the new one is added, so that the name occurs once.
  half.drop_tensor("codec.dec.out_conv.bias").add_f16("codec.dec.out_conv.bias", {1}, {0.5f});
  EXPECT_NE(refusal(half).find("codec.dec.out_conv.bias"), std::string::npos);
  GgufWriter taps = codec_file();
  // The shape holds 4 * 1 * 5 = 20 values, matching the data, so the tensor is consistent in
  // itself and it is the layout that has to refuse it.
  taps.drop_tensor("codec.dec.out_conv.weight").add_f32("codec.dec.out_conv.weight", {4, 1, 5}, std::vector<float>(20));
  EXPECT_NE(refusal(taps).find("codec.dec.out_conv.weight"), std::string::npos);
}

// The groups and their order; no codec tensor may be stored below half precision.
TEST(Drama3CodecFile, TensorGroupsAndStorage) {
  TempDir dir;
  const std::string path = codec_file().write_to(dir.path(), "m.gguf");
  auto file = ModelFile::open(path, codec_layout());
  // The list is built a second time from the opened file, to look at the specs themselves and not
  // just at whether the file was accepted.
  std::vector<TensorSpec> list;
  drama3_codec_layout(list, *file);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().name, "codec.enc.in_conv.weight");
  EXPECT_EQ(list.back().name, "codec.dec.out_conv.bias");
  size_t half = 0;
  for (const TensorSpec& s : list) {
    EXPECT_TRUE(is_codec_tensor(s.name)) << s.name;
    // Storage is checked in two places, the overall list of types and the candidates for each file
    // type, because a quantized type could enter through either.
    for (ggml_type t : s.storage->types()) EXPECT_TRUE(t == GGML_TYPE_F32 || t == GGML_TYPE_F16) << s.name;
    for (const auto& [file_type, candidates] : s.storage->by_file_type) {
      for (ggml_type t : candidates) EXPECT_TRUE(t == GGML_TYPE_F32 || t == GGML_TYPE_F16) << s.name;
    }
    // Records are compared by address, so this relies on drama3_f16_storage() returning the same
    // object at each call. The count must end above zero, or the checks would also pass with every
    // tensor kept in F32.
    if (s.storage == &drama3_f16_storage()) ++half;
  }
  EXPECT_GT(half, 0u);
  EXPECT_EQ(drama3_f32_storage().types(), std::vector<ggml_type>{GGML_TYPE_F32});
  // The return type is spelled out because a pointer and nullptr would not deduce to one type. The
  // result points into the list, so the list must not grow while it is in use.
  auto find = [&](const std::string& name) -> const TensorSpec* {
    for (const TensorSpec& s : list) if (s.name == name) return &s;
    return nullptr;
  };
  const TensorSpec* unit = find("codec.dec.blk.0.res.2.conv1.weight");
  ASSERT_NE(unit, nullptr);
  // Shapes start with the dimension that lies together in memory and are filled up with ones. This
  // kernel has 7 taps between 4 and 4 channels, and the codebook checked below holds 16 entries of
  // 4 values.
  EXPECT_EQ(unit->shape, (Shape{4, 4, 7, 1}));
  ASSERT_NE(find("codec.enc.blk.0.tf.blk.0.ffn_gate"), nullptr);
  EXPECT_EQ(find("codec.enc.blk.0.tf.blk.0.ffn_gate")->shape, (Shape{8, 24, 1, 1}));
  EXPECT_EQ(find("codec.q.residual.1.codebook")->shape, (Shape{4, 16, 1, 1}));
  EXPECT_EQ(find("codec.q.semantic.codebook")->storage, &drama3_f32_storage());
  EXPECT_EQ(find("codec.q.down.0.conv.weight")->shape, (Shape{16, 8, 1, 1}));
  EXPECT_EQ(find("codec.q.up.0.convnext.pw1.weight")->shape, (Shape{8, 32, 1, 1}));
  EXPECT_NE(find("codec.q.post.norm"), nullptr);
  // The fixture has no third layer here, so a spec with index 2 would mean that one layer too many
  // was appended.
  EXPECT_EQ(find("codec.q.pre.blk.2.attn_q"), nullptr);
}

// ---- numeric checks against the NumPy reference ----

struct Loaded {
  // The writer is kept next to the loaded file because run_reference reads the tensor bytes from
  // it. The backend has to exist before the load, which receives it.
  explicit Loaded(const Drama3CodecFixture& f = {}) : fixture(f), writer(fixtures::drama3_codec_writer(f)) {
    backend.reset(ggml_backend_cpu_init());
    file = ModelFile::load(writer.write_to(dir.path(), "codec.gguf"), backend.get(), codec_layout());
  }
  // Members are built in this order and destroyed in reverse: the file goes before the backend it
  // was loaded on, and the directory, which the writer's output goes to, is made first and removed
  // last.
  TempDir dir;
  Drama3CodecFixture fixture;
  GgufWriter writer;
  BackendPtr backend;
  std::shared_ptr<ModelFile> file;
};

bool have_numpy() { return fixtures::python_has("numpy"); }

using fixtures::write_floats;

template <typename T>
std::vector<T> read_values(const std::string& path) {
  // The bytes are taken in the machine's own order, and the count is rounded down: 10 bytes read
  // as floats give 2 values. The copy avoids reading T from a buffer of bytes that is not aligned
  // for it.
  const std::vector<uint8_t> bytes = fixtures::read_file(path);
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// Writes every tensor widened to f32 and runs the reference with the jobs in `jobs` (JSON members).
void run_reference(const Loaded& m, const std::string& jobs) {
  std::ostringstream shapes;
  bool first = true;
  // Each tensor goes to its own file named after it, while its shape goes to the config, since the
  // raw floats carry none. The data comes from the writer and not from the loaded model, so the
  // loader is part of what the comparison tests.
  for (const GgufWriter::Tensor& t : m.writer.tensors()) {
    std::vector<float> values;
    if (t.type == GGML_TYPE_F16) {
      const auto* half = reinterpret_cast<const ggml_fp16_t*>(t.data.data());
      for (size_t i = 0; i < t.data.size() / 2; ++i) values.push_back(ggml_fp16_to_fp32(half[i]));
    } else {
      // Anything that is not F16 is taken as 4-byte floats. This holds because the codec stores
      // its tensors in F32 and F16 alone; another type would need a branch of its own.
      values.resize(t.data.size() / 4);
      std::memcpy(values.data(), t.data.data(), t.data.size());
    }
    write_floats(m.dir.file(t.name + ".f32"), values);
    shapes << (first ? "" : ",") << "\"" << t.name << "\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) shapes << (i ? "," : "") << t.shape[i];
    shapes << "]";
    first = false;
  }
  const Drama3CodecFixture& f = m.fixture;
  // Formats strides as a JSON array, so {2, 4, 5} becomes [2,4,5] and an empty vector becomes [].
  auto list = [](const std::vector<int32_t>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(v[i]);
    }
    return s + "]";
  };
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // config before the script is started. The comma before the jobs is left out when there are
  // none, which keeps the JSON valid.
  std::ofstream(m.dir.file("config.json"))
      << "{\"shapes\":{" << shapes.str() << "},\"transformers\":{\"encoder\":{\"layers\":" << f.encoder_layers
      << ",\"heads\":" << f.encoder_heads << ",\"head_dim\":" << f.encoder_head_dim << ",\"window\":" << f.encoder_window
      << ",\"rope_base\":" << f.encoder_rope_base << ",\"norm_eps\":" << f.encoder_norm_eps
      << "},\"quantizer\":{\"layers\":" << f.quantizer_layers << ",\"heads\":" << f.quantizer_heads
      << ",\"head_dim\":" << f.quantizer_head_dim << ",\"window\":" << f.quantizer_window
      << ",\"rope_base\":" << f.quantizer_rope_base << ",\"norm_eps\":" << f.quantizer_norm_eps
      << "}},\"residual_codebooks\":" << f.residual_codebooks << ",\"codebook_size\":" << f.codebook_size
      << ",\"semantic_codebook_size\":" << f.semantic_codebook_size << ",\"hop_length\":" << f.hop_length
      << ",\"latent_dim\":" << f.latent_dim << ",\"encoder_rates\":" << list(f.encoder_rates)
      << ",\"decoder_rates\":" << list(f.decoder_rates) << ",\"downsample_factors\":" << list(f.downsample_factors)
      << (jobs.empty() ? "" : ",") << jobs << "}";
  // The script gets the directory for its inputs and results and the path of the config. The
  // single quotes keep a path with spaces in one piece.
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/drama3/drama3_codec_reference.py' '" + m.dir.path().string() + "' '" +
                              m.dir.file("config.json") + "'";
  // ASSERT_EQ leaves the function by a plain return, which is why this helper returns void. The
  // command is printed on failure so that it can be repeated by hand.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The seed is fixed per caller, so a failing comparison comes back with the same numbers at the
// next run. Values lie between -scale and scale.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(random);
  return v;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const std::string& what) {
  // The sizes must agree first, since the loop indexes both vectors by the length of the second.
  // It stops at the first value that differs and so prints one message instead of thousands. A
  // tolerance of 0 asks for equal values.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << what << " value " << i;
}

// One block to compare: the operation and tensor prefix as the reference script receives them, the
// size of the random input, and the function that adds the same operation to a graph.
struct Block {
  const char* op;
  const char* prefix;
  // The dilation for causal_conv, the stride or factor for the resampling blocks, and 0 where the
  // operation takes none. The build function repeats the number, and the two must agree or
  // different operations are compared.
  int64_t arg;
  int64_t width;
  int64_t frames;
  std::function<ggml_tensor*(const CodecGraph&, ggml_tensor*)> build;
};

// Every block on random frames, including the one-frame cases, against the reference.
TEST(Drama3CodecBlocks, MatchTheReference) {
  if (!have_numpy()) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  Loaded m;
  using G = const CodecGraph&;
  // The index of a block gives its seed and its file names. The strided cases use 8 and 2 frames
  // at stride 2, whole multiples of the stride, and the one-frame cases leave a convolution no
  // earlier input to look back at.
  const std::vector<Block> blocks = {
      {"linear", "codec.q.down.0.conv", 0, 16, 5, [](G g, ggml_tensor* x) { return g.linear(x, "codec.q.down.0.conv"); }},
      {"causal_conv", "codec.dec.blk.0.res.1.conv1", 3, 4, 9,
       [](G g, ggml_tensor* x) { return g.causal_conv(x, "codec.dec.blk.0.res.1.conv1", 3); }},
      {"causal_conv", "codec.dec.blk.0.res.0.conv2", 9, 4, 6,
       [](G g, ggml_tensor* x) { return g.causal_conv(x, "codec.dec.blk.0.res.0.conv2", 9); }},
      {"causal_conv", "codec.enc.out_conv", 9, 8, 1, [](G g, ggml_tensor* x) { return g.causal_conv(x, "codec.enc.out_conv", 9); }},
      {"convnext", "codec.q.up.0.convnext", 0, 8, 6, [](G g, ggml_tensor* x) { return g.convnext(x, "codec.q.up.0.convnext"); }},
      {"frame_upsample", "codec.q.up.0.conv", 2, 8, 4, [](G g, ggml_tensor* x) { return g.frame_upsample(x, "codec.q.up.0.conv", 2); }},
      {"transposed_conv", "codec.dec.blk.0.up", 2, 8, 5, [](G g, ggml_tensor* x) { return g.transposed_conv(x, "codec.dec.blk.0.up", 2); }},
      {"transposed_conv", "codec.dec.blk.0.up", 2, 8, 1, [](G g, ggml_tensor* x) { return g.transposed_conv(x, "codec.dec.blk.0.up", 2); }},
      {"strided_conv", "codec.enc.blk.0.down", 2, 4, 8, [](G g, ggml_tensor* x) { return g.strided_conv(x, "codec.enc.blk.0.down", 2); }},
      {"strided_conv", "codec.enc.blk.0.down", 2, 4, 2, [](G g, ggml_tensor* x) { return g.strided_conv(x, "codec.enc.blk.0.down", 2); }},
      {"snake", "codec.dec.blk.0.snake", 0, 8, 3, [](G g, ggml_tensor* x) { return g.snake(x, "codec.dec.blk.0.snake"); }},
  };
  std::string jobs = "\"blocks\":[";
  // Each block as it is, and with the convolutions' taps as one product over unfolded rows.
  const UnfoldedConvolutions unfolded(*m.file, {"codec.dec.blk.0.res.1.conv1.weight", "codec.enc.out_conv.weight"},
                                      m.backend.get());
  // Without this check the second pass could fall back to the ordinary convolution and still
  // match, proving nothing about the unfolded one.
  ASSERT_NE(unfolded.find("codec.enc.out_conv.weight"), nullptr);
  std::vector<std::vector<float>> got, got_unfolded;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    // Each block gets a seed of its own, from 100 upwards, so no two blocks share the same random
    // stream.
    const std::vector<float> x = random_values(static_cast<size_t>(b.width * b.frames), 100 + static_cast<uint32_t>(i));
    const std::string input = "block_" + std::to_string(i) + ".in";
    write_floats(m.dir.file(input), x);
    jobs += std::string(i ? "," : "") + "{\"op\":\"" + b.op + "\",\"prefix\":\"" + b.prefix + "\",\"arg\":" +
            std::to_string(b.arg) + ",\"width\":" + std::to_string(b.width) + ",\"input\":\"" + input + "\"}";
    for (const UnfoldedConvolutions* u : {static_cast<const UnfoldedConvolutions*>(nullptr), &unfolded}) {
      Graph graph(32768);
      CodecGraph g{graph, *m.file, u};
      ggml_tensor* y = b.build(g, graph.input_f32(x, b.width, b.frames));
      graph.output(y);
      // An allocator of its own: one planned for a graph whose weight at the same place was still
      // to be placed trips the allocator's checks when that weight comes already placed.
      AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend.get())));
      // The result is read back inside this scope, because the allocator owns the memory the
      // graph's values lie in and frees it at the end of the pass.
      graph.compute(m.backend.get(), allocator.get());
      (u == nullptr ? got : got_unfolded).push_back(tensor_floats(y));
    }
  }
  // The script is started once for all blocks, after the loop has collected their jobs, and the
  // results are compared afterwards.
  run_reference(m, jobs + "]");
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::vector<float> want = read_values<float>(m.dir.file("block_" + std::to_string(i) + ".ref"));
    const std::string what = std::string(blocks[i].op) + " " + std::to_string(i);
    expect_near(got[i], want, 1e-4f, what);
    expect_near(got_unfolded[i], want, 1e-4f, what + " unfolded");
  }
}

TEST(Drama3CodecBlocks, OneTapConvolutionAddsNoFrames) {
  Loaded m;
  Graph graph(32768);
  CodecGraph g{graph, *m.file};
  // A causal convolution pads (taps - 1) * dilation frames on the left. With one tap that is 0 * 9
  // = 0, so 3 frames stay 3, and the graph has no input besides the 12 random values. The graph is
  // only built here, not computed.
  ggml_tensor* y = g.causal_conv(graph.input_f32(random_values(12, 3), 4, 3), "codec.dec.blk.0.res.0.conv2", 9);
  EXPECT_EQ(y->ne[0], 4);
  EXPECT_EQ(y->ne[1], 3);
  EXPECT_EQ(graph.inputs().size(), 1u);
}

TEST(Drama3CodecTransformer, RopeTablesAreRoundedToBfloat16) {
  // Between 1 and 2 a bfloat16 has 7 fraction bits, a step of 0.0078125. The ties below lie half a
  // step from both neighbours, while 1.005 is nearer to 1.0078125 than to 1.
  EXPECT_EQ(round_to_bfloat16(1.0f), 1.0f);
  EXPECT_EQ(round_to_bfloat16(0.0f), 0.0f);
  EXPECT_EQ(round_to_bfloat16(1.00390625f), 1.0f);     // a tie goes to the even neighbour
  EXPECT_EQ(round_to_bfloat16(1.01171875f), 1.015625f);  // a tie from an odd neighbour goes up
  EXPECT_EQ(round_to_bfloat16(1.005f), 1.0078125f);
  EXPECT_TRUE(std::isnan(round_to_bfloat16(std::nanf(""))));
  // Five positions from 3 on, with heads of width 8, give 4 pairs a row and so 5 * 4 = 20 values.
  const RopeTables t = codec_rope_values(3, 5, 8, 10000.0f);
  ASSERT_EQ(t.cos.size(), 20u);
  for (float v : t.cos) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    // A bfloat16 is the upper half of a float, so a value that was rounded has its lower 16 bits
    // clear.
    EXPECT_EQ(bits & 0xFFFFu, 0u);
  }
  // Row 0 is position 3; pair 0 turns by the position itself.
  EXPECT_EQ(t.cos[0], round_to_bfloat16(std::cos(3.0f)));
  // Row 4 is position 3 + 4 = 7. Pair 1 of a head of width 8 turns by 7 / 10000^(2/8) = 7 / 10, so
  // the expected value is the rounded sine of 0.7.
  EXPECT_EQ(t.sin[4 * 4 + 1], round_to_bfloat16(std::sin(7.0f / std::pow(10000.0f, 0.25f))));
  // At position 0 no pair turns, so every cosine is 1 and every sine is 0.
  const RopeTables zero = codec_rope_values(0, 1, 8, 10000.0f);
  for (float v : zero.cos) EXPECT_EQ(v, 1.0f);
  for (float v : zero.sin) EXPECT_EQ(v, 0.0f);
}

// The transformed rows and, for a run with caches, the rows each layer keeps for the next window.
// The caches stay empty for a run without them.
struct TransformerRun {
  std::vector<float> output;
  std::vector<std::vector<float>> caches;
};

// Runs one transformer over rows that start at the given position. A null `caches` means a single
// run with nothing kept; a vector of empty caches means a first window whose layers have no rows
// yet but shall return some.
TransformerRun run_transformer(const Loaded& m, const std::vector<float>& x, int64_t rows, int64_t position,
                               const std::vector<std::vector<float>>* caches, const std::string& prefix = "codec.q.post",
                               const std::string& keys = "drama3.codec.quantizer_transformer.") {
  const int64_t d = m.fixture.latent_dim;
  Graph graph(32768);
  CodecGraph g{graph, *m.file};
  std::vector<ggml_tensor*> inputs;
  if (caches != nullptr) {
    // A layer without rows is passed as a null tensor. Otherwise the row count follows from the
    // size: 16 values at width 8 are 2 rows.
    for (const auto& c : *caches) inputs.push_back(c.empty() ? nullptr : graph.input_f32(c, d, static_cast<int64_t>(c.size()) / d));
  }
  // The vector is passed by address because the transformer replaces its entries with the caches
  // for the next window. What the loops below read is therefore the new state, not what was put
  // in.
  ggml_tensor* y = g.transformer(graph.input_f32(x, d, rows), prefix, keys, position, caches ? &inputs : nullptr);
  graph.output(y);
  // The new caches are registered as outputs like the result, since they are read back after the
  // computation too.
  for (ggml_tensor* c : inputs) if (c != nullptr) graph.output(c);
  AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend.get())));
  graph.compute(m.backend.get(), allocator.get());
  TransformerRun run{tensor_floats(y), {}};
  for (ggml_tensor* c : inputs) run.caches.push_back(c != nullptr ? tensor_floats(c) : std::vector<float>{});
  return run;
}

// Eleven rows with window 3 (several query blocks) at position 5 against the reference; then
// the same rows as 4 and 7 with the caches carried equal the single run.
TEST(Drama3CodecTransformer, MatchesTheReferenceAndWindowsJoin) {
  if (!have_numpy()) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  Loaded m;
  const int64_t d = m.fixture.latent_dim;
  const int64_t rows = 11;
  const std::vector<float> x = random_values(static_cast<size_t>(d * rows), 21);
  write_floats(m.dir.file("transformer.in"), x);
  // The single run serves twice, against the reference and as the expected result of the two
  // windows.
  const TransformerRun whole = run_transformer(m, x, rows, 5, nullptr);
  run_reference(m, "\"transformer\":{\"input\":\"transformer.in\",\"width\":8,\"prefix\":\"codec.q.post\","
                   "\"keys\":\"quantizer\",\"position\":5}");
  expect_near(whole.output, read_values<float>(m.dir.file("transformer.ref")), 1e-4f, "transformer");

  std::vector<std::vector<float>> caches(m.fixture.quantizer_layers);
  const std::vector<float> first(x.begin(), x.begin() + 4 * d);
  const std::vector<float> second(x.begin() + 4 * d, x.end());
  // The first window has 4 rows at position 5, so the second must start at 5 + 4 = 9. It gets the
  // caches the first returned; with another position or with empty caches its first rows would
  // come out differently.
  const TransformerRun a = run_transformer(m, first, 4, 5, &caches);
  ASSERT_EQ(a.caches.size(), caches.size());
  for (const auto& c : a.caches) EXPECT_EQ(c.size(), static_cast<size_t>(2 * d));  // window - 1 rows
  const TransformerRun b = run_transformer(m, second, 7, 9, &a.caches);
  std::vector<float> joined = a.output;
  joined.insert(joined.end(), b.output.begin(), b.output.end());
  // The bound is tighter than against the reference, because both sides come from the same code
  // and differ only in how the rows were split.
  expect_near(joined, whole.output, 1e-5f, "two windows");
}

TEST(Drama3CodecTransformer, EncoderTransformerMatchesTheReference) {
  if (!have_numpy()) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  Loaded m;
  const int64_t rows = 9;  // window 4: three query blocks
  const std::vector<float> x = random_values(static_cast<size_t>(8 * rows), 22);
  write_floats(m.dir.file("transformer.in"), x);
  const TransformerRun run =
      run_transformer(m, x, rows, 0, nullptr, "codec.enc.blk.0.tf", "drama3.codec.encoder_transformer.");
  run_reference(m, "\"transformer\":{\"input\":\"transformer.in\",\"width\":8,\"prefix\":\"codec.enc.blk.0.tf\","
                   "\"keys\":\"encoder\",\"position\":0}");
  expect_near(run.output, read_values<float>(m.dir.file("transformer.ref")), 1e-4f, "encoder transformer");
}

TEST(Drama3CodecTransformer, WindowOfOneKeepsNoRows) {
  Drama3CodecFixture f;
  f.quantizer_window = 1;
  Loaded m(f);
  std::vector<std::vector<float>> caches(f.quantizer_layers);
  const std::vector<float> x = random_values(24, 4);
  const TransformerRun run = run_transformer(m, x, 3, 0, &caches);
  // With a window of 1 there are 1 - 1 = 0 rows to carry. The entries stay null after the run and
  // are returned as empty vectors.
  for (const auto& c : run.caches) EXPECT_TRUE(c.empty());
  // Each row sees only itself: the last row comes out as it would alone at its position.
  const TransformerRun alone = run_transformer(m, std::vector<float>(x.begin() + 16, x.end()), 1, 2, nullptr);
  // Row 2 starts at value 2 * 8 = 16. The run on its own was given position 2, so that its
  // rotation is the same.
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(run.output[16 + i], alone.output[i], 1e-5f);
}

std::vector<int32_t> random_codes(int64_t frames, int32_t entries, uint32_t seed, int32_t codebooks = 3) {
  std::mt19937 random(seed);
  // The distribution includes both ends, hence entries - 1 for the largest valid code.
  std::uniform_int_distribution<int32_t> code(0, entries - 1);
  std::vector<int32_t> codes(static_cast<size_t>(frames * codebooks));
  for (int32_t& c : codes) c = code(random);
  return codes;
}

// Codebook-major codes of frames [from, from + count) of a run of `frames`.
std::vector<int32_t> window_of(const std::vector<int32_t>& codes, int64_t frames, int64_t from, int64_t count) {
  std::vector<int32_t> part;
  // The number of codebooks follows from the size. For 3 codebooks of 25 frames, the window of 8
  // frames from frame 4 takes the indices 4 to 11, 29 to 36 and 54 to 61.
  for (int64_t k = 0; k < static_cast<int64_t>(codes.size()) / frames; ++k) {
    part.insert(part.end(), codes.begin() + k * frames + from, codes.begin() + k * frames + from + count);
  }
  return part;
}

// Windows of 4, 8 and 13 frames (the third with 16 context rows and full caches) after a
// reset, with codes outside the codebooks, against the reference's windowed decoding.
TEST(Drama3Codec, DecodesWindowsLikeTheReference) {
  if (!have_numpy()) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  Loaded m;
  Drama3Codec codec(*m.file, m.backend.get());
  // Reserving leaves the decoding state as it was, so the position is still 0 and there is no
  // context yet.
  codec.reserve_decoding(16);
  EXPECT_EQ(codec.position(), 0);
  EXPECT_TRUE(codec.context().empty());
  const int64_t frames = 25;
  std::vector<int32_t> codes = random_codes(frames, 16, 5);
  // One code outside the 16 entries falls into each window and each codebook: frame 3 of codebook
  // 0, frame 7 of codebook 1 and frame 20 of codebook 2. The windows cover frames 0 to 3, 4 to 11
  // and 12 to 24.
  codes[3] = -1;
  codes[frames + 7] = 16;
  codes[2 * frames + 20] = 1000;
  write_floats(m.dir.file("codes.i32"), std::vector<float>(reinterpret_cast<const float*>(codes.data()),
                                                           reinterpret_cast<const float*>(codes.data()) + codes.size()));
  std::vector<float> samples;
  int64_t at = 0;
  for (int64_t n : {4, 8, 13}) {
    const std::vector<float> part = codec.decode(window_of(codes, frames, at, n), n);
    EXPECT_EQ(part.size(), static_cast<size_t>(n * 4));
    at += n;
    EXPECT_EQ(codec.position(), at);
    // The context holds the latest 16 rows of 8 values at most: 4 rows after the first window, 12
    // after the second and 16 after the third, when 25 have gone by.
    EXPECT_EQ(codec.context().size(), static_cast<size_t>(std::min<int64_t>(at, 16) * 8));
    for (const auto& w : codec.layer_windows()) EXPECT_EQ(w.size(), static_cast<size_t>(2 * 8));
    samples.insert(samples.end(), part.begin(), part.end());
  }
  run_reference(m, "\"decode\":{\"input\":\"codes.i32\",\"windows\":[4,8,13]}");
  expect_near(samples, read_values<float>(m.dir.file("decode.ref")), 2e-4f, "decoding");
  for (float s : samples) {
    EXPECT_LE(s, 1.0f);
    EXPECT_GE(s, -1.0f);
  }
  // A reset decodes the first window again as the first time.
  codec.reset_decoding();
  // Four frames of 4 samples, compared with the first 16 samples. Context rows or layer windows
  // left over from the earlier run would show up here.
  const std::vector<float> again = codec.decode(window_of(codes, frames, 0, 4), 4);
  expect_near(again, std::vector<float>(samples.begin(), samples.begin() + 16), 1e-6f, "after a reset");
}

TEST(Drama3Codec, ClampsCodesAndRefusesBrokenWindows) {
  Loaded m;
  Drama3Codec codec(*m.file, m.backend.get());
  EXPECT_EQ(codec.codebook_count(), 3);
  // Two frames of three codebooks, codebook by codebook: -1 and 0, then 0 and 15, then 3 and 16.
  // The codes outside the range move to the nearest end, -1 to 0 and 16 to 15.
  std::vector<int32_t> low = {-1, 0, 0, 15, 3, 16};
  std::vector<int32_t> clamped = {0, 0, 0, 15, 3, 15};
  const std::vector<float> a = codec.decode(low, 2);
  codec.reset_decoding();
  const std::vector<float> b = codec.decode(clamped, 2);
  // Clamping makes the inputs identical, so the samples must be equal and no tolerance is allowed.
  expect_near(a, b, 0.0f, "clamped codes");
  // One frame: hop_length samples, one context row, one row per layer window.
  codec.reset_decoding();
  EXPECT_EQ(codec.decode({1, 2, 3}, 1).size(), 4u);
  EXPECT_EQ(codec.context().size(), 8u);
  for (const auto& w : codec.layer_windows()) EXPECT_EQ(w.size(), 8u);
  // Five codes match neither count: 0 frames is refused as such, and 2 frames need 6 codes.
  for (int64_t frames : {0, 2}) {
    try {
      codec.decode({1, 2, 3, 4, 5}, frames);
      ADD_FAILURE() << "decoded a broken window";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::out_of_range);
      EXPECT_EQ(e.message(), "the codec's decoder takes a whole number of frames of 3 codes");
    }
  }
  // The refused calls must leave the state of the one good frame untouched, so the caller can go
  // on decoding after an error.
  EXPECT_EQ(codec.position(), 1);
  EXPECT_EQ(codec.context().size(), 8u);
}

// Many windows never carry more than 16 context rows or window - 1 rows per layer.
TEST(Drama3Codec, StateStaysBounded) {
  Loaded m;
  Drama3Codec codec(*m.file, m.backend.get());
  const std::vector<int32_t> codes = random_codes(10, 16, 9);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(codec.decode(codes, 10).size(), 40u);
    // Ten rows after the first window, then 16 for good, though 40 frames pass through. The
    // position keeps counting all of them.
    EXPECT_EQ(codec.context().size(), static_cast<size_t>(std::min(10 * (i + 1), 16) * 8));
    for (const auto& w : codec.layer_windows()) EXPECT_EQ(w.size(), 16u);
  }
  EXPECT_EQ(codec.position(), 40);
}

TEST(Drama3Codec, EncodesLikeTheReference) {
  if (!have_numpy()) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  Loaded m;
  Drama3Codec codec(*m.file, m.backend.get());
  std::vector<float> samples(37);
  // The two amplitudes add up to 0.7 at most, so the signal stays within -1 and 1. The length of
  // 37 is no multiple of the hop of 4, so the last frame has to be filled up.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.6f * std::sin(0.37f * static_cast<float>(i)) + 0.1f * std::cos(1.3f * static_cast<float>(i * i));
  write_floats(m.dir.file("samples.f32"), samples);
  const std::vector<float> latents = random_values(6 * 8, 31, 2.0f);
  write_floats(m.dir.file("latents.f32"), latents);
  const std::vector<int32_t> codes = codec.encode(samples);
  // The quantizer is also run alone on random latents, which shows whether a mismatch in the codes
  // comes from it or from the stages before it.
  const std::vector<int32_t> quantized = codec.quantize(latents, 6);
  run_reference(m, "\"encode\":\"samples.f32\",\"quantize\":\"latents.f32\"");
  EXPECT_EQ(codes.size(), 10u * 3u);  // ceil(37 / 4) frames
  // Codes are indices, so they must be equal; a neighbouring entry is a different sound and not a
  // small error.
  EXPECT_EQ(codes, read_values<int32_t>(m.dir.file("encode.ref")));
  EXPECT_EQ(quantized, read_values<int32_t>(m.dir.file("quantize.ref")));
  for (int32_t c : codes) {
    EXPECT_GE(c, 0);
    EXPECT_LT(c, 16);
  }
}

TEST(Drama3Codec, FramesOfARecording) {
  Loaded m;
  Drama3Codec codec(*m.file, m.backend.get());
  EXPECT_EQ(codec.encode({0.5f}).size(), 3u);
  // One sample is that sample and three zeros.
  EXPECT_EQ(codec.encode({0.5f}), codec.encode({0.5f, 0.0f, 0.0f, 0.0f}));
  // Eight samples fill two frames and give 2 * 3 = 6 codes. A ninth sample opens a third frame,
  // which gives 9.
  EXPECT_EQ(codec.encode(std::vector<float>(8, 0.25f)).size(), 6u);
  EXPECT_EQ(codec.encode(std::vector<float>(9, 0.25f)).size(), 9u);
  try {
    codec.encode({});
    ADD_FAILURE() << "encoded nothing";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::out_of_range);
    EXPECT_EQ(e.message(), "the codec has no audio to encode");
  }
  // Zero values for 0 frames and 7 values for one frame of 8 are both refused. An empty list is an
  // error here, not an empty result.
  for (size_t count : {size_t{0}, size_t{7}}) {
    try {
      codec.quantize(std::vector<float>(count), count == 0 ? 0 : 1);
      ADD_FAILURE() << "quantized a broken list";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "the codec's quantizer takes a whole number of frames of 8 values");
    }
  }
  // Encoding leaves the decoding state alone.
  codec.decode({1, 2, 3}, 1);
  // The decoder stands at position 1 from the call before, and encoding three frames in between
  // must not move it.
  codec.encode(std::vector<float>(12, 0.1f));
  EXPECT_EQ(codec.position(), 1);
}

// The codec inside a whole model file, loaded alone as voice making loads it.
TEST(Drama3Codec, RunsOnTheModelFile) {
  TempDir dir;
  BackendPtr backend(ggml_backend_cpu_init());
  const fixtures::Drama3Fixture f;
  auto file = ModelFile::load(fixtures::drama3_writer(f).write_to(dir.path(), "model.gguf"), backend.get(),
                              drama3_file_layout(), [](const std::string& name) { return is_codec_tensor(name); });
  // The filter loads the codec's tensors alone. This one belongs to the rest of the model and must
  // stay unloaded, while the codec below still works.
  EXPECT_FALSE(file->is_loaded("token_embd"));
  Drama3Codec codec(*file, backend.get());
  EXPECT_EQ(codec.codebook_count(), static_cast<int32_t>(f.codebooks));
  codec.reserve_decoding(128);
  const std::vector<int32_t> codes = random_codes(6, static_cast<int32_t>(f.codes), 8, codec.codebook_count());
  const std::vector<float> samples = codec.decode(codes, 6);
  EXPECT_EQ(samples.size(), static_cast<size_t>(6 * codec.hop_length()));
  // The round trip keeps the number of codes, because 6 frames of samples are again 6 frames. The
  // codes themselves are not compared, as encoding does not have to return the ones that were
  // decoded.
  EXPECT_EQ(codec.encode(samples).size(), codes.size());
}

TEST(Drama3Codec, HalfPrecisionFileDecodes) {
  Drama3CodecFixture f;
  f.file_type = 1;
  Loaded m(f);
  // A half-precision file stores this kernel in F16 but keeps the codebook in F32, so both types
  // meet in one decoding run.
  EXPECT_EQ(m.file->tensor_type("codec.dec.in_conv.weight"), GGML_TYPE_F16);
  EXPECT_EQ(m.file->tensor_type("codec.q.semantic.codebook"), GGML_TYPE_F32);
  Drama3Codec codec(*m.file, m.backend.get());
  codec.reserve_decoding(128);
  const std::vector<int32_t> codes = random_codes(5, 16, 2);
  const std::vector<float> s = codec.decode(codes, 5);
  EXPECT_EQ(s.size(), 20u);
  for (float v : s) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(codec.encode(s).size(), 15u);
  // F16 rows unfolded for the F16 weights give what a product per tap gives.
  codec.reset_decoding();
  // The first run used the default, so the switch comes after the reset and before the second
  // decode. The bound of 1e-3 is wider than elsewhere, since the two ways of computing with F16
  // weights need not round alike.
  codec.use_unfolded_convolutions(false);
  expect_near(codec.decode(codes, 5), s, 1e-3f, "a product per tap");
}

}  // namespace
}  // namespace speech

/*
 * Pins down which model files are accepted and the exact error text for those that are not. The
 * TensorFile tests write JSON headers by hand, wrap them with container and pass them to
 * read_tensor_file. The ModelLoading tests start from a valid generated ModelSpec, change one
 * aspect, serialize it with write_model and pass the bytes to load_model. A changed tensor usually
 * has its shape and data altered together, so that the container checks pass and the loader's own
 * check is the one reached.
 */
#include "ranker/tensor_file.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ranker/model.h"
#include "ranker/testing/model_writer.h"

namespace tovami::ranker {
namespace {

using testing::container;
using testing::ModelSpec;
using testing::random_model;
using testing::Storage;
using testing::TensorData;
using testing::write_model;

// Lowest byte first, the order in which the reader assembles floats.
std::string f32_bytes(std::initializer_list<float> values) {
  std::string out;
  for (float f : values) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  return out;
}

// Returns "ok" on success, so a faulty input that is wrongly accepted shows up as a text mismatch
// instead of an access to a missing error.
std::string error_of(const std::string& bytes) {
  auto file = read_tensor_file(bytes);
  return file ? "ok" : file.error().message();
}

TEST(TensorFile, ContainerFaults) {
  const std::string eight(8, '\0');
  // The length field holds 2 here, low byte first, so raising byte 0 makes it claim three header
  // bytes where two follow.
  std::string too_long = container("{}", "");
  too_long[0] = static_cast<char>(too_long[0] + 1);  // one byte past the end
  // Adding the eight length bytes to this value wraps to 0, which a bounds check based on that sum
  // would let through.
  std::string huge(8, '\xFF');
  huge[0] = static_cast<char>(0xF8);  // 2^64 - 8
  // Eight bytes of data, shared by most cases below, so a span of [0,8] fits exactly and [0,9] is
  // one too long.
  const std::string f32x2 = f32_bytes({1.0f, 2.0f});
  // One faulty container with the text it must produce. Each case should hold a single fault,
  // because the reader stops at the first one; the exception is the case with two bad dtypes,
  // which shows that "a" is reported before "b" although "b" is written first.
  struct Case {
    const char* what;
    std::string bytes;
    // Left empty where only the "model header: " prefix is checked, as the rest of the text is not
    // fixed here. In the reversed span the data is 24 bytes long, so 8 and 4 both lie inside and
    // only their order is wrong. With zero rows the scale count also is 0 and matches, so the
    // refusal comes from the rule against zero rows.
    std::string error;
  } cases[] = {
      {"seven bytes", std::string(7, '\0'), "model file is truncated"},
      {"length past the end", too_long, "model file is truncated"},
      {"length 2^64-8", huge + "{}", "model file is truncated"},
      {"array header", container("[]", ""), "model header: the header must be a JSON object, not array"},
      {"NUL after object", container(std::string("{}\0", 3), ""), ""},
      {"span begin after end",
       container(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", f32x2 + f32x2 + f32x2),
       "model file is truncated"},
      {"span one past the data",
       container(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,9]}})", f32x2),
       "model file is truncated"},
      {"shape does not match",
       container(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", f32x2),
       "model header: a: shape does not match data"},
      {"lower-case dtype",
       container(R"({"a":{"dtype":"f32","shape":[2],"data_offsets":[0,8]}})", f32x2),
       "model header: a: dtype f32"},
      {"shape overflows",
       container(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", f32x2),
       "model header: a: shape overflows"},
      {"first faulty name wins",
       container(R"({"b":{"dtype":"X","shape":[2],"data_offsets":[0,8]},"a":{"dtype":"Y","shape":[2],"data_offsets":[0,8]}})", f32x2),
       "model header: a: dtype Y"},
      {"I8 without companion",
       container(R"({"q":{"dtype":"I8","shape":[2],"data_offsets":[0,2]}})", "ab"),
       "model header: q: missing scale"},
      {"I8 with zero rows",
       container(R"({"q":{"dtype":"I8","shape":[0,5],"data_offsets":[0,0]},"q.scale":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", ""),
       "model header: scale length does not match rows"},
      {"I8 scalar needs one scale",
       container(R"({"q":{"dtype":"I8","shape":[],"data_offsets":[0,1]},"q.scale":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", f32x2),
       "model header: scale length does not match rows"},
      {"metadata number",
       container(R"({"__metadata__":{"config":1}})", ""), "model header: metadata config must be a string, not unsigned integer"},
      {"metadata array", container(R"({"__metadata__":[]})", ""), "model header: __metadata__ must be an object, not array"},
      {"three data offsets",
       container(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4,8]}})", f32x2),
       "model header: tensor a: data_offsets must hold exactly two numbers"},
      {"entry member repeated",
       container(R"({"a":{"dtype":"F32","dtype":"F32","shape":[2],"data_offsets":[0,8]}})", f32x2),
       "model header: tensor a: member \"dtype\" is repeated"},
      {"negative offset",
       container(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[-1,8]}})", f32x2), ""},
      {"fractional dimension",
       container(R"({"a":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", f32x2), ""},
  };
  // JSON faults carry their line and column in the header text.
  EXPECT_NE(error_of(container("{\n  \"a\" 1}", "")).find("line 2, column 7"), std::string::npos)
      << error_of(container("{\n  \"a\" 1}", ""));
  for (const auto& c : cases) {
    const std::string got = error_of(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(got.starts_with("model header: ")) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
  }
}

// Inputs that look odd but must load, with the values they must give.
TEST(TensorFile, AcceptedForms) {
  // With the extra "x" the data is nine bytes: 1.5 at 0 to 4, -2.0 at 4 to 8, and one spare. The
  // spans of "a", "b" and "c" overlap, which the reader permits.
  const std::string f32x2 = f32_bytes({1.5f, -2.0f});
  // Padding, a ninth byte ignored, a fourth member, the array form, a later repeated key, an
  // unclaimed companion of any dtype.
  auto file = read_tensor_file(container(
      R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,9],"extra":[1,{"x":null}]},)"
      R"("b":["F32",[1],[0,4]],"c":{"dtype":"F32","shape":[9],"data_offsets":[0,4]},)"
      R"("c":["F32",[],[4,8]],"__metadata__":{"k":"1","k":"2"},"z.scale":{"dtype":"Q","shape":[],"data_offsets":[0,0]}})"
      "   ",
      f32x2 + "x"));
  ASSERT_TRUE(file) << file.error().message();
  // "a", "b" and "c"; the unclaimed "z.scale" is not listed as a tensor.
  EXPECT_EQ(file->tensors.size(), 3u);
  EXPECT_EQ(file->tensors.at("a").weights.dense, (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(file->tensors.at("b").weights.dense, (std::vector<float>{1.5f}));
  // The later entry for "c" is a scalar at [4,8]. The earlier one claims nine elements in four
  // bytes and would have been refused had it counted.
  EXPECT_EQ(file->tensors.at("c").weights.dense, (std::vector<float>{-2.0f}));
  EXPECT_EQ(file->metadata.at("k"), "2");

  // The spaces belong to the header and are included in its length.
  auto empty = read_tensor_file(container("{}" + std::string(30, ' '), ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tensors.empty() && empty->metadata.empty());
  // An empty header is a valid container but not a valid model: the refusal comes from load_model,
  // which needs the config.
  EXPECT_EQ(load_model(container("{}   ", "")).error().message(),
            "model is missing metadata config");
}

TEST(TensorFile, HalfAndByteElements) {
  std::string half;
  // In order: one, the smallest subnormal, both infinities, negative zero and a NaN with payload
  // bits. Six values of two bytes fill the span [0,12].
  for (std::uint16_t h : {0x3C00, 0x0001, 0x7C00, 0xFC00, 0x8000, 0x7E01}) {
    half.push_back(static_cast<char>(h & 0xFF));
    half.push_back(static_cast<char>(h >> 8));
  }
  // A companion declared F16 is still read as 32-bit floats.
  auto file = read_tensor_file(container(
      R"({"h":{"dtype":"F16","shape":[6],"data_offsets":[0,12]},)"
      R"("q":{"dtype":"I8","shape":[2,3],"data_offsets":[12,18]},)"
      R"("q.scale":{"dtype":"F16","shape":[2],"data_offsets":[18,26]}})",
      half + std::string("\x01\x02\x03\xFD\xFE\xFF", 6) + f32_bytes({0.5f, 0.25f})));
  ASSERT_TRUE(file) << file.error().message();
  const auto& h = file->tensors.at("h").weights.dense;
  EXPECT_EQ(h[0], 1.0f);
  EXPECT_EQ(h[1], std::ldexp(1.0f, -24));
  EXPECT_EQ(h[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(h[3], -std::numeric_limits<float>::infinity());
  // Negative zero compares equal to zero, so the sign needs its own check.
  EXPECT_TRUE(h[4] == 0.0f && std::signbit(h[4]));
  // A NaN is unequal to itself, so its bits are compared. The half mantissa 0x201 moves up 13
  // places to 0x402000 below an exponent of all ones.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(h[5]), 0x7FC02000u);
  const Weights& q = file->tensors.at("q").weights;
  ASSERT_TRUE(q.quantized);
  // The last element lies in the second row: byte 0xFF is -1, and -1 * 0.25 = -0.25.
  EXPECT_EQ(q.values[5] * q.scales[1], -0.25f);
  EXPECT_EQ(file->tensors.count("q.scale"), 0u);
  // Every half value widens exactly: compare with the reference conversion of the library.
  for (std::uint32_t bits = 0; bits < 0x10000; bits += 7) {
    const float f = widen_half(static_cast<std::uint16_t>(bits));
    const std::uint32_t exponent = (bits >> 10) & 0x1F;
    const std::uint32_t mantissa = bits & 0x3FF;
    const float sign = (bits & 0x8000) ? -1.0f : 1.0f;
    if (exponent == 31) {
      // This checks the class but not the sign of an infinity; the two fixed values above cover
      // that.
      EXPECT_TRUE(mantissa == 0 ? std::isinf(f) : std::isnan(f));
      continue;
    }
    // The value computed from the definition: mantissa * 2^-24 for subnormals, (1 + mantissa /
    // 1024) * 2^(exponent - 15) otherwise. A float holds both exactly, so plain equality is the
    // right comparison.
    const float expect = exponent == 0
                             ? sign * std::ldexp(static_cast<float>(mantissa), -24)
                             : sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 1024.0f,
                                                 static_cast<int>(exponent) - 15);
    ASSERT_EQ(f, expect) << bits;
  }
}

// Runs the full path from spec to bytes to loaded model, so an error may come from the container
// reader as well as from the loader.
std::string load_error(const ModelSpec& spec) {
  auto m = load_model(write_model(spec));
  return m ? "ok" : m.error().message();
}

TEST(ModelLoading, ErrorTexts) {
  // The base has 8 tokens, 2 layers, 2 heads, 8 channels and 16 positions. The expected sizes
  // follow from these: 16 * 8 = 128 for pos, 3 * 8 = 24 for a qkv bias and 4 * 8 * 8 = 256 for fc.
  const ModelSpec base = random_model(8, 2, 2, 8, 16, Storage::F32, 1);
  const std::string base_vocab = base.metadata.at("vocab");
  // Works on a copy, so a change made for one case cannot leak into the next.
  auto with = [&](auto change) {
    ModelSpec s = base;
    change(s);
    return s;
  };
  auto config = [&](const std::string& text) {
    // Replaces only the config text; the vocabulary and tensors keep the base sizes. The array
    // form lists vocab, n_layer, n_head, n_embd and context in that order.
    return with([&](ModelSpec& s) { s.metadata["config"] = text; });
  };
  struct Case {
    const char* what;
    ModelSpec spec;
    // Empty where only the "model header: " prefix is checked.
    std::string error;
  } cases[] = {
      {"valid", base, "ok"},
      {"no config", with([](ModelSpec& s) { s.metadata.erase("config"); }),
       "model is missing metadata config"},
      {"config without n_head", config(R"({"vocab":8,"n_layer":2,"n_embd":8,"context":16})"),
       "model header: config: member \"n_head\" is missing"},
      {"config member repeated",
       config(R"({"vocab":8,"vocab":8,"n_layer":2,"n_head":2,"n_embd":8,"context":16})"),
       "model header: config: member \"vocab\" is repeated"},
      {"config with four values", config("[8,2,2,8]"),
       "model header: config: the array form holds 4 values, wanted 5"},
      {"config fraction", config("[8,2,2,8.0,16]"),
       "model header: config: n_embd is a non-integer number, wanted a non-negative integer"},
      {"config trailing text", config("[8,2,2,8,16] x"), ""},
      {"no vocab", with([](ModelSpec& s) { s.metadata.erase("vocab"); }),
       "model is missing metadata vocab"},
      {"vocab not strings", with([](ModelSpec& s) { s.metadata["vocab"] = "[1]"; }),
       "model header: vocab: holds a unsigned integer, wanted only strings"},
      {"embd too large", config("[8,2,2,1048577,16]"),
       "model geometry: a dimension is larger than any real model"},
      {"zero heads", config("[8,2,0,8,16]"), "model geometry: 8 channels do not divide into 0 heads"},
      {"three heads", config("[8,2,3,8,16]"), "model geometry: 8 channels do not divide into 3 heads"},
      {"zero channels", config("[8,2,2,0,16]"), "model geometry: 0 channels do not divide into 2 heads"},
      {"zero vocab", config("[0,2,2,8,16]"), "model geometry: the vocabulary is empty"},
      {"zero context", config("[8,2,2,8,0]"), "model geometry: the context holds no positions"},
      {"vocab count", config("[9,2,2,8,16]"),
       "model geometry: vocabulary holds 8 tokens but the configuration says 9"},
      {"missing out.bias of block 1", with([](ModelSpec& s) { s.tensors.erase("blocks.1.out.bias"); }),
       "model is missing tensor blocks.1.out.bias"},
      {"block tensors before tok", with([](ModelSpec& s) {
         // Two tensors are gone, and the expected text names the block tensor, which fixes the
         // order in which the loader asks for them.
         s.tensors.erase("blocks.0.ln1.weight");
         s.tensors.erase("tok.weight");
       }),
       "model is missing tensor blocks.0.ln1.weight"},
      {"quantized norm", with([](ModelSpec& s) {
         // Shape {8} makes eight rows of one byte, and eight scales match them. The container is
         // therefore valid, and it is the loader that refuses a quantized norm.
         TensorData& t = s.tensors["blocks.0.ln1.weight"];
         t.dtype = "I8";
         t.shape = {8};
         t.bytes.assign(8, 1);
         t.scales.assign(8, 1.0f);
       }),
       "model header: blocks.0.ln1.weight is quantized, but this tensor is never quantized by export.py"},
      {"pos size", with([](ModelSpec& s) {
         // Floats and shape grow together to 129. With the old shape the container reader would
         // have refused the file first.
         s.tensors["pos.weight"].floats.resize(16 * 8 + 1);
         s.tensors["pos.weight"].shape = {16 * 8 + 1};
       }),
       "model geometry: pos.weight holds 129, wanted 128"},
      {"ln_f size", with([](ModelSpec& s) {
         s.tensors["ln_f.weight"].floats.resize(7);
         s.tensors["ln_f.weight"].shape = {7};
       }),
       "model geometry: ln_f.weight holds 7, wanted 8"},
      {"fc size", with([](ModelSpec& s) {
         s.tensors["blocks.1.fc.weight"].floats.resize(8);
         s.tensors["blocks.1.fc.weight"].shape = {8};
       }),
       "model geometry: blocks.1.fc holds 8, wanted 256"},
      {"short bias", with([](ModelSpec& s) {
         // One short of the 24 values that 3 * 8 rows need.
         s.tensors["blocks.1.qkv.bias"].floats.resize(23);
         s.tensors["blocks.1.qkv.bias"].shape = {23};
       }),
       "model geometry: blocks.1.qkv.bias holds 23, wanted 24"},
      {"short ln_f bias", with([](ModelSpec& s) {
         // Nine values for eight channels: a surplus is refused just as a shortage is.
         s.tensors["ln_f.bias"].floats.resize(9);
         s.tensors["ln_f.bias"].shape = {9};
       }),
       "model geometry: ln_f.bias holds 9, wanted 8"},
      {"unused tensor", with([](ModelSpec& s) {
         // Shows that the loader tolerates a tensor it does not ask for.
         s.tensors["extra.weight"] = TensorData{"F32", {1}, {1.0f}, {}, {}, {}, 0};
       }),
       "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = load_error(c.spec);
    if (c.error.empty()) {
      EXPECT_TRUE(got.starts_with("model header: ")) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
  }

  // A quantized token table with 8 rows of 5 where 10 rows of 4 are wanted.
  ModelSpec q = random_model(10, 0, 2, 4, 8, Storage::I8, 2);
  // 8 * 5 and 10 * 4 are both 40, so the element count agrees and only the number of scales
  // reveals the wrong layout.
  TensorData& tok = q.tensors["tok.weight"];
  tok.shape = {8, 5};
  tok.scales.resize(8);
  EXPECT_EQ(load_error(q), "model geometry: tok.weight.scale holds 8, wanted 10");
  // A block matrix scale mismatch names the companion without ".weight".
  ModelSpec q2 = random_model(8, 1, 2, 8, 8, Storage::I8, 3);
  // One row is removed from scales, shape and bytes alike, so the container reader accepts 23
  // rows. The loader then finds 23 * 8 = 184 elements where 24 * 8 = 192 are needed.
  q2.tensors["blocks.0.qkv.weight"].scales.pop_back();
  q2.tensors["blocks.0.qkv.weight"].shape = {23, 8};
  q2.tensors["blocks.0.qkv.weight"].bytes.resize(23 * 8);
  EXPECT_EQ(load_error(q2), "model geometry: blocks.0.qkv holds 184, wanted 192");
}

TEST(ModelLoading, ConfigFormsAndCharacters) {
  ModelSpec s = random_model(4, 0, 2, 8, 16, Storage::F32, 4);
  // White space around the JSON text of the config is allowed.
  s.metadata["config"] = "  [4, 0, 2, 8, 16]\n";
  // Four tokens to match the config: a repeated letter, a two-letter token and an empty one.
  s.metadata["vocab"] = R"(["a","bc","","a"])";
  auto m = load_model(write_model(s));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->config.n_embd, 8u);
  EXPECT_TRUE((*m)->blocks.empty());
  // Of these tokens only "a" gets into the character map, and its later index, 3, replaces 0.
  ASSERT_EQ((*m)->chars.size(), 1u);
  EXPECT_EQ((*m)->chars.at(U'a'), 3u);
  EXPECT_EQ((*m)->license, "Apache-2.0");

  // The object form may carry members the loader does not know, such as "note".
  s.metadata["config"] = R"({"vocab":4,"n_layer":0,"n_head":2,"n_embd":8,"context":16,"note":"x"})";
  // A license is optional, unlike config and vocab, and reads as an empty string when absent.
  s.metadata.erase("license");
  m = load_model(write_model(s));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->license, "");

  // 1048576 is the largest dimension allowed; ErrorTexts shows 1048577 being refused. The tensors
  // still have 8 channels, so the test rules out just this one message and does not expect
  // success.
  s.metadata["config"] = "[4,0,2,1048576,16]";
  EXPECT_NE(load_error(s), "model geometry: a dimension is larger than any real model");
}

}  // namespace
}  // namespace tovami::ranker

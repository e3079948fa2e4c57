/*
 * Checks the fixture writer against two readers that share none of its code: ggml's own gguf
 * reader in C++, and a JavaScript reader run through node, whose result comes back as JSON. One
 * writer holding every key type and several tensor types goes through both, and values, order,
 * offsets and data are compared with what was set. Other tests cover alignment, mutated copies,
 * refused input, half-precision rounding, the generic tensor adder and the seeded random values.
 * Files go to a temporary folder that lives as long as its test.
 */
#include "speech/testing/gguf_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml.h"
#include "gguf.h"

namespace speech::fixtures {
namespace {

// Lets unique_ptr release a C handle, so a failed ASSERT, which returns from the test early, still
// frees it.
struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct GgmlFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

// Reads a file with ggml's reader, tensor data included.
struct GgmlRead {
  // Two separate allocations, each with its own free function: the first holds keys and tensor
  // descriptions, the second the tensors and their data.
  std::unique_ptr<gguf_context, GgufFree> gguf;
  std::unique_ptr<ggml_context, GgmlFree> data;
};

// Both pointers stay null when ggml cannot parse the file. Callers assert on gguf before they use
// it, and MutatedCopies expects the null.
GgmlRead read_with_ggml(const std::string& path) {
  ggml_context* data = nullptr;
  // The false is no_alloc: ggml then allocates the tensors and loads their data, which the
  // comparisons need. The second field tells it where to store the data context.
  gguf_init_params params{false, &data};
  GgmlRead read;
  read.gguf.reset(gguf_init_from_file(path.c_str(), params));
  // Taken over after the call, because data is filled in by it.
  read.data.reset(data);
  return read;
}

// Turns memory of any type into bytes, so that a mismatch shows up as a vector comparison and
// values are compared bit for bit.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

// Climbs from -48 to 48 times scale and starts again after 97 values. The period shares no factor
// with a 32-value block, so neighbouring blocks and rows differ and a mix-up between them is
// noticed.
std::vector<float> ramp(size_t n, float scale) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<float>(i % 97) - 48.0f);
  return v;
}

// The values must divide evenly into rows of whole blocks. 192 values in rows of 64 make 3 rows of
// 68 bytes.
std::vector<uint8_t> q8_0_of(const std::vector<float>& values, int64_t row) {
  std::vector<uint8_t> out(ggml_row_size(GGML_TYPE_Q8_0, row) * (values.size() / row));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), out.data(), 0, static_cast<int64_t>(values.size()) / row,
                      row, nullptr);
  return out;
}

// One of every key type, with values at the edges of their ranges.
GgufWriter every_key_type() {
  GgufWriter w;
  // The k.i64 value is -(2^53 + 1), which a double cannot hold, so a reader that went through
  // doubles would be caught. The smallest i32 is written as a subtraction because 2147483648 does
  // not fit an int.
  w.set("k.u8", uint8_t{255})
      .set("k.i8", int8_t{-128})
      .set("k.u16", uint16_t{65535})
      .set("k.i16", int16_t{-32768})
      .set("k.u32", uint32_t{4294967295u})
      .set("k.i32", int32_t{-2147483647 - 1})
      .set("k.f32", 0.1f)
      .set("k.bool", true)
      .set("k.str", "Grüße, 你好")
      .set("k.empty", "")
      .set("k.u64", uint64_t{18446744073709551615ull})
      .set("k.i64", int64_t{-9007199254740993})
      .set("k.f64", -1.5e300);
  // The empty string between two others shows that a zero length does not shift what follows, and
  // the empty array is nothing but its type and count.
  w.set_array("a.u8", std::vector<uint8_t>{0, 7, 255})
      .set_array("a.i8", std::vector<int8_t>{-1, 1})
      .set_array("a.u16", std::vector<uint16_t>{1, 65535})
      .set_array("a.i16", std::vector<int16_t>{-300, 300})
      .set_array("a.u32", std::vector<uint32_t>{3, 4000000000u})
      .set_array("a.i32", std::vector<int32_t>{-5, 6, 7})
      .set_array("a.f32", std::vector<float>{0.5f, -2.25f})
      .set_array("a.bool", std::vector<bool>{true, false, true})
      .set_array("a.str", std::vector<std::string>{"en", "", "zh"})
      .set_array("a.u64", std::vector<uint64_t>{1ull << 40})
      .set_array("a.i64", std::vector<int64_t>{-(1ll << 40), 2})
      .set_array("a.f64", std::vector<double>{1e-300, 3.0})
      .set_array("a.empty", std::vector<int32_t>{});
  return w;
}

// Takes the writer by value, so the caller's keys are copied or moved in and the tensors go after
// them.
GgufWriter with_tensors(GgufWriter w) {
  w.add_f32("t.vector", {5}, {1, 2, 3, 4, 5});
  // 65504 is the largest finite half and 1e-7 falls in the subnormal range, so both ends of the
  // format are stored beside an infinity.
  w.add_f16("t.half", {4, 2}, {0.5f, -1.0f, 65504.0f, -INFINITY, 1e-7f, 0.0f, 3.14159f, 2.0f});
  w.add_raw("t.q8", {64, 3}, GGML_TYPE_Q8_0, q8_0_of(ramp(192, 0.01f), 64));
  // The trailing axis of width 1 is written as a fourth dimension; the node test counts the
  // dimensions and would notice if it were dropped.
  w.add_f32("t.cube", {3, 1, 2, 1}, ramp(6, 1.0f));
  return w;
}

TEST(GgufWriter, GgmlReaderReadsEveryKeyTypeAndTensor) {
  TempDir dir;
  const GgufWriter w = with_tensors(every_key_type());
  const GgmlRead read = read_with_ggml(w.write_to(dir.path(), "all.gguf"));
  gguf_context* g = read.gguf.get();
  // Has to be an ASSERT, since every call below uses the handle.
  ASSERT_NE(g, nullptr);

  EXPECT_EQ(gguf_get_version(g), 3u);
  EXPECT_EQ(gguf_get_n_kv(g), static_cast<int64_t>(w.keys().size()));
  for (size_t i = 0; i < w.keys().size(); ++i) {
    EXPECT_EQ(gguf_get_key(g, static_cast<int64_t>(i)), w.keys()[i].name) << "keys keep their order";
  }
  // Checks presence and type and gives back the index, so it can be nested in the typed getters.
  // It uses EXPECT because ASSERT returns nothing and so cannot be used in a function with a
  // result.
  auto id = [&](const char* key, gguf_type type) {
    const int64_t k = gguf_find_key(g, key);
    EXPECT_GE(k, 0) << key;
    EXPECT_EQ(gguf_get_kv_type(g, k), type) << key;
    return k;
  };
  EXPECT_EQ(gguf_get_val_u8(g, id("k.u8", GGUF_TYPE_UINT8)), 255);
  EXPECT_EQ(gguf_get_val_i8(g, id("k.i8", GGUF_TYPE_INT8)), -128);
  EXPECT_EQ(gguf_get_val_u16(g, id("k.u16", GGUF_TYPE_UINT16)), 65535);
  EXPECT_EQ(gguf_get_val_i16(g, id("k.i16", GGUF_TYPE_INT16)), -32768);
  EXPECT_EQ(gguf_get_val_u32(g, id("k.u32", GGUF_TYPE_UINT32)), 4294967295u);
  EXPECT_EQ(gguf_get_val_i32(g, id("k.i32", GGUF_TYPE_INT32)), std::numeric_limits<int32_t>::min());
  // Exact equality is right here: the four bytes of the float are stored and read back unchanged.
  EXPECT_EQ(gguf_get_val_f32(g, id("k.f32", GGUF_TYPE_FLOAT32)), 0.1f);
  EXPECT_TRUE(gguf_get_val_bool(g, id("k.bool", GGUF_TYPE_BOOL)));
  EXPECT_STREQ(gguf_get_val_str(g, id("k.str", GGUF_TYPE_STRING)), "Grüße, 你好");
  EXPECT_STREQ(gguf_get_val_str(g, id("k.empty", GGUF_TYPE_STRING)), "");
  EXPECT_EQ(gguf_get_val_u64(g, id("k.u64", GGUF_TYPE_UINT64)), 18446744073709551615ull);
  EXPECT_EQ(gguf_get_val_i64(g, id("k.i64", GGUF_TYPE_INT64)), -9007199254740993);
  EXPECT_EQ(gguf_get_val_f64(g, id("k.f64", GGUF_TYPE_FLOAT64)), -1.5e300);

  auto array = [&](const char* key, gguf_type element, size_t n) {
    const int64_t k = id(key, GGUF_TYPE_ARRAY);
    EXPECT_EQ(gguf_get_arr_type(g, k), element) << key;
    EXPECT_EQ(gguf_get_arr_n(g, k), n) << key;
    return k;
  };
  // The size is in bytes, not elements: two u16 values are 4.
  auto data_of = [&](int64_t k, size_t size) { return bytes_of(gguf_get_arr_data(g, k), size); };
  const uint8_t u8s[] = {0, 7, 255};
  EXPECT_EQ(data_of(array("a.u8", GGUF_TYPE_UINT8, 3), 3), bytes_of(u8s, 3));
  const int8_t i8s[] = {-1, 1};
  EXPECT_EQ(data_of(array("a.i8", GGUF_TYPE_INT8, 2), 2), bytes_of(i8s, 2));
  const uint16_t u16s[] = {1, 65535};
  EXPECT_EQ(data_of(array("a.u16", GGUF_TYPE_UINT16, 2), 4), bytes_of(u16s, 4));
  const int16_t i16s[] = {-300, 300};
  EXPECT_EQ(data_of(array("a.i16", GGUF_TYPE_INT16, 2), 4), bytes_of(i16s, 4));
  const uint32_t u32s[] = {3, 4000000000u};
  EXPECT_EQ(data_of(array("a.u32", GGUF_TYPE_UINT32, 2), 8), bytes_of(u32s, 8));
  const int32_t i32s[] = {-5, 6, 7};
  EXPECT_EQ(data_of(array("a.i32", GGUF_TYPE_INT32, 3), 12), bytes_of(i32s, 12));
  const float f32s[] = {0.5f, -2.25f};
  EXPECT_EQ(data_of(array("a.f32", GGUF_TYPE_FLOAT32, 2), 8), bytes_of(f32s, 8));
  // The expected bytes are spelt out, since std::vector<bool> packs its values and has no byte
  // array to compare with.
  const uint8_t bools[] = {1, 0, 1};
  EXPECT_EQ(data_of(array("a.bool", GGUF_TYPE_BOOL, 3), 3), bytes_of(bools, 3));
  // Strings differ in length, so they are fetched one at a time and not as one block of data.
  const int64_t strs = array("a.str", GGUF_TYPE_STRING, 3);
  EXPECT_STREQ(gguf_get_arr_str(g, strs, 0), "en");
  EXPECT_STREQ(gguf_get_arr_str(g, strs, 1), "");
  EXPECT_STREQ(gguf_get_arr_str(g, strs, 2), "zh");
  const uint64_t u64s[] = {1ull << 40};
  EXPECT_EQ(data_of(array("a.u64", GGUF_TYPE_UINT64, 1), 8), bytes_of(u64s, 8));
  const int64_t i64s[] = {-(1ll << 40), 2};
  EXPECT_EQ(data_of(array("a.i64", GGUF_TYPE_INT64, 2), 16), bytes_of(i64s, 16));
  const double f64s[] = {1e-300, 3.0};
  EXPECT_EQ(data_of(array("a.f64", GGUF_TYPE_FLOAT64, 2), 16), bytes_of(f64s, 16));
  // With no elements there is no data to compare; the lambda's checks of type and count are the
  // whole test.
  array("a.empty", GGUF_TYPE_INT32, 0);

  // Tensors: order, types, shapes, 32-byte aligned offsets and the data itself.
  ASSERT_EQ(gguf_get_n_tensors(g), 4);
  EXPECT_EQ(gguf_get_alignment(g), 32u);
  EXPECT_EQ(gguf_get_data_offset(g), w.data_offset());
  EXPECT_EQ(gguf_get_data_offset(g) % 32, 0u);
  // The tensors take 20, 16, 204 and 24 bytes, so with 32-byte padding their offsets are 0, 32, 64
  // and 288.
  for (int64_t i = 0; i < 4; ++i) {
    const GgufWriter::Tensor& t = w.tensors()[static_cast<size_t>(i)];
    EXPECT_EQ(gguf_get_tensor_name(g, i), t.name);
    EXPECT_EQ(gguf_get_tensor_type(g, i), t.type);
    EXPECT_EQ(gguf_get_tensor_offset(g, i) % 32, 0u);
    EXPECT_EQ(gguf_get_data_offset(g) + gguf_get_tensor_offset(g, i), w.tensor_data_position(t.name));
    ggml_tensor* tensor = ggml_get_tensor(read.data.get(), t.name.c_str());
    ASSERT_NE(tensor, nullptr);
    for (size_t axis = 0; axis < 4; ++axis) {
      // ggml fills the axes a file does not name with 1, so {5} is read as 5, 1, 1, 1.
      EXPECT_EQ(tensor->ne[axis], axis < t.shape.size() ? t.shape[axis] : 1) << t.name;
    }
    // An ASSERT, because the next line reads that many bytes from ggml's buffer.
    ASSERT_EQ(ggml_nbytes(tensor), t.data.size());
    EXPECT_EQ(bytes_of(tensor->data, t.data.size()), t.data) << t.name;
  }
  // The loop compared the data with the writer's own bytes; decoding a few halves also shows that
  // those bytes mean the right numbers.
  const auto* half = static_cast<const ggml_fp16_t*>(ggml_get_tensor(read.data.get(), "t.half")->data);
  EXPECT_EQ(ggml_fp16_to_fp32(half[0]), 0.5f);
  EXPECT_EQ(ggml_fp16_to_fp32(half[2]), 65504.0f);
  EXPECT_EQ(ggml_fp16_to_fp32(half[3]), -INFINITY);
}

std::string run_and_capture(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // Leaves status alone when the command cannot be started, so the caller's starting value of -1
  // shows up as the failure.
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

// The script, its module folder and the file's path go into one shell command. The single quotes
// keep a path with spaces in one piece.
nlohmann::json read_with_node(const std::string& path) {
  const std::string command = std::string("NODE_PATH='") + TOVAMI_NODE_MODULES + "' node '" +
                              TOVAMI_SOURCE_DIR + "/speech/testing/read_gguf.cjs' '" + path + "'";
  int status = -1;
  const std::string out = run_and_capture(command, &status);
  // Does not stop on failure, so the parse below still runs; with no output it throws, which gtest
  // reports as a failed test.
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out);
}

TEST(GgufWriter, HuggingFaceReaderReadsEveryKeyTypeAndTensor) {
  TempDir dir;
  const GgufWriter w = with_tensors(every_key_type());
  const nlohmann::json file = read_with_node(w.write_to(dir.path(), "all.gguf"));

  EXPECT_EQ(file["version"], 3);
  // The script gives 64-bit numbers as text, as a JavaScript number is exact only up to 2^53.
  // Counts, offsets, shapes and the u64 and i64 values are therefore compared as strings.
  EXPECT_EQ(file["tensor_count"], "4");
  EXPECT_EQ(file["kv_count"], std::to_string(w.keys().size()));
  ASSERT_EQ(file["keys"].size(), w.keys().size());
  for (size_t i = 0; i < w.keys().size(); ++i) {
    const nlohmann::json& key = file["keys"][i];
    EXPECT_EQ(key["name"], w.keys()[i].name);
    EXPECT_EQ(key["type"], static_cast<int>(w.keys()[i].type)) << w.keys()[i].name;
    if (w.keys()[i].type == GGUF_TYPE_ARRAY) {
      EXPECT_EQ(key["subType"], static_cast<int>(w.keys()[i].element));
    }
  }
  // A missing key records a failure and gives a JSON null, so the remaining values are still
  // checked.
  auto value = [&](const std::string& name) {
    for (const auto& key : file["keys"]) {
      if (key["name"] == name) return key["value"];
    }
    ADD_FAILURE() << "no key " << name;
    return nlohmann::json();
  };
  EXPECT_EQ(value("k.u8"), 255);
  EXPECT_EQ(value("k.i8"), -128);
  EXPECT_EQ(value("k.u16"), 65535);
  EXPECT_EQ(value("k.i16"), -32768);
  EXPECT_EQ(value("k.u32"), 4294967295u);
  EXPECT_EQ(value("k.i32"), -2147483648ll);
  // JSON numbers come back as doubles, so the expected value is the float 0.1f widened, which is
  // not the double 0.1.
  EXPECT_EQ(value("k.f32").get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(value("k.bool"), true);
  EXPECT_EQ(value("k.str"), "Grüße, 你好");
  EXPECT_EQ(value("k.empty"), "");
  EXPECT_EQ(value("k.u64"), "18446744073709551615");
  EXPECT_EQ(value("k.i64"), "-9007199254740993");
  EXPECT_EQ(value("k.f64"), -1.5e300);
  EXPECT_EQ(value("a.u8"), nlohmann::json({0, 7, 255}));
  EXPECT_EQ(value("a.i16"), nlohmann::json({-300, 300}));
  EXPECT_EQ(value("a.u32"), nlohmann::json({3, 4000000000u}));
  EXPECT_EQ(value("a.f32"), nlohmann::json({0.5, -2.25}));
  EXPECT_EQ(value("a.bool"), nlohmann::json({true, false, true}));
  EXPECT_EQ(value("a.str"), nlohmann::json({"en", "", "zh"}));
  EXPECT_EQ(value("a.u64"), nlohmann::json({"1099511627776"}));
  EXPECT_EQ(value("a.i64"), nlohmann::json({"-1099511627776", "2"}));
  EXPECT_EQ(value("a.f64"), nlohmann::json({1e-300, 3.0}));
  EXPECT_EQ(value("a.empty"), nlohmann::json::array());

  EXPECT_EQ(file["data_offset"], std::to_string(w.data_offset()));
  // Layout depends only on the writer's contents, so these are the bytes that went into the file
  // and it need not be read again.
  const std::vector<uint8_t> bytes = w.bytes();
  ASSERT_EQ(file["tensors"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json& t = file["tensors"][i];
    const GgufWriter::Tensor& mine = w.tensors()[i];
    EXPECT_EQ(t["name"], mine.name);
    EXPECT_EQ(t["dtype"], static_cast<int>(mine.type));
    EXPECT_EQ(t["n_dims"], mine.shape.size());
    std::vector<std::string> shape;
    for (int64_t width : mine.shape) shape.push_back(std::to_string(width));
    EXPECT_EQ(t["shape"], nlohmann::json(shape));
    // The reader's offset counts from the start of the tensor data, hence the sum with
    // data_offset().
    const size_t at = w.data_offset() + std::stoull(t["offset"].get<std::string>());
    // Keeps the iterators below inside the vector if an offset is wrong.
    ASSERT_LE(at + mine.data.size(), bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + mine.data.size())),
              mine.data);
  }
}

TEST(GgufWriter, AlignmentFollowsGeneralAlignment) {
  TempDir dir;
  for (uint32_t alignment : {32u, 64u, 8u}) {
    GgufWriter w;
    w.set("general.name", "x");
    // With 32 the key is left out, which makes that round the test of the default.
    if (alignment != 32) w.set("general.alignment", alignment);
    // Sizes of 12, 20 and 2 bytes, none a multiple of an alignment tried, so each tensor needs
    // padding. At 8 they start at 0, 16 and 40 and the data ends at 48; at 64 they start at 0, 64
    // and 128 and it ends at 192.
    w.add_f32("a", {3}, {1, 2, 3}).add_f32("b", {5}, ramp(5, 1)).add_f16("c", {1}, {1});
    const std::string path = w.write_to(dir.path(), "aligned.gguf");
    const GgmlRead read = read_with_ggml(path);
    ASSERT_NE(read.gguf, nullptr);
    EXPECT_EQ(gguf_get_alignment(read.gguf.get()), alignment);
    EXPECT_EQ(gguf_get_data_offset(read.gguf.get()) % alignment, 0u);
    EXPECT_EQ(gguf_get_data_offset(read.gguf.get()), w.data_offset());
    for (int64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(gguf_get_tensor_offset(read.gguf.get(), i) % alignment, 0u) << alignment;
    }
    EXPECT_EQ(read_with_node(path)["data_offset"], std::to_string(w.data_offset()));
    // Holds only because the last tensor is padded like the others.
    EXPECT_EQ(w.bytes().size() % alignment, 0u);
  }
}

TEST(GgufWriter, MutatedCopies) {
  TempDir dir;
  GgufWriter w;
  w.set("speech.layout", uint32_t{7}).set("speech.flag", uint8_t{1}).set_array("a", std::vector<float>{1.0f});
  w.add_f32("first", {2}, {1, 2}).add_f32("second", {2}, {3, 4});

  // Same bytes, another type: what a reader's type test has to catch.
  GgufWriter retyped = w;
  retyped.retype_key("speech.layout", GGUF_TYPE_INT32).retype_key("speech.flag", GGUF_TYPE_BOOL);
  retyped.retype_key("a", GGUF_TYPE_UINT32);
  // A u64 needs eight bytes where the key has four, and a string has no fixed size. The i32
  // checked further down shows that the refused calls changed nothing.
  EXPECT_THROW(retyped.retype_key("speech.layout", GGUF_TYPE_UINT64), std::invalid_argument);
  EXPECT_THROW(retyped.retype_key("speech.layout", GGUF_TYPE_STRING), std::invalid_argument);
  // Replacing a value with one of another type keeps the key's place.
  retyped.set("speech.flag", "yes");
  GgmlRead read = read_with_ggml(retyped.write_to(dir.path(), "retyped.gguf"));
  ASSERT_NE(read.gguf, nullptr);
  // Indexes 0, 1 and 2 are the layout, the flag and the array, in the order they were first set.
  EXPECT_EQ(gguf_get_kv_type(read.gguf.get(), 0), GGUF_TYPE_INT32);
  EXPECT_EQ(gguf_get_val_i32(read.gguf.get(), 0), 7);
  EXPECT_EQ(gguf_get_kv_type(read.gguf.get(), 1), GGUF_TYPE_STRING);
  EXPECT_EQ(gguf_get_arr_type(read.gguf.get(), 2), GGUF_TYPE_UINT32);
  // The bits of 1.0f read as an integer: the element type changed and the value bytes did not.
  EXPECT_EQ(*static_cast<const uint32_t*>(gguf_get_arr_data(read.gguf.get(), 2)), 0x3F800000u);

  // Starts from w again, which the mutations of the first copy did not touch.
  GgufWriter renamed = w;
  renamed.rename_tensor("first", "third").drop_tensor("second").remove_key("a");
  read = read_with_ggml(renamed.write_to(dir.path(), "renamed.gguf"));
  ASSERT_NE(read.gguf, nullptr);
  ASSERT_EQ(gguf_get_n_tensors(read.gguf.get()), 1);
  EXPECT_STREQ(gguf_get_tensor_name(read.gguf.get(), 0), "third");
  // gguf_find_key gives -1 for a name that is not there.
  EXPECT_EQ(gguf_find_key(read.gguf.get(), "a"), -1);
  EXPECT_THROW(renamed.drop_tensor("second"), std::invalid_argument);

  // A copy cut inside the header no longer parses; the original still does.
  const std::string path = w.write_to(dir.path(), "whole.gguf");
  // Padding at 32-byte alignment is at most 31 bytes, so taking off 40 is sure to cut into the
  // tensor descriptions and not just the padding.
  write_truncated_copy(path, dir.file("cut.gguf"), w.data_offset() - 40);
  EXPECT_EQ(read_file(dir.file("cut.gguf")).size(), w.data_offset() - 40);
  EXPECT_EQ(read_with_ggml(dir.file("cut.gguf")).gguf, nullptr);
  EXPECT_NE(read_with_ggml(path).gguf, nullptr);
}

TEST(GgufWriter, RefusesDataThatDoesNotFitItsShape) {
  GgufWriter w;
  EXPECT_THROW(w.add_f32("a", {2, 2}, {1, 2, 3}), std::invalid_argument);
  // An empty shape counts as one element and five axes of 1 also hold one value, so the limit on
  // axes is tested apart from the count.
  EXPECT_THROW(w.add_f32("a", {}, {}), std::invalid_argument);
  EXPECT_THROW(w.add_f32("a", {1, 1, 1, 1, 1}, {1}), std::invalid_argument);
  // 48 values are one and a half blocks, and 51 bytes is one and a half times 34. The size looks
  // right, so it is the whole-block rule that refuses it.
  EXPECT_THROW(w.add_raw("a", {48}, GGML_TYPE_Q8_0, std::vector<uint8_t>(51)), std::invalid_argument);
  // One block takes 34 bytes, so this fails on size alone.
  EXPECT_THROW(w.add_raw("a", {32}, GGML_TYPE_Q8_0, std::vector<uint8_t>(30)), std::invalid_argument);
  // Every refusal comes before the tensor is stored, so the writer is still empty.
  EXPECT_TRUE(w.tensors().empty());
}

TEST(GgufWriter, HalfPrecisionMatchesGgml) {
  // Picked around the rounding limits: 65520 is the tie that becomes infinity, 2.98e-8 and 2.99e-8
  // lie on either side of 2^-25 and give 0 and the smallest subnormal, and the last two are ties
  // that go down to 1.0 and up to 1 + 2/1024.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, 65504.0f, 65520.0f, 1e10f, -INFINITY, INFINITY,
                               5.96e-8f, 2.98e-8f, 2.99e-8f, 6.1e-5f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048};
  std::mt19937 random(7);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns, not random numbers, so that all exponents turn up, including those that
    // overflow or underflow a half. The fixed seed gives the same patterns on each run.
    float v = std::bit_cast<float>(static_cast<uint32_t>(random()));
    // NaNs are left out because the two conversions may choose different payloads; one is tested
    // by itself at the end.
    if (!std::isnan(v)) values.push_back(v);
  }
  GgufWriter w;
  w.add_f16("h", {static_cast<int64_t>(values.size())}, values);
  const auto& data = w.tensors()[0].data;
  for (size_t i = 0; i < values.size(); ++i) {
    uint16_t mine;
    // Two bytes per value, copied out because a byte vector is not a uint16_t array. Comparing
    // bits also tells -0.0 from 0.0.
    std::memcpy(&mine, data.data() + 2 * i, 2);
    const ggml_fp16_t theirs = ggml_fp32_to_fp16(values[i]);
    ASSERT_EQ(mine, theirs) << values[i];
  }
  w.add_f16("nan", {1}, {std::nanf("")});
  uint16_t nan;
  std::memcpy(&nan, w.tensors()[1].data.data(), 2);
  // Asks only that the value is still a NaN, whatever its bits.
  EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(nan)));
}

TEST(GgufWriter, AddAsStoresEachTypeAsItsOwnAdderDoes) {
  const std::vector<float> v = ramp(64, 0.01f);
  GgufWriter by_type, by_adder;
  by_type.add_as("a", {32, 2}, v, GGML_TYPE_F32).add_as("b", {32, 2}, v, GGML_TYPE_F16);
  by_type.add_as("c", {32, 2}, v, GGML_TYPE_Q8_0);
  by_adder.add_f32("a", {32, 2}, v).add_f16("b", {32, 2}, v).add_raw("c", {32, 2}, GGML_TYPE_Q8_0, q8_0_of(v, 32));
  // Comparing whole files covers names, types, shapes, offsets and data at once, so the tensors
  // must be added in the same order on both sides.
  EXPECT_EQ(by_type.bytes(), by_adder.bytes());
  EXPECT_EQ(element_count({32, 2, 3}), 192);
}

TEST(GgufWriter, NormalValuesRepeatForASeedAndContinueOneStream) {
  NormalValues a(4), b(4);
  const std::vector<float> first = a(8, 2.0f, 1.0f);
  EXPECT_EQ(first, b(8, 2.0f, 1.0f));
  // The second call takes the next eight draws; starting again from the seed would give the first
  // eight.
  EXPECT_NE(a(8, 2.0f, 1.0f), first);
  std::mt19937 random(4);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Rebuilds the stream with the standard library alone, which fixes the formula: scale first,
  // then offset. A change to either would alter the weights of every fixture built from a seed.
  for (float x : first) EXPECT_EQ(x, normal(random) * 2.0f + 1.0f);
}

}  // namespace
}  // namespace speech::fixtures

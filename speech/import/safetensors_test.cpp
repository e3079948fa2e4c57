// The safetensors reader on files written by the test: values of each stored type, shards
// through the index, and the refusal of every header that does not describe its file.
#include "speech/import/safetensors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "speech/import/refusal.h"
#include "speech/testing/gguf_writer.h"

namespace speech::import {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;

// A file of the 8-byte header length, the header text as given, and the data bytes.
void write_raw(const fs::path& path, const std::string& header, const std::string& data) {
  // The length is taken from the header text, so the two agree whatever the text says; the tests
  // of a wrong length write their files by hand.
  std::ofstream out(path, std::ios::binary);
  const uint64_t length = header.size();
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << header << data;
}

// The values' bytes as they lie in memory, which is also how the reader takes them.
template <typename T>
std::string bytes_of(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// The refusal's message, or an empty string when the step went through. The tests search the
// result for a phrase, so a refusal that never came fails them as well. An exception of another
// type passes through and fails the test.
std::string refusal_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const refusal& e) {
    return e.what();
  }
  return "";
}

TEST(SafetensorsReader, WidensEachStoredTypeToF32) {
  TempDir dir;
  // 65504 is the largest finite F16 value, 3.0e-5 lies below the smallest normal one and so is
  // stored as a subnormal, and -0.0 shows whether the sign survives.
  const std::vector<float> want = {1.0f, -2.5f, 0.0078125f, 65504.0f, -0.0f, 3.0e-5f};
  std::vector<uint16_t> bf16, f16;
  std::vector<double> f64;
  for (float v : want) {
    // Keeps only the upper 16 bits, so a value such as 3.0e-5 loses precision; what is expected of
    // b is therefore worked out from these bits and not from want.
    bf16.push_back(static_cast<uint16_t>(std::bit_cast<uint32_t>(v) >> 16));
    f16.push_back(ggml_fp32_to_fp16(v));
    f64.push_back(v);
  }
  // The parts are joined in the order of the header's offsets: six F32 values end at byte 24, BF16
  // at 36, F16 at 48 and F64 at 96. The empty tensor e sits at that end.
  std::string data = bytes_of(want);
  const std::string header =
      R"({"__metadata__": {"format": "pt"},
          "a": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 24]},
          "b": {"dtype": "BF16", "shape": [6], "data_offsets": [24, 36]},
          "c": {"dtype": "F16", "shape": [3, 2], "data_offsets": [36, 48]},
          "d": {"dtype": "F64", "shape": [6, 1], "data_offsets": [48, 96]},
          "e": {"dtype": "F32", "shape": [0, 4], "data_offsets": [96, 96]}})";
  data += bytes_of(bf16) + bytes_of(f16) + bytes_of(f64);
  write_raw(dir.path() / "w.safetensors", header, data);
  const auto tensors = read_safetensors((dir.path() / "w.safetensors").string());
  // Five and not six, since __metadata__ is no tensor.
  ASSERT_EQ(tensors.size(), 5u);
  EXPECT_EQ(tensors.at("c").shape, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(tensors.at("e").elements, 0u);
  for (const char* name : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(name);
    std::vector<float> got(6);
    tensors.at(name).read_f32(got);
    for (size_t i = 0; i < want.size(); ++i) {
      const float expected = std::string(name) == "b" ? std::bit_cast<float>(static_cast<uint32_t>(bf16[i]) << 16)
                             : std::string(name) == "c" ? ggml_fp16_to_fp32(f16[i])
                                                        : want[i];
      // Compared as bits, because == would take 0.0 for -0.0.
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expected)) << i;
    }
  }
  // Part of a tensor, from an element on.
  std::vector<float> tail(2);
  // Starts 32 bytes into d, past four F64 values, and stops where the tensor ends.
  tensors.at("d").read_f32_at(4, tail);
  EXPECT_EQ(tail, (std::vector<float>{want[4], want[5]}));
}

// Each header that does not describe its file is refused, naming the file and the fault.
TEST(SafetensorsReader, RefusesAHeaderThatDoesNotFitItsFile) {
  struct Case {
    const char* fault;
    std::string header;
    // Zero bytes written after the header, which set how much data the offsets may cover.
    size_t data_bytes;
    const char* message;
  };
  // Both overflow cases give offsets 0..0 on purpose: 2^32 * 2^32 * 16 elements, and 2^61 elements
  // of 8 bytes, each wrap to 0 in 64 bits and would match an empty range if the wrap went unseen.
  // In the case past the end, 8 * 4 = 32 bytes agree with the offsets, so only the 16 bytes of
  // data give it away.
  const std::vector<Case> cases = {
      {"overlapping tensors",
       R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]},
           "b": {"dtype": "F32", "shape": [4], "data_offsets": [8, 24]}})",
       24, "places the tensors a and b over the same bytes"},
      {"element count overflows", R"({"a": {"dtype": "F32", "shape": [4294967296, 4294967296, 16], "data_offsets": [0, 0]}})",
       0, "more values than any file holds"},
      {"bytes overflow", R"({"a": {"dtype": "F64", "shape": [2305843009213693952], "data_offsets": [0, 0]}})", 0,
       "more values than any file holds"},
      {"past the end", R"({"a": {"dtype": "F32", "shape": [8], "data_offsets": [0, 32]}})", 16,
       "which do not hold 32 bytes inside the file"},
      {"offsets not the size", R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 12]}})", 16,
       "which do not hold 8 bytes"},
      {"offsets backwards", R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [8, 0]}})", 16, "bytes 8..0"},
      {"negative offset", R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [-8, 0]}})", 16,
       "not positions in the file"},
      {"negative axis", R"({"a": {"dtype": "F32", "shape": [-2], "data_offsets": [0, 8]}})", 16, "the shape [-2]"},
      {"fractional axis", R"({"a": {"dtype": "F32", "shape": [2.0], "data_offsets": [0, 8]}})", 16, "the shape [2.0]"},
      {"integer type", R"({"a": {"dtype": "I32", "shape": [2], "data_offsets": [0, 8]}})", 16, "as I32"},
      {"no offsets", R"({"a": {"dtype": "F32", "shape": [2]}})", 16, "without a dtype, shape and data_offsets"},
      {"not an object", R"([1, 2])", 16, "not a JSON object"},
      {"not JSON", R"({"a": )", 16, "not JSON"},
      // Named as the converters name them.
      {"nested too deep", R"({"__metadata__": )" + std::string(70, '[') + std::string(70, ']') + "}", 16,
       "has a header that is not valid JSON the import reads: it nests more than 64 levels deep"},
      {"a list dtype", R"({"a": {"dtype": ["F32"], "shape": [2], "data_offsets": [0, 8]}})", 16,
       R"(gives the tensor a the dtype ["F32"], which is not a type's name)"},
      {"offsets not a pair", R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0]}})", 16,
       "the data_offsets [0], which are not two byte offsets"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure's output, as all of them share the expectations below.
    SCOPED_TRACE(c.fault);
    TempDir dir;
    const fs::path path = dir.path() / "w.safetensors";
    write_raw(path, c.header, std::string(c.data_bytes, '\0'));
    const std::string message = refusal_of([&] { read_safetensors(path.string()); });
    // The path is looked for as well, since a refusal has to say which file is at fault.
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  // The length field itself.
  TempDir dir;
  const fs::path path = dir.path() / "w.safetensors";
  {
    std::ofstream out(path, std::ios::binary);
    // The file is 10 bytes long, so a header could take 2 at most; the parser gets only the 8
    // length bytes and refuses on the number alone.
    const uint64_t length = 1000;
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << "{}";
  }
  EXPECT_NE(refusal_of([&] { read_safetensors(path.string()); }).find("header length of 1000"), std::string::npos);
  // A header larger than any real one is refused before it is read, let alone parsed.
  {
    // Eight bytes over the limit. Two braces and length - 2 spaces make the file truly as long as
    // it claims, so the length fits and only the limit can refuse it.
    const uint64_t length = (16ull << 20) + 8;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << "{" << std::string(length - 2, ' ') << "}";
  }
  EXPECT_NE(refusal_of([&] { read_safetensors(path.string()); }).find("more than the 16777216 a safetensors header"),
            std::string::npos);
  // Three bytes cannot hold even the length field, so this is refused before the first read.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "abc";
  EXPECT_NE(refusal_of([&] { read_safetensors(path.string()); }).find("too short"), std::string::npos);
}

// A folder, a named pipe and a missing path are refused before anything is read from them.
TEST(SafetensorsReader, RefusesWhatIsNotARegularFile) {
  // A directory opens for reading like a file does, so it is the check of the file's type, after
  // opening, that refuses it.
  TempDir dir;
  const fs::path folder = dir.path() / "folder.safetensors", pipe = dir.path() / "pipe.safetensors";
  fs::create_directory(folder);
  // Asserted, because without the pipe the check below would meet a missing path and fail for
  // another reason.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_NE(refusal_of([&] { read_safetensors(folder.string()); }).find("not a regular file"), std::string::npos);
  // Opening a pipe for reading would wait for a writer; the reader must not.
  EXPECT_NE(refusal_of([&] { read_safetensors(pipe.string()); }).find("not a regular file"), std::string::npos);
  // A missing path has a message of its own, apart from other failures to open.
  EXPECT_NE(refusal_of([&] { read_safetensors((dir.path() / "none.safetensors").string()); }).find("is missing"),
            std::string::npos);
}

TEST(SafetensorsReader, ReadsShardsThroughTheirIndex) {
  struct Case {
    const char* fault;
    std::string index;
    const char* message;  // empty: read
  };
  // Each shard numbers its bytes from its own data, so both headers start at 0.
  const std::string a = R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})";
  const std::string b = R"({"b": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})";
  const std::vector<Case> cases = {
      {"whole", R"({"weight_map": {"a": "one.safetensors", "b": "two.safetensors"}})", ""},
      {"a shard missing", R"({"weight_map": {"a": "one.safetensors", "b": "three.safetensors"}})",
       "names the shard three.safetensors, which is missing"},
      {"a name in the wrong shard", R"({"weight_map": {"a": "two.safetensors", "b": "two.safetensors"}})",
       "places a in two.safetensors, which does not hold it"},
      {"a tensor unlisted", R"({"weight_map": {"a": "one.safetensors", "b": "both.safetensors"}})", ""},
      // b is in two.safetensors and both.safetensors; the index names one of them.
      {"a tensor in two shards",
       R"({"weight_map": {"a": "one.safetensors", "b": "two.safetensors", "c": "both.safetensors"}})", ""},
      {"a shard outside the folder", R"({"weight_map": {"a": "../one.safetensors", "b": "two.safetensors"}})",
       "which is not a file beside it"},
      {"no weight map", R"({"metadata": {}})", "is not an index with a weight_map object"},
  };
  // The three shards are the same in every case and only the index differs. In the case "whole",
  // both.safetensors lies in the folder unnamed by the index and is never opened, so the second b
  // in it does no harm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    write_raw(dir.path() / "one.safetensors", a, bytes_of(std::vector<float>{1, 2}));
    write_raw(dir.path() / "two.safetensors", b, bytes_of(std::vector<float>{3}));
    write_raw(dir.path() / "both.safetensors",
              R"({"b": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                  "c": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})",
              bytes_of(std::vector<float>{3, 4}));
    std::ofstream(dir.path() / "model.safetensors.index.json") << c.index;
    std::map<std::string, stored_tensor> got;
    // got is assigned only if the read succeeds; after a refusal it is still empty.
    const std::string message = refusal_of([&] { got = read_checkpoint_tensors(dir.path().string()); });
    // These two cases are refused although their message is empty: the text expected holds the
    // temporary folder's path, so it is put together here. The first trips over c, which the index
    // omits, the second over b, which the index places in two.safetensors.
    if (std::string(c.fault) == "a tensor unlisted" || std::string(c.fault) == "a tensor in two shards") {
      const std::string tensor = std::string(c.fault) == "a tensor unlisted" ? "c" : "b";
      EXPECT_NE(message.find((dir.path() / "both.safetensors").string() + " holds the tensor " + tensor +
                             ", which " + (dir.path() / "model.safetensors.index.json").string() +
                             " does not list for it"),
                std::string::npos)
          << message;
      continue;
    }
    if (*c.message == '\0') {
      // Asserted, so that after a refusal the test stops before at() is called on an empty map.
      ASSERT_EQ(message, "");
      std::vector<float> values(1);
      got.at("b").read_f32(values);
      EXPECT_EQ(values[0], 3.0f);
      // Each tensor keeps the path of its own shard, not that of the index or the folder.
      EXPECT_EQ(got.at("a").path(), (dir.path() / "one.safetensors").string());
    } else {
      EXPECT_NE(message.find("model.safetensors.index.json"), std::string::npos) << message;
      // The index is named in each of these refusals, even where a shard is at fault, since it is
      // the index that makes the claim.
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace speech::import

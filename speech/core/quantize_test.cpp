/*
 * Checks the quantizer against files built by hand and against single calls of ggml. One small
 * model of six tensors serves most cases: source_writer() writes it from fixed seeds, so a test
 * can make the same floats again and compare the output byte for byte. The refusal tests share a
 * fixture that puts known bytes at the output path first and checks afterwards that they are still
 * there and that no temporary file is left. The last test covers the header scan by itself, with
 * positions counted by hand.
 */
#include "speech/core/quantize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "speech/core/conventions.h"
#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

using fixtures::GgufWriter;
using fixtures::read_file;
using fixtures::TempDir;

// The layout carries this text as its advice, and the expected messages below end with it.
const std::string kAdvice = "convert it again with reference/testfam/convert, or download it again from its Hugging "
                            "Face repository";

// The one static object gives this storage a fixed address, which matters because tests tell the
// kinds of tensor apart by comparing these pointers.
const Storage& weight_storage() {
  static const Storage storage = storage_release_map({{GGML_TYPE_F32, "0.7.0"},
                                                      {GGML_TYPE_F16, "0.7.0"},
                                                      {GGML_TYPE_Q8_0, "0.7.0"},
                                                      {GGML_TYPE_Q6_K, "0.8.0"},
                                                      {GGML_TYPE_Q5_K, "0.8.0"},
                                                      {GGML_TYPE_Q4_K, "0.8.0"}});
  return storage;
}
// A tensor with this storage stays F32 whatever type is asked for.
const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}
// A tensor with this storage becomes F16 for each of the types tried below, K-quants included.
const Storage& flagged_storage() {
  static const Storage storage = storage_releases_flagged();
  return storage;
}

// `shape` starts with the row length, as ggml's does, so shape[0] is what the choice of a type
// depends on.
struct FixtureTensor {
  std::string name;
  std::vector<int64_t> shape;
  const Storage* storage;
};

// Rows of 512 and 1024 take K-quants, 96 falls back to Q8_0 and 1000 to F16.
const std::vector<FixtureTensor>& fixture_tensors() {
  // The order is part of the tests: proj.weight is fetched by its index 3, and embed.weight has to
  // be last for the file that is cut short.
  static const std::vector<FixtureTensor> tensors = {
      {"blk.0.attn.weight", {512, 8}, &weight_storage()},
      {"norm.weight", {512}, &f32_storage()},
      {"blk.0.ffn.weight", {1024, 16}, &weight_storage()},
      {"proj.weight", {96, 4}, &weight_storage()},
      {"odd.weight", {1000, 2}, &weight_storage()},
      {"embed.weight", {64, 3, 1}, &flagged_storage()},
  };
  return tensors;
}

std::vector<TensorSpec> specs_of(const std::vector<FixtureTensor>& tensors) {
  std::vector<TensorSpec> specs;
  for (const FixtureTensor& t : tensors) specs.push_back({t.name, to_ggml_shape(t.shape), t.storage});
  return specs;
}

Layout test_layout() {
  Layout layout;
  layout.architecture = "testfam";
  layout.number = 1;
  layout.advice = kAdvice;
  layout.specs = [](const ModelFile&) { return specs_of(fixture_tensors()); };
  return layout;
}

// The same tensor and seed give the same floats again, so expected files are built without keeping
// the source's values.
std::vector<float> values_of(const FixtureTensor& t, unsigned seed) {
  int64_t n = 1;
  for (int64_t w : t.shape) n *= w;
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = normal(random);
  return v;
}

// The keys of a model file, in file order.
void add_keys(GgufWriter& w, uint32_t file_type, const std::string& release, bool quantization_version) {
  w.set("general.architecture", "testfam")
      .set("speech.layout", uint32_t{1})
      .set("general.name", "Test")
      .set("general.organization", "Tovami")
      .set("general.basename", "test")
      .set("general.size_label", "1K")
      .set("general.license", "mit")
      .set("general.source.repo_url", "https://huggingface.co/tovami/test")
      .set("general.source.url", "https://huggingface.co/tovami/test/tree/abc123")
      .set("general.file_type", file_type);
  // The version stands directly behind the file type because the writer puts it there, and files
  // are compared byte for byte.
  if (quantization_version) w.set("general.quantization_version", uint32_t{2});
  // The keys after the release are of several types, among them arrays and a number beyond 32
  // bits, so a record that was not copied whole would show.
  w.set("speech.requires", release)
      .set("speech.task", "recognition")
      .set("testfam.scale", 0.125f)
      .set_array("general.languages", std::vector<std::string>{"de", "en"})
      .set("testfam.big", uint64_t{1} << 40)
      .set_array("testfam.window", std::vector<float>{0.25f, 0.5f, 1.0f});
}

GgufWriter source_writer(unsigned seed = 1) {
  GgufWriter w;
  add_keys(w, 0, "0.7.0", false);
  unsigned k = seed;
  // The tensor at index i gets the seed `seed + i`; a test that makes its values again must count
  // the same way.
  for (const FixtureTensor& t : fixture_tensors()) w.add_f32(t.name, t.shape, values_of(t, k++));
  return w;
}

// The reference result: one call of ggml over the whole tensor, with no blocks and no threads.
std::vector<uint8_t> quantized_directly(const std::vector<float>& values, int64_t row, ggml_type type) {
  std::vector<uint8_t> out(ggml_row_size(type, row) * (values.size() / static_cast<size_t>(row)));
  ggml_quantize_chunk(type, values.data(), out.data(), 0, static_cast<int64_t>(values.size()) / row, row, nullptr);
  return out;
}

const WeightType& row_of(ggml_type type) {
  for (const WeightType& row : weight_types()) {
    if (row.type == type) return row;
  }
  throw std::logic_error("no such row");
}

size_t files_in(const std::filesystem::path& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(QuantizeModelFile, WritesTheExactFileForEachType) {
  // `types` and `release` describe the expected output, the two source fields what the source is
  // given before the run.
  struct Case {
    ggml_type row;
    std::vector<ggml_type> types;  // per fixture tensor
    std::string source_requires;
    bool source_has_version;
    std::string release;
  };
  const ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16, Q8 = GGML_TYPE_Q8_0;
  // The second case has a version key that an F16 file must lose. In the last one the source
  // already requires 0.8.5, later than the 0.8.0 of its new types, so its own release stays.
  const Case cases[] = {
      {F16, {F16, F32, F16, F16, F16, F16}, "0.7.0", false, "0.7.0"},
      {F16, {F16, F32, F16, F16, F16, F16}, "0.7.0", true, "0.7.0"},
      {Q8, {Q8, F32, Q8, Q8, F16, F16}, "0.7.0", false, "0.7.0"},
      {GGML_TYPE_Q6_K, {GGML_TYPE_Q6_K, F32, GGML_TYPE_Q6_K, Q8, F16, F16}, "0.7.0", false, "0.8.0"},
      {GGML_TYPE_Q5_K, {GGML_TYPE_Q5_K, F32, GGML_TYPE_Q5_K, Q8, F16, F16}, "0.7.0", false, "0.8.0"},
      {GGML_TYPE_Q4_K, {GGML_TYPE_Q4_K, F32, GGML_TYPE_Q4_K, Q8, F16, F16}, "0.7.0", true, "0.8.0"},
      {GGML_TYPE_Q4_K, {GGML_TYPE_Q4_K, F32, GGML_TYPE_Q4_K, Q8, F16, F16}, "0.8.5", false, "0.8.5"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const WeightType& row = row_of(c.row);
    SCOPED_TRACE(storage_type_name(c.row) + " from requires " + c.source_requires +
                 (c.source_has_version ? " with a quantization version" : ""));
    GgufWriter source = source_writer();
    source.set("speech.requires", c.source_requires);
    // A stray version at the end of the source must not survive there.
    if (c.source_has_version) source.set("general.quantization_version", uint32_t{9});
    const std::string source_path = source.write_to(dir.path(), "model.gguf");
    const std::string out_path = dir.file("out.gguf");

    ASSERT_TRUE(quantize_model_file(source_path, out_path, row, test_layout()));

    GgufWriter expected;
    // The expected file is written from scratch with the new file type, release and version, and
    // the result must match it down to key order, offsets and padding.
    add_keys(expected, row.file_type, c.release, ggml_is_quantized(c.row));
    for (size_t i = 0; i < fixture_tensors().size(); ++i) {
      const FixtureTensor& t = fixture_tensors()[i];
      // Seeds run from 1, as in source_writer(), so these are the source's values.
      const std::vector<float> values = values_of(t, static_cast<unsigned>(1 + i));
      expected.add_raw(t.name, t.shape, c.types[i], quantized_directly(values, t.shape[0], c.types[i]));
    }
    const std::vector<uint8_t> written = read_file(out_path);
    ASSERT_EQ(written.size(), expected.bytes().size());
    EXPECT_TRUE(written == expected.bytes());
    // The two files are the source and the output. Later cases write over both, so the count stays
    // the same through the loop.
    EXPECT_EQ(files_in(dir.path()), 2u) << "no temporary file is left";
    // The engine's reader takes it as a file of the row's weight type.
    const auto opened = ModelFile::open(out_path, test_layout());
    EXPECT_EQ(read_general_info(*opened).weight_type, storage_type_name(c.row));
  }
}

// A family whose Q8_0 tensors need a later release than Q8_0 files in general do.
TEST(QuantizeModelFile, RequiresTheLatestReleaseOfItsNewTypes) {
  // A static needs no capture in the lambda below and outlives the specs that point to it.
  static const Storage late_q8 = storage_release_map({{GGML_TYPE_F32, "0.7.0"},
                                                      {GGML_TYPE_F16, "0.7.0"},
                                                      {GGML_TYPE_Q8_0, "0.8.4"},
                                                      {GGML_TYPE_Q6_K, "0.8.0"},
                                                      {GGML_TYPE_Q5_K, "0.8.0"},
                                                      {GGML_TYPE_Q4_K, "0.8.0"}});
  Layout layout = test_layout();
  layout.specs = [](const ModelFile&) {
    std::vector<TensorSpec> specs = specs_of(fixture_tensors());
    for (TensorSpec& s : specs) {
      // Just the quantizable tensors change their storage; the F32 and flagged ones keep theirs.
      if (s.storage == &weight_storage()) s.storage = &late_q8;
    }
    return specs;
  };
  struct Case {
    ggml_type row;
    std::string release;
  };
  // Q4_K keeps the 96-value rows in Q8_0; F16 uses no Q8_0.
  const Case cases[] = {{GGML_TYPE_Q4_K, "0.8.4"}, {GGML_TYPE_Q8_0, "0.8.4"}, {GGML_TYPE_F16, "0.7.0"}};
  TempDir dir;
  const std::string source = source_writer().write_to(dir.path(), "model.gguf");
  for (const Case& c : cases) {
    const std::string out = dir.file("out.gguf");
    ASSERT_TRUE(quantize_model_file(source, out, row_of(c.row), layout));
    // In the Q4_K case the main tensors need 0.8.0 and the one in Q8_0 needs 0.8.4. The later
    // release must win although the file's own type does not ask for it.
    EXPECT_EQ(ModelFile::open(out, layout)->get_string("speech.requires"), c.release) << storage_type_name(c.row);
  }
}

QuantizeOptions threads(int n) {
  QuantizeOptions options;
  options.threads = n;
  return options;
}

TEST(QuantizeModelFile, OutputIsTheSameWhateverTheThreads) {
  TempDir dir;
  const std::string source = source_writer().write_to(dir.path(), "model.gguf");
  const WeightType& q4 = row_of(GGML_TYPE_Q4_K);
  // The first two runs take the default number of threads and show that a run repeats itself; the
  // other two force three workers and one.
  ASSERT_TRUE(quantize_model_file(source, dir.file("a.gguf"), q4, test_layout()));
  ASSERT_TRUE(quantize_model_file(source, dir.file("b.gguf"), q4, test_layout()));
  ASSERT_TRUE(quantize_model_file(source, dir.file("c.gguf"), q4, test_layout(), threads(3)));
  ASSERT_TRUE(quantize_model_file(source, dir.file("d.gguf"), q4, test_layout(), threads(1)));
  const std::vector<uint8_t> a = read_file(dir.file("a.gguf"));
  EXPECT_TRUE(a == read_file(dir.file("b.gguf")));
  EXPECT_TRUE(a == read_file(dir.file("c.gguf")));
  EXPECT_TRUE(a == read_file(dir.file("d.gguf")));
}

// A tensor far larger than a block is read and quantized a block of whole rows at a time, from
// the file and from read_tensor alike, into the bytes of one quantization of the whole; a value
// that is no number is named by its place in the whole tensor.
TEST(QuantizeModelFile, TakesALargeTensorABlockOfRowsAtATime) {
  // 4096 × 2304 is 9437184 values, more than two blocks of 4194304, so the last block is a short
  // one.
  static const FixtureTensor big = {"blk.0.ffn.weight", {4096, 2304}, &weight_storage()};
  Layout layout = test_layout();
  layout.specs = [](const ModelFile&) { return specs_of({big}); };
  const std::vector<float> values = values_of(big, 5);
  GgufWriter w;
  add_keys(w, 0, "0.7.0", false);
  w.add_f32(big.name, big.shape, values);
  TempDir dir;
  const std::string source = w.write_to(dir.path(), "model.gguf");
  // Quantized in one go, to show that the split into blocks leaves no trace in the bytes.
  const std::vector<uint8_t> whole = quantized_directly(values, 4096, GGML_TYPE_Q8_0);

  std::vector<std::pair<uint64_t, size_t>> reads;
  QuantizeOptions options;
  options.read_tensor = [&](int64_t, uint64_t first, std::span<float> out) {
    reads.emplace_back(first, out.size());
    // `first` counts values from the start of the tensor, so it indexes the whole array directly.
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
  };
  for (const bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "from the file" : "from read_tensor");
    const std::string out = dir.file(from_file ? "file.gguf" : "read.gguf");
    ASSERT_TRUE(quantize_model_file(source, out, row_of(GGML_TYPE_Q8_0), layout, from_file ? QuantizeOptions{} : options));
    const std::vector<uint8_t> written = read_file(out);
    ASSERT_GE(written.size(), whole.size());
    // The data is compared from the end of the file, whatever the header's length. This works
    // because its 10027008 bytes are a multiple of 32, so no padding follows them.
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), written.end() - static_cast<std::ptrdiff_t>(whole.size())));
  }
  // 9.4 M values in blocks of at most 4 M (16 MiB), each of whole rows, in order.
  ASSERT_GT(reads.size(), 2u);
  // The reads must join without a gap or an overlap. Here they start at 0, 4194304 and 8388608,
  // and the last one takes 1048576 values.
  uint64_t next = 0;
  for (const auto& [first, count] : reads) {
    EXPECT_EQ(first, next);
    EXPECT_LE(count, size_t{4} << 20);
    EXPECT_EQ(count % 4096, 0u);
    next = first + count;
  }
  EXPECT_EQ(next, values.size());

  std::vector<float> spoiled = values;
  // The bad value lies in the third block, so a place counted from the start of its block would
  // not match the message.
  spoiled[values.size() - 3] = std::nanf("");
  GgufWriter bad;
  add_keys(bad, 0, "0.7.0", false);
  bad.add_f32(big.name, big.shape, spoiled);
  const std::string bad_source = bad.write_to(dir.path(), "bad.gguf");
  try {
    quantize_model_file(bad_source, dir.file("bad-out.gguf"), row_of(GGML_TYPE_Q8_0), layout);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), testing::HasSubstr("holds NaN at value " + std::to_string(values.size() - 3)));
  }
}

TEST(QuantizeRows, MatchesOneCallOfGgmlWhateverTheSplit) {
  // Seven rows of 256 values, the shortest row that a K-quant can take.
  std::vector<float> values(7 * 256);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  for (float& v : values) v = uniform(random);
  for (ggml_type type : {GGML_TYPE_Q4_K, GGML_TYPE_Q8_0, GGML_TYPE_F16, GGML_TYPE_F32}) {
    const std::vector<uint8_t> expected = quantized_directly(values, 256, type);
    // 0 takes the hardware's count, 3 splits the rows unevenly into 2, 2 and 3, 7 gives a worker
    // one row, and 16 is more than there are rows.
    for (int threads : {0, 1, 3, 7, 16}) {
      EXPECT_TRUE(quantize_rows(values, 256, type, threads) == expected)
          << storage_type_name(type) << " with " << threads << " threads";
    }
  }
}

// Runs a request that must fail, and checks that it leaves the output path as it was.
void expect_refusal(const std::function<void()>& call, ErrorCode code, const std::string& parameter,
                    const std::string& message) {
  // An exception of another type is not caught here and fails the test by itself, so a program
  // fault does not pass for a refusal.
  try {
    call();
    ADD_FAILURE() << "no refusal; expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), code) << message;
    EXPECT_EQ(e.parameter(), parameter) << message;
    EXPECT_EQ(e.message(), message);
  }
}

// Each test here starts with a file of known bytes at the output path. The check in TearDown runs
// after the test's body, so a test need not check the old output itself, but it must not write to
// out_path_ successfully.
class QuantizeRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    out_path_ = dir_.file("out.gguf");
    fixtures::write_file(out_path_, good_);
  }
  // The file that was at the output path before the failed run stays as it was, and nothing
  // else is left beside it.
  void TearDown() override {
    EXPECT_TRUE(read_file(out_path_) == good_) << "the existing output was changed";
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      // Looks for the mark that the writer puts into its temporary names, so the two have to
      // change together.
      EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    }
  }
  // The message is a function because it contains the source's path, which is known once the file
  // has been written.
  void refuse(const GgufWriter& source, const WeightType& row, const Layout& layout, ErrorCode code,
              const std::string& parameter, const std::function<std::string(const std::string&)>& message) {
    const std::string path = source.write_to(dir_.path(), "model.gguf");
    expect_refusal([&] { quantize_model_file(path, out_path_, row, layout); }, code, parameter, message(path));
  }

  TempDir dir_;
  std::string out_path_;
  const std::vector<uint8_t> good_ = std::vector<uint8_t>(100, 0x5A);
};

TEST_F(QuantizeRefusal, SourcesThatAreNotF32) {
  GgufWriter f16;
  add_keys(f16, 1, "0.7.0", false);
  for (const FixtureTensor& t : fixture_tensors()) {
    // The norm tensor stays F32 and must not be blamed: the message names blk.0.attn.weight, the
    // first tensor that is something else.
    if (t.storage == &f32_storage()) f16.add_f32(t.name, t.shape, values_of(t, 1));
    else f16.add_f16(t.name, t.shape, values_of(t, 1));
  }
  refuse(f16, row_of(GGML_TYPE_Q8_0), test_layout(), ErrorCode::invalid_argument, "model_path",
         [](const std::string& path) {
           return path + " holds F16 weights (its tensor blk.0.attn.weight is F16), and speech quantize makes "
                         "every type from F32 weights alone, so that the files of a type made of one model hold "
                         "the same bytes; quantize the model's F32 file, which reference/testfam/convert.py writes";
         });

  GgufWriter q8;
  add_keys(q8, 7, "0.7.0", true);
  for (const FixtureTensor& t : fixture_tensors()) {
    const std::vector<float> v = values_of(t, 1);
    // Q8_0 packs 32 values to a block, so the rows of 512, 1024 and 96 can be stored in it and the
    // row of 1000 cannot. The file mixes F32 with Q8_0 and still has to get the message for
    // quantized weights.
    if (t.storage == &weight_storage() && t.shape[0] % 32 == 0) {
      q8.add_raw(t.name, t.shape, GGML_TYPE_Q8_0, quantized_directly(v, t.shape[0], GGML_TYPE_Q8_0));
    } else {
      q8.add_f32(t.name, t.shape, v);
    }
  }
  refuse(q8, row_of(GGML_TYPE_Q4_K), test_layout(), ErrorCode::invalid_argument, "model_path",
         [](const std::string& path) {
           return path + " holds Q8_0 weights, which speech quantize does not quantize again; quantize the "
                         "model's F32 file, which reference/testfam/convert.py writes";
         });
}

TEST_F(QuantizeRefusal, AlignmentKeyAndAllF32Families) {
  GgufWriter aligned = source_writer();
  // 32 is gguf's default alignment anyway, so it is the presence of the key that is refused and
  // not its value.
  aligned.set("general.alignment", uint32_t{32});
  refuse(aligned, row_of(GGML_TYPE_Q4_K), test_layout(), ErrorCode::model_file, "model_path",
         [](const std::string& path) {
           return path + " sets general.alignment, which no converter of Vosquet writes and speech quantize does "
                         "not carry over";
         });

  // A family whose every tensor is kept F32, as the voice detector's is.
  Layout all_f32 = test_layout();
  all_f32.specs = [](const ModelFile&) {
    std::vector<TensorSpec> specs = specs_of(fixture_tensors());
    // With this storage the plan holds F32 alone, so the type with the most bytes is not the Q8_0
    // that was asked for.
    for (TensorSpec& s : specs) s.storage = &f32_storage();
    return specs;
  };
  refuse(source_writer(), row_of(GGML_TYPE_Q8_0), all_f32, ErrorCode::invalid_argument, "type",
         [](const std::string& path) {
           return path + " is a model of testfam, whose layout keeps most of its weights in F32 in a file of Q8_0, "
                         "so speech quantize writes no Q8_0 file of it; use the F32 file as it is";
         });
}

TEST_F(QuantizeRefusal, WeightsThatAreNotNumbers) {
  struct Case {
    float value;
    const char* word;
  };
  for (const Case& c : {Case{std::nanf(""), "NaN"}, Case{INFINITY, "infinity"}, Case{-INFINITY, "-infinity"}}) {
    GgufWriter source = source_writer();
    const FixtureTensor& t = fixture_tensors()[3];
    // Seed 4 is the one that source_writer() gives to index 3, so the spoiled value is the one
    // difference in this tensor.
    std::vector<float> values = values_of(t, 4);
    values[7] = c.value;
    // The tensor is taken out and added again with the bad value. The quantizer finds its spec by
    // name, so its place in the file does not matter.
    source.drop_tensor(t.name);
    source.add_f32(t.name, t.shape, values);
    // Other tensors come before the bad one, so output has been written when the error is raised,
    // and TearDown sees whether it was removed.
    refuse(source, row_of(GGML_TYPE_Q4_K), test_layout(), ErrorCode::model_file, "model_path",
           [&](const std::string& path) {
             return "the tensor proj.weight of " + path + " holds " + c.word + " at value 7, which no weight of a "
                    "model is; " + kAdvice;
           });
  }
}

TEST_F(QuantizeRefusal, SourceShorterThanItsHeader) {
  const GgufWriter source = source_writer();
  const std::string whole = source.write_to(dir_.path(), "whole.gguf");
  const std::string cut = dir_.file("cut.gguf");
  // The cut falls 10 bytes into the 768 of the last tensor. The header and the other tensors are
  // whole, so the failure has to come from reading the data.
  fixtures::write_truncated_copy(whole, cut, source.tensor_data_position("embed.weight") + 10);
  expect_refusal([&] { quantize_model_file(cut, out_path_, row_of(GGML_TYPE_Q8_0), test_layout()); },
                 ErrorCode::model_file, "model_path",
                 "cannot read the tensor embed.weight of " + cut + "; the file is shorter than its header says");
}

TEST_F(QuantizeRefusal, TheModelFileItself) {
  const std::string path = source_writer().write_to(dir_.path(), "model.gguf");
  const std::vector<uint8_t> before = read_file(path);
  std::filesystem::create_hard_link(path, dir_.file("link.gguf"));
  // A longer spelling of the path and a second name for the same file; comparing the path strings
  // would miss both.
  const std::string same[] = {dir_.path().string() + "/./model.gguf", dir_.file("link.gguf")};
  for (const std::string& other : same) {
    expect_refusal([&] { quantize_model_file(path, other, row_of(GGML_TYPE_Q8_0), test_layout()); },
                   ErrorCode::invalid_argument, "out_path",
                   other + " is the model file itself; give speech quantize another path to write");
  }
  // The source is compared as well, since here it is the file that a wrong write would destroy.
  EXPECT_TRUE(read_file(path) == before);
  std::filesystem::remove(dir_.file("link.gguf"));
}

TEST_F(QuantizeRefusal, FolderThatDoesNotExistAndF32Request) {
  const std::string path = source_writer().write_to(dir_.path(), "model.gguf");
  const std::string nowhere = dir_.file("missing/out.gguf");
  // The folder is missing, so the temporary file cannot be created, yet the message has to name
  // the path that was asked for.
  expect_refusal([&] { quantize_model_file(path, nowhere, row_of(GGML_TYPE_Q8_0), test_layout()); },
                 ErrorCode::io, "out_path",
                 "cannot create " + nowhere + "; check that its folder exists and is writable");
  // Asking for F32 is a mistake of the calling program, so it raises a logic error and not an
  // Error.
  EXPECT_THROW(quantize_model_file(path, out_path_, row_of(GGML_TYPE_F32), test_layout()), std::logic_error);
}

// The reader refuses the new file: the run fails as a program fault and the good file that was
// at the output path survives.
TEST_F(QuantizeRefusal, OutputThatItsOwnReaderRefuses) {
  Layout picky = test_layout();
  picky.specs = [](const ModelFile& file) {
    // The source has file type 0 and passes. The output has another one, so the write succeeds and
    // the refusal comes when the new file is opened.
    if (file.get_u32("general.file_type") != 0) {
      throw Error(ErrorCode::model_file, file.path() + " is not an F32 file; " + file.advice());
    }
    return specs_of(fixture_tensors());
  };
  const std::string path = source_writer().write_to(dir_.path(), "model.gguf");
  try {
    quantize_model_file(path, out_path_, row_of(GGML_TYPE_Q8_0), picky);
    ADD_FAILURE() << "accepted";
  } catch (const std::logic_error& e) {
    // The layout's message contains the temporary file's path, since that is the file being
    // opened. The text expected here has out_path_ in both places, which shows that the name was
    // replaced.
    EXPECT_EQ(std::string(e.what()), "speech quantize wrote " + out_path_ + ", which its own reader refuses: " +
                                         out_path_ + " is not an F32 file; " + kAdvice);
  }
}

TEST_F(QuantizeRefusal, StoppedByItsProgressCallable) {
  const std::string path = source_writer().write_to(dir_.path(), "model.gguf");
  std::vector<double> fractions;
  QuantizeOptions options;
  options.progress = [&](double f) {
    fractions.push_back(f);
    // The third answer is false, so the run stops halfway through the six tensors.
    return fractions.size() < 3;
  };
  EXPECT_FALSE(quantize_model_file(path, out_path_, row_of(GGML_TYPE_Q4_K), test_layout(), options));
  ASSERT_EQ(fractions.size(), 3u);
  // By bytes of the source the three fractions are about 0.17, 0.20 and 0.89. The tensors differ
  // in size, so the steps are uneven.
  EXPECT_GT(fractions[0], 0.0);
  EXPECT_LT(fractions[0], fractions[1]);
  EXPECT_LT(fractions[2], 1.0);

  // Going on to the end reports 1.
  fractions.clear();
  options.progress = [&](double f) {
    fractions.push_back(f);
    return true;
  };
  const std::string other = dir_.file("other.gguf");
  EXPECT_TRUE(quantize_model_file(path, other, row_of(GGML_TYPE_Q4_K), test_layout(), options));
  // One call for each tensor, although a tensor may take more than one block.
  EXPECT_EQ(fractions.size(), fixture_tensors().size());
  EXPECT_EQ(fractions.back(), 1.0);
  // The output of the finished run is taken away again; out_path_ still has its old bytes for
  // TearDown.
  std::filesystem::remove(other);
}

// A child process whose file-size limit stops the write part-way, as a full disk would.
TEST_F(QuantizeRefusal, DiskThatFillsDuringTheWrite) {
  const std::string path = source_writer().write_to(dir_.path(), "model.gguf");
  // The limit set below holds for the process that sets it, so a child takes it and the test
  // program can go on writing files.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process at the limit. When it is ignored, the write fails
    // with an error code, which is the path to be tested.
    signal(SIGXFSZ, SIG_IGN);
    // The F16 output has about 48 KB of weights, so 8192 bytes run out well before its end.
    const rlimit limit{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Stays 1 if the call returns without an exception.
    int status = 1;
    try {
      quantize_model_file(path, out_path_, row_of(GGML_TYPE_F16), test_layout());
    } catch (const Error& e) {
      const bool right = e.code() == ErrorCode::io && e.parameter() == "out_path" &&
                         e.message() == "cannot write " + out_path_ + "; check that its disk has room";
      status = right ? 0 : 2;
    } catch (...) {
      status = 3;
    }
    // _exit skips the destructors and exit handlers of the copied process, so the child does not
    // clean up what belongs to the parent or go on with its tests.
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that died of a signal has no exit status, so this is checked before the status is
  // read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 2: another failure, 3: not an Error";
}

TEST(ScanGgufHeader, RecordsAndRefusals) {
  GgufWriter w;
  // One key each of a fixed size, a string and an array of strings, so the scan has to step over
  // three kinds of value.
  w.set("a", uint32_t{1}).set("bb", "text").set_array("c", std::vector<std::string>{"x", "yz"});
  w.add_f32("t", {2, 3}, std::vector<float>(6));
  const std::vector<uint8_t> bytes = w.bytes();
  const HeaderScan scan = scan_gguf_header(bytes, "m.gguf");
  EXPECT_EQ(scan.version, 3u);
  ASSERT_EQ(scan.keys.size(), 3u);
  // Key "a": 8 + 1 name bytes, 4 type bytes, 4 value bytes, after the 24 bytes of the file's head.
  EXPECT_EQ(scan.keys[0].name, "a");
  EXPECT_EQ(scan.keys[0].begin, 24u);
  EXPECT_EQ(scan.keys[0].end, 24u + 17u);
  EXPECT_EQ(scan.keys[1].begin, scan.keys[0].end);
  // Length and letters of the name, the type, then length and letters of the text: 26 bytes.
  EXPECT_EQ(scan.keys[1].end - scan.keys[1].begin, 8u + 2 + 4 + 8 + 4);
  // After the name come the array's type, its element type and its count, then two strings with a
  // length each: 44 bytes.
  EXPECT_EQ(scan.keys[2].end - scan.keys[2].begin, 8u + 1 + 4 + 4 + 8 + (8 + 1) + (8 + 2));
  ASSERT_EQ(scan.tensors.size(), 1u);
  EXPECT_EQ(scan.tensors[0].begin, scan.keys[2].end);
  // Name, number of dimensions and two dimensions of 8 bytes: 29 bytes. The tensor's type and
  // offset lie behind `end`, which is why the writer can append its own.
  EXPECT_EQ(scan.tensors[0].end - scan.tensors[0].begin, 8u + 1 + 4 + 2 * 8);

  // Five bytes past the record is inside the 12 bytes of type and offset that follow it, so the
  // header breaks off in the middle of a field.
  const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(scan.tensors[0].end + 5));
  GgufWriter nested;
  nested.set_array_of_arrays("n", GGUF_TYPE_UINT8, {{1, 2}});
  GgufWriter huge;
  huge.set_array("h", std::vector<uint64_t>{1});
  std::vector<uint8_t> huge_bytes = huge.bytes();
  const uint64_t count = uint64_t{1} << 61;  // count × 8 wraps around 64 bits
  // The count stands behind the 24 bytes of the head, 9 of the name, 4 of the key's type and 4 of
  // the element type. Its product with 8 comes out as 0 in 64 bits, so a length check by
  // multiplication would let it pass.
  std::memcpy(huge_bytes.data() + 24 + 9 + 4 + 4, &count, 8);
  std::vector<uint8_t> not_gguf = bytes;
  not_gguf[0] = 'X';
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // The second case is just the first three bytes of a good file: too short to rule out GGUF, it
  // counts as cut off and not as another format.
  const Case cases[] = {
      {cut, "the metadata of m.gguf ends before its header says"},
      {std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3), "the metadata of m.gguf ends before its header says"},
      {huge_bytes, "the metadata of m.gguf ends before its header says"},
      {not_gguf, "m.gguf is not a GGUF file"},
      {nested.bytes(), "m.gguf: the key n holds arrays of arrays, which no layout has"},
  };
  for (const Case& c : cases) {
    expect_refusal([&] { scan_gguf_header(c.bytes, "m.gguf"); }, ErrorCode::model_file, "model_path", c.message);
  }
}

}  // namespace
}  // namespace speech

/*
 * Exercises the model file reader by writing small GGUF files into a temporary directory, opening
 * or loading them, and comparing keys, tensor values and the full text of refusals. toy_writer
 * builds a file that fits toy_layout. Tests change one thing in it, write it out, and either read
 * it back or pass the call to refusal, which returns the message of the Error it threw. A Layout
 * supplies the tensor specs the file is checked against: toy_layout checks the shared speech keys
 * first, bare_layout checks tensors alone. Tensor contents are read at load, so damage to the data
 * shows only there, while damage to the header shows at open.
 */
#include "speech/core/model_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "ggml-cpu.h"
#include "speech/core/devices.h"
#include "speech/core/graph.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

using fixtures::GgufWriter;
using fixtures::TempDir;

// Ends the refusals that are tied to a family, after a semicolon and with no full stop of its own,
// so the tests compare whole messages by appending it.
const std::string kAdvice =
    "convert it again with reference/toy-asr/convert, or download it again from its Hugging Face repository";
// toy_writer appends "/tree/abc123" to this for general.source.url, and the general info must then
// give back abc123 as the revision.
const std::string kRepo = "https://huggingface.co/tovami/toy-asr";

// A TensorSpec holds a pointer to its storage, so the object must outlive the specs. The
// function-local static gives it one address for the whole run, built on first use.
const Storage& weight_storage() {
  static const Storage storage = storage_release_map({{GGML_TYPE_F32, "0.7.0"}, {GGML_TYPE_F16, "0.7.0"},
                                                      {GGML_TYPE_Q8_0, "0.7.0"}, {GGML_TYPE_Q6_K, "0.8.0"},
                                                      {GGML_TYPE_Q5_K, "0.8.0"}, {GGML_TYPE_Q4_K, "0.8.0"}});
  return storage;
}
// Accepts F32 alone, so a bias written as F16 is refused with "stores it in F32".
const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}
// Accepts F32 as well as F16: the blocks of toy_writer are F32, while the quantized files below
// store theirs as F16, and both open.
const Storage& f16_storage() {
  static const Storage storage = storage_releases_flagged();
  return storage;
}

// The tensors of the toy family; the block count comes from a key.
std::vector<TensorSpec> toy_specs(const ModelFile& file) {
  // Shapes run over four axes with the row width first and unused axes set to 1, so {32, 4, 1, 1}
  // is four rows of 32 values.
  std::vector<TensorSpec> specs = {{"enc.w", {32, 4, 1, 1}, &weight_storage()},
                                   {"enc.b", {4, 1, 1, 1}, &f32_storage()}};
  // The key decides how many specs there are: with toy.blocks at 2 this adds blk.0.w and blk.1.w,
  // and with 3 a file of two blocks is reported as lacking blk.2.w. get_count refuses a count
  // above the number of tensors in the file, which bounds the list before it is built.
  add_block_specs(specs, "blk.", file.get_count("toy.blocks"), {{"w", {8, 2, 1, 1}, &f16_storage()}});
  return specs;
}

// A recognition family whose specs check the shared keys, as real families do.
Layout toy_layout() {
  Layout layout;
  layout.architecture = "toy-asr";
  layout.number = 2;
  layout.advice = kAdvice;
  // The keys are checked before the tensor list is made, so a file with a bad key and bad tensors
  // is refused for the key.
  layout.specs = [](const ModelFile& file) {
    check_speech_keys(file, "recognition", "checked");
    return toy_specs(file);
  };
  // Has to run before specs, because specs reads toy.blocks and a file of layout 1 has no such
  // key. The value is set on the opened file in memory.
  layout.accept_older = [](ModelFile& file) {
    // Layout 1 lacked the block count; it always had two blocks.
    file.set_u32("toy.blocks", 2);
  };
  return layout;
}

// The same tensors without the key checks, to look at the tensor check alone.
Layout bare_layout() {
  Layout layout = toy_layout();
  // Without check_speech_keys a test may leave the general and speech keys out of step with the
  // tensors, such as a Q8_0 matrix in a file whose general.file_type is still 0.
  layout.specs = toy_specs;
  // With no hook for older layouts, a file of layout 1 is refused instead of being brought up to
  // date.
  layout.accept_older = nullptr;
  return layout;
}

// Neighbouring values differ by 1, so a shift, a swap of tensors or a short read changes the
// comparison. Equality is exact because the ranges used here are small enough for a float to hold
// each value.
std::vector<float> ramp(size_t count, float start) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = start + static_cast<float>(i);
  return values;
}

GgufWriter toy_writer() {
  GgufWriter w;
  // The baseline that the mutating tests start from. Each set call returns the writer, and setting
  // a key again replaces it, which is how a test gives a key another value or even another type.
  w.set("general.architecture", "toy-asr")
      .set("speech.layout", uint32_t{2})
      .set("speech.requires", "0.8.0")
      .set("general.name", "Toy ASR")
      .set("general.organization", "Tovami")
      .set("general.basename", "toy-asr")
      .set("general.size_label", "1K")
      .set("general.license", "apache-2.0")
      .set("general.source.repo_url", kRepo)
      .set("general.source.url", kRepo + "/tree/abc123")
      .set("general.file_type", uint32_t{0})
      .set("speech.task", "recognition")
      .set("speech.sample_rate", uint32_t{16000})
      .set("speech.language_use", "checked")
      .set_array("general.languages", std::vector<std::string>{"de", "en"})
      .set("toy.blocks", uint32_t{2});
  // The values are 0 to 127, 1000 to 1003, 2000 to 2015 and 3000 to 3015, so no two tensors share
  // a value and data read from the wrong offset is noticed. Together they are 164 floats, or 656
  // bytes. blk.1.w comes last, which the truncation test relies on.
  w.add_f32("enc.w", {32, 4}, ramp(128, 0));
  w.add_f32("enc.b", {4}, ramp(4, 1000));
  w.add_f32("blk.0.w", {8, 2}, ramp(16, 2000));
  w.add_f32("blk.1.w", {8, 2}, ramp(16, 3000));
  return w;
}

// Catches speech's Error alone; a std::logic_error from a misuse of the interface passes through
// and fails the test. The parameter must be empty because a bad file is no fault of a named
// argument. If nothing is thrown, the failure is recorded and the empty text returned makes the
// caller's comparison fail too.
template <typename F>
std::string refusal(F&& action, ErrorCode code = ErrorCode::model_file) {
  try {
    action();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    EXPECT_EQ(e.parameter(), "");
    return e.what();
  }
  ADD_FAILURE() << "no refusal";
  return "";
}

// For F32 tensors only: the byte count is the element count times 4, which does not match the
// stored size of F16 or quantized data. Those are read through ggml_nbytes instead. The copy goes
// through the backend, so the tensor need not lie in host memory.
std::vector<float> tensor_values(ggml_tensor* t) {
  std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
  return values;
}

// Each test gets its own directory and its own CPU backend, so files of the same name in two tests
// do not meet.
class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = start_device(choose_device("cpu"), 1); }
  // Files opened in a test body are locals and are destroyed before TearDown, so their weight
  // buffers are gone by the time the backend is freed.
  void TearDown() override { ggml_backend_free(backend_); }

  std::string write(const GgufWriter& w, const std::string& name = "toy.gguf") { return w.write_to(dir_.path(), name); }
  // Writes to mutated.gguf on each call, replacing the last one. Tests that expect the path in a
  // message build it with dir_.file("mutated.gguf") and must keep to that name.
  std::string open_refusal(const GgufWriter& w, const Layout& layout = toy_layout()) {
    const std::string path = write(w, "mutated.gguf");
    // Uses open rather than load, so the refusal has to come from the header, the keys or the
    // tensor specs, with no tensor data read.
    return refusal([&] { ModelFile::open(path, layout); });
  }

  TempDir dir_;
  ggml_backend_t backend_ = nullptr;
};

// Opening alone must be enough to describe the tensors, so types, widths and byte counts are asked
// for here while no tensor is loaded.
TEST_F(ModelFileTest, OpenGivesKeysAndTensorDescriptions) {
  const std::string path = write(toy_writer());
  auto file = ModelFile::open(path, toy_layout());
  EXPECT_EQ(file->path(), path);
  EXPECT_EQ(file->architecture(), "toy-asr");
  EXPECT_EQ(file->advice(), kAdvice);
  EXPECT_EQ(file->layout(), 2u);
  EXPECT_EQ(file->layout_name(), "layout 2 of toy-asr");
  EXPECT_EQ(file->tensor_count(), 4);
  EXPECT_EQ(file->tensor_type("enc.w"), GGML_TYPE_F32);
  EXPECT_EQ(file->dimension("enc.w", 0), 32);
  EXPECT_EQ(file->dimension("enc.w", 1), 4);
  // Axes beyond those written in the file read as 1, not as an error.
  EXPECT_EQ(file->dimension("enc.w", 3), 1);
  EXPECT_EQ(file->weight_bytes(), (128u + 4u + 16u + 16u) * 4u);
  // Two blocks of 16 floats make 2 * 16 * 4 = 128 bytes; the filter sees names, and the sizes come
  // from the header.
  EXPECT_EQ(file->tensor_bytes([](const std::string& n) { return n.rfind("blk.", 0) == 0; }), 128u);
  EXPECT_EQ(file->bytes_by_type(), (std::map<ggml_type, uint64_t>{{GGML_TYPE_F32, 656}}));
  EXPECT_FALSE(file->is_loaded("enc.w"));
  // Asking for a tensor that was not loaded, or passing an empty filter, is a mistake of the
  // calling code and so a std::logic_error, not an Error about the file.
  EXPECT_THROW(file->tensor("enc.w"), std::logic_error);
  EXPECT_THROW(file->tensor_bytes({}), std::logic_error);
  EXPECT_EQ(file_size(path), fixtures::read_file(path).size());
  EXPECT_EQ(read_architecture(path), "toy-asr");

  const GeneralInfo info = read_general_info(*file);
  EXPECT_EQ(info.name, "Toy ASR");
  EXPECT_EQ(info.organization, "Tovami");
  EXPECT_EQ(info.basename, "toy-asr");
  EXPECT_EQ(info.size_label, "1K");
  // Optional keys that the file lacks give empty optionals; they are not refused.
  EXPECT_FALSE(info.finetune);
  EXPECT_FALSE(info.version);
  EXPECT_EQ(info.license, "apache-2.0");
  EXPECT_EQ(info.repo_url, kRepo);
  EXPECT_EQ(info.revision, "abc123");
  EXPECT_EQ(info.weight_type, "F32");

  // A tensor name the header does not hold is reported as a fault of the file, with its path and
  // the layout that wanted the tensor.
  EXPECT_EQ(refusal([&] { file->tensor_type("enc.x"); }),
            path + " does not hold the tensor enc.x, which layout 2 of toy-asr calls for; " + kAdvice);
}

// Follows the same weights through four ways of loading: whole, filtered by name, placed tensor by
// tensor on backends, and copied from a file already loaded.
TEST_F(ModelFileTest, LoadReadsEveryTensorOrTheFilteredOnes) {
  const std::string path = write(toy_writer());
  auto all = ModelFile::load(path, backend_, toy_layout());
  EXPECT_EQ(tensor_values(all->tensor("enc.w")), ramp(128, 0));
  EXPECT_EQ(tensor_values(all->tensor("enc.b")), ramp(4, 1000));
  EXPECT_EQ(tensor_values(all->tensor("blk.1.w")), ramp(16, 3000));
  EXPECT_STREQ(ggml_get_name(all->tensor("blk.0.w")), "blk.0.w");

  // A tensor the filter rejects still passes the tensor check, since the header describes it; it
  // is just not loaded.
  auto some = ModelFile::load(path, backend_, toy_layout(), [](const std::string& n) { return n != "enc.w"; });
  EXPECT_FALSE(some->is_loaded("enc.w"));
  EXPECT_EQ(tensor_values(some->tensor("blk.0.w")), ramp(16, 2000));

  // A second CPU backend stands in for another device.
  ggml_backend_t other = start_device(choose_device("cpu"), 1);
  {
    // The callback picks a backend for each tensor, and nullptr leaves the tensor out. Here enc.b
    // stays unloaded, both blocks go to the second backend and enc.w to the first.
    auto placed = ModelFile::load_placed(path, toy_layout(), [&](const std::string& n) -> ggml_backend_t {
      if (n == "enc.b") return nullptr;
      return n.rfind("blk.", 0) == 0 ? other : backend_;
    });
    EXPECT_FALSE(placed->is_loaded("enc.b"));
    // One weights buffer per backend.
    ggml_backend_buffer_t blocks = placed->tensor("blk.0.w")->buffer;
    EXPECT_EQ(placed->tensor("blk.1.w")->buffer, blocks);
    EXPECT_NE(placed->tensor("enc.w")->buffer, blocks);
    EXPECT_EQ(ggml_backend_buffer_get_usage(blocks), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(tensor_values(placed->tensor("enc.w")), ramp(128, 0));
    EXPECT_EQ(tensor_values(placed->tensor("blk.1.w")), ramp(16, 3000));

    // load_from copies only what its source has loaded and the filter accepts.
    auto copy = ModelFile::load_from(*placed, other, [](const std::string& n) { return n != "blk.0.w"; });
    EXPECT_EQ(copy->path(), path);
    EXPECT_EQ(copy->layout(), 2u);
    EXPECT_EQ(copy->keys(), placed->keys());
    // enc.b is absent because the source never loaded it, though the filter would accept it;
    // blk.0.w is absent because the filter rejects it, though the source has it.
    EXPECT_FALSE(copy->is_loaded("enc.b"));
    EXPECT_FALSE(copy->is_loaded("blk.0.w"));
    // enc.w was on the first backend and blk.1.w already on the second, so the copy is checked
    // both across backends and within one.
    EXPECT_EQ(tensor_values(copy->tensor("enc.w")), ramp(128, 0));
    EXPECT_EQ(tensor_values(copy->tensor("blk.1.w")), ramp(16, 3000));
    placed.reset();
    // The shared keys outlive the source.
    EXPECT_EQ(copy->get_u32("toy.blocks"), 2u);
  }
  // Both files with weights on this backend ended with the block above. Freeing it earlier would
  // leave their buffers behind a backend that is gone.
  ggml_backend_free(other);
}

// Weights of a few MiB on the CPU sit in memory of huge pages: one buffer starting on a 2 MiB
// boundary, every value as written, the buffer freed with the file.
TEST_F(ModelFileTest, LargeCpuWeightsLoadIntoHugePageMemory) {
  GgufWriter w = toy_writer();
  // 1024 * 768 floats take 3 MiB, which is more than one 2 MiB page. The halves in the values stay
  // exact in a float at this size.
  w.add_f32("big.w", {1024, 768}, ramp(1024 * 768, 0.5f));
  w.add_f32("big.b", {3}, ramp(3, -7));
  Layout layout = bare_layout();
  // The tensor check also refuses tensors that no spec names, so a test that adds tensors to the
  // file has to add their specs too.
  layout.specs = [](const ModelFile& file) {
    std::vector<TensorSpec> specs = toy_specs(file);
    specs.push_back({"big.w", {1024, 768, 1, 1}, &f32_storage()});
    specs.push_back({"big.b", {3, 1, 1, 1}, &f32_storage()});
    return specs;
  };
  const std::string path = write(w);
  // The file goes out of scope at the end of each round, so the second load runs after the first
  // buffer was freed and shows that loading again still works.
  for (int round = 0; round < 2; ++round) {
    auto file = ModelFile::load(path, backend_, layout);
    ggml_backend_buffer_t buffer = file->tensor("big.w")->buffer;
    // The three-value tensor and the toy tensors must share the big one's buffer, not get buffers
    // of their own.
    EXPECT_EQ(file->tensor("big.b")->buffer, buffer);
    EXPECT_EQ(file->tensor("enc.w")->buffer, buffer);
    EXPECT_TRUE(ggml_backend_buffer_is_host(buffer));
    EXPECT_EQ(ggml_backend_buffer_get_usage(buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // 2 << 20 is 2097152, so the remainder is 0 only if the buffer starts on a 2 MiB boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buffer)) % (uintptr_t{2} << 20), 0u);
    EXPECT_EQ(tensor_values(file->tensor("big.w")), ramp(1024 * 768, 0.5f));
    EXPECT_EQ(tensor_values(file->tensor("big.b")), ramp(3, -7));
    EXPECT_EQ(tensor_values(file->tensor("blk.1.w")), ramp(16, 3000));
  }
}

// Products of a matrix by `rows` F32 rows of the same values, computed on the backend.
std::vector<float> product(ggml_backend_t backend, ggml_tensor* matrix, int64_t rows) {
  // The matrix has ne[0] values per row, so the input needs ne[0] * rows of them. The result has
  // ne[1] outputs for each input row, one input row after another: a matrix of 16 rows times 3
  // input rows gives 48 values. As the input depends only on the width and row count, two matrices
  // of equal width get the same one.
  std::vector<float> x(static_cast<size_t>(matrix->ne[0] * rows));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
  Graph graph(16);
  ggml_tensor* y = graph.mul_mat(matrix, graph.input_f32(x, matrix->ne[0], rows));
  graph.output(y);
  // The allocator owns the memory the result lies in, so tensor_floats has to copy the values out
  // before this function returns and the allocator is freed.
  std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> allocator(
      ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)), ggml_gallocr_free);
  graph.compute(backend, allocator.get());
  return tensor_floats(y);
}

// Matrices a layout names as multiplied only go, on the CPU, into the buffer of its interleaved
// kernels where it has one for their type (Q4_K on AVX2), and multiply as the plain ones do, by
// one row and by several; what it has no layout for, and every other tensor, stays plain and
// reads back as written.
TEST_F(ModelFileTest, MultipliedOnlyMatricesTakeTheCpusInterleavedLayout) {
  GgufWriter w = toy_writer();
  // The numbers are row counts. 32 and 16 divide into groups of eight rows and 12 does not, which
  // makes mat.odd the Q4_K matrix that cannot be interleaved in such groups.
  const std::vector<std::pair<std::string, int64_t>> matrices = {{"mat.q4", 32}, {"mat.q8", 16}, {"mat.odd", 12}};
  for (const auto& [name, rows] : matrices) {
    // The width is 256 because ggml's K types, Q4_K among them, store values in blocks of 256 and
    // a row must be whole blocks.
    std::vector<float> values(static_cast<size_t>(256 * rows));
    // The factor runs from 1 to 7 and starts again, so the angle jumps instead of growing evenly:
    // i = 6 gives 6 * 7 = 42 and i = 7 gives 7 * 1 = 7. Rows therefore differ, and rows put in the
    // wrong order would change the products.
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::cos(0.11f * static_cast<float>(i * (i % 7 + 1)));
    w.add_as(name, {256, rows}, values, name == "mat.q8" ? GGML_TYPE_Q8_0 : GGML_TYPE_Q4_K);
  }
  Layout layout = bare_layout();
  // Captures the list by reference, so the layout must not be used after the list is gone; both
  // are locals of this test.
  layout.specs = [&](const ModelFile& file) {
    std::vector<TensorSpec> specs = toy_specs(file);
    for (const auto& [name, rows] : matrices) specs.push_back({name, {256, rows, 1, 1}, &weight_storage()});
    return specs;
  };
  const std::string path = write(w);
  // Loaded before multiplied_only is set on the same layout object. The other way round both files
  // would be interleaved and the comparison would prove nothing.
  auto plain = ModelFile::load(path, backend_, layout);
  // enc.w is named too, although it is F32, so that the end of the test can show that naming a
  // tensor does not force it out of plain memory.
  layout.multiplied_only = [](const std::string& name) { return name.rfind("mat.", 0) == 0 || name == "enc.w"; };
  auto interleaved = ModelFile::load(path, backend_, layout);
  // Only with AVX2 is the interleaved buffer demanded. On other CPUs the products must still
  // agree, whichever layout was chosen.
  if (ggml_cpu_has_avx2()) {
    EXPECT_FALSE(ggml_backend_buffer_is_host(interleaved->tensor("mat.q4")->buffer));
  }
  for (const auto& [name, rows] : matrices) {
    SCOPED_TRACE(name);
    ggml_tensor* mine = interleaved->tensor(name);
    ggml_tensor* theirs = plain->tensor(name);
    // Type and row count must read the same in both layouts, so that code using the tensor does
    // not depend on where it was placed.
    EXPECT_EQ(mine->type, theirs->type);
    EXPECT_EQ(mine->ne[1], rows);
    for (const int64_t n : {int64_t{1}, int64_t{5}}) {
      const std::vector<float> got = product(backend_, mine, n);
      const std::vector<float> want = product(backend_, theirs, n);
      ASSERT_EQ(got.size(), want.size());
      // The two kernels may add in a different order, so the results are close but not equal bit
      // by bit. The tolerance is absolute near zero and relative for large values: 0.0001 where
      // the expected value is 0, and 0.001 where it is 9.
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << i;
    }
    // Bytes are compared only in host memory, since an interleaved buffer holds the rows in
    // another order than the file.
    if (ggml_backend_buffer_is_host(mine->buffer)) {
      std::vector<uint8_t> a(ggml_nbytes(mine)), b(ggml_nbytes(theirs));
      ggml_backend_tensor_get(mine, a.data(), 0, a.size());
      ggml_backend_tensor_get(theirs, b.data(), 0, b.size());
      EXPECT_EQ(a, b);
    }
  }
  // F32 is never interleaved.
  EXPECT_TRUE(ggml_backend_buffer_is_host(interleaved->tensor("enc.w")->buffer));
  EXPECT_EQ(tensor_values(interleaved->tensor("enc.w")), ramp(128, 0));
  EXPECT_EQ(tensor_values(interleaved->tensor("blk.1.w")), ramp(16, 3000));
}

// A group's matrices lie one after another under a tensor of the group's name, plain or
// interleaved, whose product is theirs one after another; a group whose matrices differ in
// their row width, or one that names a missing matrix, is not made and leaves them as they were.
TEST_F(ModelFileTest, JoinedMatricesLieInOneTensorOfTheirGroup) {
  GgufWriter w = toy_writer();
  // The fields are name, row width, row count and type. Row counts here are multiples of eight, so
  // the Q4_K matrices can be interleaved, and the unequal counts make a mistake in the order of a
  // group visible.
  const std::vector<std::tuple<std::string, int64_t, int64_t, ggml_type>> matrices = {
      {"q8.a", 256, 16, GGML_TYPE_Q8_0}, {"q8.b", 256, 8, GGML_TYPE_Q8_0}, {"q4.a", 256, 24, GGML_TYPE_Q4_K},
      {"q4.b", 256, 8, GGML_TYPE_Q4_K},  {"q4.c", 256, 16, GGML_TYPE_Q4_K}, {"odd.a", 256, 8, GGML_TYPE_Q8_0},
      {"odd.b", 512, 8, GGML_TYPE_Q8_0}};
  for (const auto& [name, width, rows, type] : matrices) {
    std::vector<float> values(static_cast<size_t>(width * rows));
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::cos(0.13f * static_cast<float>(i * (i % 5 + 1)));
    w.add_as(name, {width, rows}, values, type);
  }
  Layout layout = bare_layout();
  // The specs name only the single matrices. A group is not a tensor of the file, so naming it
  // here would have it reported as missing.
  layout.specs = [&](const ModelFile& file) {
    std::vector<TensorSpec> specs = toy_specs(file);
    for (const auto& [name, width, rows, type] : matrices) specs.push_back({name, {width, rows, 1, 1}, &weight_storage()});
    return specs;
  };
  // Each pair is the group's name and its members in the order they must lie. odd.ab mixes widths
  // 256 and 512, and lost.ab names a matrix that does not exist, so neither can become one tensor.
  // q8.a stands in a good group and in a bad one, and the bad one must not spoil it.
  layout.joined = [](const ModelFile&) {
    return std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"q8.ab", {"q8.a", "q8.b"}}, {"q4.abc", {"q4.a", "q4.b", "q4.c"}}, {"odd.ab", {"odd.a", "odd.b"}},
        {"lost.ab", {"q8.a", "missing"}}};
  };
  const std::string path = write(w);
  // The plain round has to come first, because the second sets multiplied_only on the shared
  // layout and nothing clears it again.
  for (const bool interleave : {false, true}) {
    SCOPED_TRACE(interleave ? "interleaved" : "plain");
    if (interleave) layout.multiplied_only = [](const std::string& name) { return name.rfind("q4.", 0) == 0; };
    auto file = ModelFile::load(path, backend_, layout);
    // A group that cannot be made is left out without a refusal, and callers find out through
    // is_loaded.
    EXPECT_FALSE(file->is_loaded("odd.ab"));
    EXPECT_FALSE(file->is_loaded("lost.ab"));
    EXPECT_NE(file->tensor("odd.a")->data, nullptr);
    for (const auto& [group, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"q8.ab", {"q8.a", "q8.b"}}, {"q4.abc", {"q4.a", "q4.b", "q4.c"}}}) {
      SCOPED_TRACE(group);
      ASSERT_TRUE(file->is_loaded(group));
      ggml_tensor* all = file->tensor(group);
      std::vector<float> parts;
      // Steps through the group's memory, used for comparing addresses and never read through, so
      // it also works for a buffer that is not host memory.
      auto* at = static_cast<char*>(all->data);
      for (const std::string& name : names) {
        ggml_tensor* t = file->tensor(name);
        // Each matrix must start where the one before it ended. A Q8_0 row of 256 values is 8
        // blocks of 34 bytes, or 272, so q8.a takes 16 * 272 = 4352 bytes, q8.b starts at 4352 and
        // ends at 6528.
        EXPECT_EQ(t->data, at);
        EXPECT_EQ(t->buffer, all->buffer);
        at += ggml_nbytes(t);
        const std::vector<float> one = product(backend_, t, 3);
        parts.insert(parts.end(), one.begin(), one.end());
      }
      // The members must also fill the group to its last byte, with no padding at the end.
      EXPECT_EQ(at, static_cast<char*>(all->data) + ggml_nbytes(all));
      // Row by row: three rows of each matrix's outputs in turn.
      const std::vector<float> whole = product(backend_, all, 3);
      ASSERT_EQ(whole.size(), parts.size());
      std::vector<float> by_rows;
      // parts holds the three output rows of the first matrix, then the three of the next, while
      // the joined product holds a row from each matrix in turn, so parts has to be reordered
      // before comparing. For q8.ab the matrices give 16 and 8 outputs. Row 1 takes 16 to 31 of
      // parts for q8.a and, with start = 16, 16 * 3 + 8 = 56 to 63 for q8.b; in the joined product
      // these are 24 to 47.
      for (int64_t row = 0; row < 3; ++row) {
        size_t start = 0;
        for (const std::string& name : names) {
          const auto outs = static_cast<size_t>(file->tensor(name)->ne[1]);
          by_rows.insert(by_rows.end(), parts.begin() + static_cast<std::ptrdiff_t>(start * 3 + static_cast<size_t>(row) * outs),
                         parts.begin() + static_cast<std::ptrdiff_t>(start * 3 + (static_cast<size_t>(row) + 1) * outs));
          start += outs;
        }
      }
      // Compared exactly, unlike in the test before, since both sides use the same bytes in the
      // same layout and only the grouping differs.
      EXPECT_EQ(whole, by_rows);
    }
    if (interleave && ggml_cpu_has_avx2()) {
      // The group's own buffer is checked, as a join that fell back to plain memory would still
      // give the right products.
      EXPECT_FALSE(ggml_backend_buffer_is_host(file->tensor("q4.abc")->buffer));
    }
    EXPECT_EQ(tensor_values(file->tensor("enc.w")), ramp(128, 0));
  }
}

TEST_F(ModelFileTest, TensorDataPastTheEndIsRefusedAtLoad) {
  const GgufWriter w = toy_writer();
  const std::string path = write(w);
  const std::string cut = dir_.file("cut.gguf");
  // Keeps 8 bytes of the last tensor, two of its 16 floats. The header and the three tensors
  // before it stay whole.
  fixtures::write_truncated_copy(path, cut, w.tensor_data_position("blk.1.w") + 8);
  // Opening does not compare the data with the file's length, so the cut file opens and is refused
  // only when blk.1.w is read.
  EXPECT_NO_THROW(ModelFile::open(cut, toy_layout()));
  EXPECT_EQ(refusal([&] { ModelFile::load(cut, backend_, toy_layout()); }),
            "cannot read the tensor blk.1.w of " + cut + "; the file is shorter than its header says");
  // Tensors before the cut still load when the one beyond it is not asked for.
  auto head = ModelFile::load(cut, backend_, toy_layout(), [](const std::string& n) { return n != "blk.1.w"; });
  EXPECT_EQ(tensor_values(head->tensor("blk.0.w")), ramp(16, 2000));
}

// The file's bytes with the header entry of one tensor (or key) changed in place: the width
// on each axis it already has, and its type number.
std::vector<uint8_t> patched(const GgufWriter& w, const std::string& name, const std::vector<int64_t>& shape,
                             int32_t type) {
  // Works on the finished bytes because the writer keeps a tensor's shape and its data in step,
  // and these tests need a header that does not match its data. An empty shape means that the name
  // is a key.
  std::vector<uint8_t> bytes = w.bytes();
  // GGUF stores a name as an 8-byte length followed by its letters. Searching for both together
  // keeps the match from landing on the same letters inside a longer name.
  std::vector<uint8_t> entry(8);
  const uint64_t length = name.size();
  std::memcpy(entry.data(), &length, 8);
  entry.insert(entry.end(), name.begin(), name.end());
  auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
  if (at == bytes.end()) throw std::logic_error("no header entry " + name);
  size_t pos = static_cast<size_t>(at - bytes.begin()) + entry.size();
  // For a key only the 4-byte type number after its name is replaced; the value keeps its old
  // bytes.
  if (shape.empty()) {  // a key: its type follows the name
    std::memcpy(bytes.data() + pos, &type, 4);
    return bytes;
  }
  // After a tensor's name come the axis count in 4 bytes, one 8-byte width per axis, the 4-byte
  // type and the data offset, which is left alone.
  uint32_t axes = 0;
  std::memcpy(&axes, bytes.data() + pos, 4);
  // A different axis count would change the length of the entry and move whatever follows it, so
  // the patch only overwrites widths that are already there.
  if (axes != shape.size()) throw std::logic_error("the patch keeps the axis count of " + name);
  pos += 4;
  for (int64_t width : shape) {
    std::memcpy(bytes.data() + pos, &width, 8);
    pos += 8;
  }
  std::memcpy(bytes.data() + pos, &type, 4);
  return bytes;
}

TEST_F(ModelFileTest, DataBeyondTheFileIsRefusedBeforeAnythingIsAllocated) {
  // The header declares 8 EiB of weights that the file does not hold.
  GgufWriter w = toy_writer();
  // Written as a real tensor of 12 floats, with two axes to match the patch. It is added last, so
  // its patched size is not at odds with the offset of a later tensor.
  w.add_f32("huge", {4, 3}, ramp(12, 0));
  const std::string path = dir_.file("huge.gguf");
  // 2147483647 * 1073741823 * 4 bytes is just under 2 to the power 63, so the size still fits a
  // signed 64-bit count. The refusal therefore has to come from comparing it with the file, not
  // from an overflow.
  fixtures::write_file(path, patched(w, "huge", {2147483647, 1073741823}, GGML_TYPE_F32));
  Layout layout = toy_layout();
  // The spec repeats the patched shape, so the tensor check passes and the file's length is the
  // only thing left to refuse.
  layout.specs = [](const ModelFile& f) {
    auto specs = toy_specs(f);
    specs.push_back({"huge", {2147483647, 1073741823, 1, 1}, &f32_storage()});
    return specs;
  };
  EXPECT_EQ(refusal([&] { ModelFile::load(path, backend_, layout); }),
            "cannot read the tensor huge of " + path + "; the file is shorter than its header says");
  // Placing tensors on backends is a separate entry point and must make the same check before it
  // allocates.
  EXPECT_EQ(refusal([&] { ModelFile::load_placed(path, layout, [&](const std::string&) { return backend_; }); }),
            "cannot read the tensor huge of " + path + "; the file is shorter than its header says");
}

TEST_F(ModelFileTest, HeaderValuesGgmlWouldMisreadAreRefusedFirst) {
  const std::string p = dir_.file("crafted.gguf");
  // These refusals end in general advice instead of the family's own, and read_architecture, which
  // is given no layout, must use the same words.
  const std::string advice = "; check that it is a model file and that the download is complete";
  struct Case {
    std::string name;
    std::vector<int64_t> shape;
    int32_t type;
    std::string fault;
  };
  // The shapes cover two ways to be impossible: 4294967296 on both axes multiplies to 2 to the
  // power 64, which a signed 64-bit count cannot hold, and -2 is negative. For the key the shape
  // is left empty, so patched changes its value type instead.
  const std::vector<Case> cases = {
      {"enc.w", {32, 4}, 99, "the tensor enc.w has the type number 99, which ggml does not define"},
      {"enc.w", {32, 4}, -1, "the tensor enc.w has the type number -1, which ggml does not define"},
      // Q4_2, a number ggml has retired.
      {"enc.w", {32, 4}, 4, "the tensor enc.w has the type number 4, which ggml does not define"},
      {"enc.w", {int64_t{1} << 32, int64_t{1} << 32}, GGML_TYPE_F32,
       "the tensor enc.w has the shape [4294967296, 4294967296], which no tensor can have"},
      {"enc.w", {-2, 4}, GGML_TYPE_F32, "the tensor enc.w has the shape [-2, 4], which no tensor can have"},
      {"general.architecture", {}, 99, "the key general.architecture has the type number 99, which GGUF does not define"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Patches a fresh writer in each round, so one fault at a time is in the file.
    fixtures::write_file(p, patched(toy_writer(), c.name, c.shape, c.type));
    EXPECT_EQ(refusal([&] { ModelFile::open(p, toy_layout()); }), "cannot read " + p + " as a GGUF file: " + c.fault + advice);
    EXPECT_EQ(refusal([&] { read_architecture(p); }), "cannot read " + p + " as a GGUF file: " + c.fault + advice);
  }
  // The walk is speech quantize's too, which says the same of an array of arrays.
  GgufWriter nested = toy_writer();
  // One array that itself holds a byte array of two values, a nesting that GGUF can write.
  nested.set_array_of_arrays("toy.nested", GGUF_TYPE_UINT8, {{1, 2}});
  fixtures::write_file(p, nested.bytes());
  EXPECT_EQ(refusal([&] { ModelFile::open(p, toy_layout()); }),
            "cannot read " + p + " as a GGUF file: the key toy.nested holds arrays of arrays, which no layout has" +
                advice);
}

// Where the header ends: after the last tensor's entry (name, axes, widths, type, offset).
size_t header_end(const GgufWriter& w) {
  // Finds the entry by length and name as patched does, and needs a writer that holds at least one
  // tensor.
  const std::vector<uint8_t> bytes = w.bytes();
  const std::string& name = w.tensors().back().name;
  std::vector<uint8_t> entry(8);
  const uint64_t length = name.size();
  std::memcpy(entry.data(), &length, 8);
  entry.insert(entry.end(), name.begin(), name.end());
  const auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
  const size_t pos = static_cast<size_t>(at - bytes.begin()) + entry.size();
  uint32_t axes = 0;
  std::memcpy(&axes, bytes.data() + pos, 4);
  // Counts on from the end of the name: axis count 4, widths 8 each, type 4, offset 8. For blk.1.w
  // with two axes that is 4 + 16 + 4 + 8 = 32 bytes.
  return pos + 4 + 8 * axes + 4 + 8;
}

// A header cut anywhere (inside a key's name, type, array count or values, a tensor's widths,
// type or offset) is refused as a damaged file before ggml's reader sees it: ggml says nothing.
TEST_F(ModelFileTest, HeadersCutShortAreRefusedBeforeGgmlReadsThem) {
  // Adds an array of strings and one of integers, so that some cuts fall inside array counts and
  // elements and not just in single values.
  GgufWriter w = toy_writer();
  w.set_array("toy.names", std::vector<std::string>{"one", "two"});
  w.set_array("toy.widths", std::vector<int32_t>{3, 4, 5});
  const std::string whole = write(w);
  const size_t end = header_end(w);
  // The header may end right at the data or before it with padding between, so end must be at most
  // data_offset.
  ASSERT_LT(end, w.data_offset() + 1);
  const std::string p = dir_.file("cut.gguf");
  const std::string damaged =
      "cannot read " + p + " as a GGUF file; check that it is a model file and that the download is complete";
  // Tries each length from the empty file up to one byte short of the full header.
  for (size_t cut = 0; cut < end; ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    fixtures::write_truncated_copy(whole, p, cut);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refusal([&] { ModelFile::open(p, toy_layout()); }), damaged);
    EXPECT_EQ(refusal([&] { read_architecture(p); }), damaged);
    // Captured output must be empty, which shows that the file was refused before ggml's reader
    // could log anything.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // The header with its padding opens; the data is checked at load.
  fixtures::write_truncated_copy(whole, p, w.data_offset());
  // The other side of the boundary: a whole header with none of its data still opens.
  EXPECT_NO_THROW(ModelFile::open(p, toy_layout()));
}

TEST_F(ModelFileTest, LargeTensorsArriveWholeThroughPieces) {
  // Just over 16 MiB, so the tensor crosses a read boundary, after a small tensor.
  const size_t count = (size_t{16} << 20) / sizeof(float) + 1000;
  // 4194304 + 1000 floats, which is 16 MiB and 4000 bytes.
  std::vector<float> values(count);
  // The values repeat every 100003, an odd number that does not line up with pieces of a
  // power-of-two size. Value 4194304, the first one past 16 MiB of data, is 94181 and not 0, so a
  // piece read twice or out of place shows. They also stay small enough to be exact in a float.
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 100003);
  GgufWriter w = toy_writer();
  w.add_f32("big", {static_cast<int64_t>(count)}, values);
  Layout layout = bare_layout();
  layout.specs = [=](const ModelFile& f) {
    auto specs = toy_specs(f);
    specs.push_back({"big", {static_cast<int64_t>(count), 1, 1, 1}, &f32_storage()});
    return specs;
  };
  auto file = ModelFile::load(write(w), backend_, layout);
  EXPECT_EQ(tensor_values(file->tensor("big")), values);
  // A tensor stored before the large one must arrive whole as well.
  EXPECT_EQ(tensor_values(file->tensor("blk.1.w")), ramp(16, 3000));
}

TEST_F(ModelFileTest, FilesThatAreNotModelFiles) {
  const std::string missing = dir_.file("absent.gguf");
  // A file that cannot be opened has the code io, while a file that opens but does not parse has
  // model_file, the default of refusal.
  EXPECT_EQ(refusal([&] { ModelFile::open(missing, toy_layout()); }, ErrorCode::io),
            "cannot open " + missing + "; check the path and that the file can be read");
  EXPECT_EQ(refusal([&] { read_architecture(missing); }, ErrorCode::io),
            "cannot open " + missing + "; check the path and that the file can be read");
  // Compares only the beginning, because what follows the colon is the reason given by the system
  // and differs between platforms.
  EXPECT_EQ(refusal([&] { file_size(missing); }, ErrorCode::io).rfind("cannot read the size of " + missing + ": ", 0),
            0u);
  const std::string junk = dir_.file("junk.gguf");
  // Long enough to be read as a header, but it does not begin with GGUF's magic bytes.
  fixtures::write_file(junk, std::vector<uint8_t>(64, 'x'));
  ::testing::internal::CaptureStderr();  // gguf complains on its own as well
  EXPECT_EQ(refusal([&] { ModelFile::open(junk, toy_layout()); }),
            "cannot read " + junk + " as a GGUF file; check that it is a model file and that the download is complete");
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ModelFileTest, HeaderRefusals) {
  const std::string p = dir_.file("mutated.gguf");
  struct Case {
    const char* what;
    std::function<void(GgufWriter&)> mutate;
    std::string message;
  };
  // Shows which check wins and how each refusal ends. A layout above the family's 2 names the
  // release in speech.requires, so that key must exist, and converting again is not advised since
  // the file itself is sound. 4294967295 is the largest u32 and must count as newer instead of
  // turning negative. Layout 0 is below 2, yet it is refused even though toy_layout has a hook for
  // older layouts.
  const std::vector<Case> cases = {
      {"no layout", [](GgufWriter& w) { w.remove_key("speech.layout"); },
       p + " has no speech.layout: it was written for a release of Vosquet before 0.7.0, which this release does "
           "not read; " + kAdvice},
      {"no architecture", [](GgufWriter& w) { w.remove_key("general.architecture"); },
       p + " names no general.architecture as a string; " + kAdvice},
      {"architecture not a string", [](GgufWriter& w) { w.set("general.architecture", uint32_t{7}); },
       p + " names no general.architecture as a string; " + kAdvice},
      {"other family", [](GgufWriter& w) { w.set("general.architecture", "silero-vad"); },
       p + " is a file of silero-vad, where a file of toy-asr is expected"},
      {"layout as text", [](GgufWriter& w) { w.set("speech.layout", "2"); },
       "the key speech.layout of " + p + " has the type str, where toy-asr gives it the type u32; " + kAdvice},
      {"newer layout", [](GgufWriter& w) { w.set("speech.layout", uint32_t{3}).set("speech.requires", "0.9.4"); },
       p + " has layout 3 of toy-asr, which Vosquet 0.9.4 and later read; this is 0.8.11"},
      {"newer layout without requires",
       [](GgufWriter& w) { w.set("speech.layout", uint32_t{4294967295u}).remove_key("speech.requires"); },
       p + " has no key speech.requires, which layout 4294967295 of toy-asr requires; " + kAdvice},
      {"layout 0", [](GgufWriter& w) { w.set("speech.layout", uint32_t{0}); },
       p + " has layout 0 of toy-asr, which no release of Vosquet writes; " + kAdvice},
  };
  for (const Case& c : cases) {
    GgufWriter w = toy_writer();
    c.mutate(w);
    // open_refusal replaces mutated.gguf each time, so the path in the expected messages holds for
    // each case.
    EXPECT_EQ(open_refusal(w), c.message) << c.what;
  }
  GgufWriter no_layout = toy_writer();
  no_layout.remove_key("speech.layout");
  write(no_layout, "mutated.gguf");
  // read_architecture is given no layout and so cannot add the family's advice; its text ends with
  // general words, or with none in the case below.
  EXPECT_EQ(refusal([&] { read_architecture(p); }),
            p + " has no speech.layout: it was written for a release of Vosquet before 0.7.0, which this release does "
                "not read; convert it again or download it again");
  GgufWriter no_arch = toy_writer();
  // Replaces the string with an f32, so the key is present but of the wrong type, and that is
  // reported just like a missing key.
  no_arch.set("general.architecture", 1.5f);
  write(no_arch, "mutated.gguf");
  EXPECT_EQ(refusal([&] { read_architecture(p); }), p + " names no general.architecture as a string");
}

TEST_F(ModelFileTest, OlderLayoutGoesToTheFamily) {
  GgufWriter old = toy_writer();
  // Lacks the block count as a real file of layout 1 would, so the load succeeds only if the hook
  // supplied it.
  old.set("speech.layout", uint32_t{1}).remove_key("toy.blocks");
  const std::string path = write(old, "old.gguf");
  auto file = ModelFile::load(path, backend_, toy_layout());
  // layout() goes on reporting what the file says, even after the hook has brought the keys up to
  // date.
  EXPECT_EQ(file->layout(), 1u);
  EXPECT_EQ(file->get_u32("toy.blocks"), 2u);
  EXPECT_EQ(tensor_values(file->tensor("blk.1.w")), ramp(16, 3000));
  // The same file under a layout without the hook is refused, in the same words as a layout number
  // that never existed.
  EXPECT_EQ(refusal([&] { ModelFile::open(path, bare_layout()); }),
            path + " has layout 1 of toy-asr, which no release of Vosquet writes; " + kAdvice);
}

TEST_F(ModelFileTest, TensorCheckNamesMissingAndExtraTogether) {
  const std::string p = dir_.file("mutated.gguf");
  GgufWriter w = toy_writer();
  // Two tensors lacking and one too many give a single message, with the missing ones in the order
  // of the specs and not of the file.
  w.drop_tensor("enc.b").drop_tensor("blk.0.w").add_f32("dec.w", {2}, {1, 2});
  EXPECT_EQ(open_refusal(w, bare_layout()), p + " does not hold the tensors that layout 2 of toy-asr calls for: it "
                                                "lacks enc.b, blk.0.w, and its keys call for no dec.w; " + kAdvice);

  GgufWriter extra = toy_writer();
  // Seven unexpected tensors: five are named and the other two only counted, which keeps the
  // message short for a file of another family.
  for (int i = 0; i < 7; ++i) extra.add_f32(std::string("x").append(std::to_string(i)), {1}, {0});
  EXPECT_EQ(open_refusal(extra, bare_layout()),
            p + " does not hold the tensors that layout 2 of toy-asr calls for: its keys call for no x0, x1, x2, x3, "
                "x4 and 2 more; " + kAdvice);

  // The block count decides which block tensors are missing.
  GgufWriter more_blocks = toy_writer();
  // 3 is within the limit of get_count, as the file has four tensors, so the refusal comes from
  // the tensor check and not from the key.
  more_blocks.set("toy.blocks", uint32_t{3});
  EXPECT_EQ(open_refusal(more_blocks, bare_layout()),
            p + " does not hold the tensors that layout 2 of toy-asr calls for: it lacks blk.2.w; " + kAdvice);
}

TEST_F(ModelFileTest, TensorCheckComparesShapesOnAllAxesAndTypes) {
  const std::string p = dir_.file("mutated.gguf");
  GgufWriter transposed = toy_writer();
  // Both shapes hold 128 values, so a check of the element count alone would let the transposed
  // matrix through.
  transposed.drop_tensor("enc.w").add_f32("enc.w", {4, 32}, ramp(128, 0));
  EXPECT_EQ(open_refusal(transposed, bare_layout()),
            "the tensor enc.w of " + p + " has the shape [4, 32], where layout 2 of toy-asr gives it the shape "
                                         "[32, 4]; " + kAdvice);
  GgufWriter deeper = toy_writer();
  // Differs only on the last axis, which a check of the first two would miss. The expected shape
  // prints as [4] because trailing ones are dropped.
  deeper.drop_tensor("enc.b").add_f32("enc.b", {4, 1, 1, 2}, ramp(8, 0));
  EXPECT_EQ(open_refusal(deeper, bare_layout()),
            "the tensor enc.b of " + p + " has the shape [4, 1, 1, 2], where layout 2 of toy-asr gives it the shape "
                                         "[4]; " + kAdvice);

  GgufWriter half_bias = toy_writer();
  // speech.requires is still 0.8.0 here, which this release, 0.8.11, meets. A newer release would
  // not help, so the message ends in the advice to convert again.
  half_bias.drop_tensor("enc.b").add_f16("enc.b", {4}, ramp(4, 0));
  EXPECT_EQ(open_refusal(half_bias, bare_layout()),
            "the tensor enc.b of " + p + " has the type F16, where layout 2 of toy-asr stores it in F32; " + kAdvice);
  // A later release may read what this one does not.
  half_bias.set("speech.requires", "0.9.0");
  // 0.9.0 is later than 0.8.11, so the same fault now ends by naming the release that reads the
  // file, in place of the advice.
  EXPECT_EQ(open_refusal(half_bias, bare_layout()),
            "the tensor enc.b of " + p + " has the type F16, where layout 2 of toy-asr stores it in F32; Vosquet "
                                         "0.9.0 and later read it, and this is 0.8.11");

  // Any type of the storage passes the check, whatever the file's weight type.
  GgufWriter q8 = toy_writer();
  // A Q8_0 block packs 32 values into 34 bytes, so each row of enc.w is one block and the four
  // rows take 136 bytes.
  std::vector<uint8_t> q8_data(ggml_row_size(GGML_TYPE_Q8_0, 32) * 4);
  const std::vector<float> values = ramp(128, 0);
  // Quantizes from row 0 on, 4 rows of 32 values, without an importance matrix.
  ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q8_data.data(), 0, 4, 32, nullptr);
  q8.drop_tensor("enc.w").add_raw("enc.w", {32, 4}, GGML_TYPE_Q8_0, q8_data);
  q8.drop_tensor("blk.0.w").add_f16("blk.0.w", {8, 2}, ramp(16, 2000));
  auto file = ModelFile::load(write(q8), backend_, bare_layout());
  EXPECT_EQ(file->tensor_type("enc.w"), GGML_TYPE_Q8_0);
  EXPECT_EQ(ggml_nbytes(file->tensor("enc.w")), q8_data.size());
  std::vector<uint8_t> loaded(q8_data.size());
  // Quantized data is compared byte for byte with what was written, as tensor_values reads F32
  // only.
  ggml_backend_tensor_get(file->tensor("enc.w"), loaded.data(), 0, loaded.size());
  EXPECT_EQ(loaded, q8_data);
}

TEST_F(ModelFileTest, KeyReadersCheckTypesAndRanges) {
  GgufWriter w = toy_writer();
  // Adds one key for each type and for the values at the edges of the ranges. Extra keys do not
  // stop the file from opening, unlike extra tensors.
  w.set("k.bool", true)
      .set("k.f32", 0.25f)
      .set("k.f64", -2.5)
      .set("k.empty", "")
      .set("k.zero", uint32_t{0})
      .set("k.max", uint32_t{4294967295u})
      .set("k.big", uint32_t{2147483647u})
      .set("k.choice", "Beam")
      .set_array("k.f32s", std::vector<float>{1.5f, -2})
      .set_array("k.f64s", std::vector<double>{0.125})
      .set_array("k.i32s", std::vector<int32_t>{-7, 9})
      .set_array("k.strs", std::vector<std::string>{"a", ""});
  const std::string p = write(w);
  auto file = ModelFile::open(p, toy_layout());
  const std::string ln = "layout 2 of toy-asr";

  EXPECT_TRUE(file->get_bool("k.bool"));
  EXPECT_EQ(file->get_f32("k.f32"), 0.25f);
  EXPECT_EQ(file->get_f64("k.f64"), -2.5);
  EXPECT_EQ(file->get_string("k.empty"), "");
  EXPECT_EQ(file->get_count("toy.blocks"), 2);
  // 2147483647 is the largest size accepted, since a size must fit a signed 32-bit integer;
  // 4294967295 fits the u32 key but is refused below.
  EXPECT_EQ(file->get_size("k.big"), 2147483647);
  EXPECT_EQ(file->get_f32_array("k.f32s"), (std::vector<float>{1.5f, -2}));
  EXPECT_EQ(file->get_f64_array("k.f64s"), (std::vector<double>{0.125}));
  EXPECT_EQ(file->get_i32_array("k.i32s"), (std::vector<int32_t>{-7, 9}));
  EXPECT_EQ(file->get_string_array("k.strs"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(file->get_choice("speech.task", {"detection", "recognition"}), "recognition");
  // An absent key gives an empty optional here, but a key that is present and empty is refused
  // further down: leaving a text out is allowed, writing an empty one is not.
  EXPECT_FALSE(file->find_nonempty_string("k.absent"));
  EXPECT_EQ(file->find_nonempty_string("general.name"), "Toy ASR");

  EXPECT_EQ(refusal([&] { file->get_u32("k.absent"); }), p + " has no key k.absent, which " + ln + " requires; " + kAdvice);
  EXPECT_EQ(refusal([&] { file->get_u32("k.f32"); }),
            "the key k.f32 of " + p + " has the type f32, where " + ln + " gives it the type u32; " + kAdvice);
  // For arrays the element type is part of the check, and brackets in the message tell an array
  // from a single value.
  EXPECT_EQ(refusal([&] { file->get_i32_array("k.f32s"); }),
            "the key k.f32s of " + p + " has the type [f32], where " + ln + " gives it the type [i32]; " + kAdvice);
  EXPECT_EQ(refusal([&] { file->get_string("k.strs"); }),
            "the key k.strs of " + p + " has the type [str], where " + ln + " gives it the type str; " + kAdvice);
  EXPECT_EQ(refusal([&] { file->get_count("k.zero"); }),
            "the key k.zero of " + p + " is 0, where " + ln +
                " takes a number of layers or blocks from 1 to the 4 tensors the file holds; " + kAdvice);
  // 16000 would pass as a size but not as a count, whose upper limit is the number of tensors in
  // the file.
  EXPECT_EQ(refusal([&] { file->get_count("speech.sample_rate"); }),
            "the key speech.sample_rate of " + p + " is 16000, where " + ln +
                " takes a number of layers or blocks from 1 to the 4 tensors the file holds; " + kAdvice);
  EXPECT_EQ(refusal([&] { file->get_size("k.max"); }),
            "the key k.max of " + p + " is 4294967295, where " + ln + " takes a size from 1 to 2147483647; " + kAdvice);
  EXPECT_EQ(refusal([&] { file->get_size("k.zero"); }),
            "the key k.zero of " + p + " is 0, where " + ln + " takes a size from 1 to 2147483647; " + kAdvice);
  EXPECT_EQ(refusal([&] { file->get_nonempty_string("k.empty"); }), "the key k.empty of " + p + " is empty; " + kAdvice);
  EXPECT_EQ(refusal([&] { file->find_nonempty_string("k.empty"); }), "the key k.empty of " + p + " is empty; " + kAdvice);
  // Letter case matters, so "Beam" does not match "beam", and the message lists the accepted words
  // in the order given.
  EXPECT_EQ(refusal([&] { file->get_choice("k.choice", {"greedy", "beam"}); }),
            "the key k.choice of " + p + " is \"Beam\", which " + ln + " does not know; it knows \"greedy\", \"beam\"; " +
                kAdvice);
}

TEST_F(ModelFileTest, SettersChangeKeysInMemoryOnly) {
  const std::string p = write(toy_writer());
  const std::vector<uint8_t> before = fixtures::read_file(p);
  auto file = ModelFile::open(p, toy_layout());
  file->set_bool("k.b", true);
  // Replaces a key the file has, while k.b and the other k names are new ones. The tensors are not
  // checked again, so a count of 9 is accepted here.
  file->set_u32("toy.blocks", 9);
  file->set_f32("k.f", 1.25f);
  file->set_string("general.name", "Renamed");
  file->set_f32_array("k.fs", {1, 2, 3});
  file->set_i32_array("k.is", {-1});
  EXPECT_TRUE(file->get_bool("k.b"));
  EXPECT_EQ(file->get_u32("toy.blocks"), 9u);
  EXPECT_EQ(file->get_f32("k.f"), 1.25f);
  EXPECT_EQ(file->get_string("general.name"), "Renamed");
  EXPECT_EQ(file->get_f32_array("k.fs"), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(file->get_i32_array("k.is"), (std::vector<int32_t>{-1}));
  // Compares the whole file on disk with its bytes from before the setters ran.
  EXPECT_EQ(fixtures::read_file(p), before);
}

TEST_F(ModelFileTest, KeysAsJson) {
  GgufWriter w = toy_writer();
  w.set("j.str", "say \"hi\"\n\x01")
      .set("j.f32", 0.1f)
      .set("j.big", 1e20f)
      .set("j.int", 12345678.0f)
      .set("j.nan", std::numeric_limits<float>::quiet_NaN())
      .set("j.f64", 0.1)
      .set("j.bool", false)
      .set("j.i8", int8_t{-5})
      .set("j.u64", uint64_t{18446744073709551615u})
      .set("j.i64", int64_t{-9})
      .set_array("j.strs", std::vector<std::string>{"a\\b", "c"})
      .set_array("j.f32s", std::vector<float>{0.5f, 3})
      .set_array("j.empty", std::vector<int32_t>{});
  const std::string p = write(w);
  auto file = ModelFile::open(p, toy_layout());
  std::map<std::string, std::string> json;
  // Keys are reached by index from 0 to key_count() - 1, so the results are gathered under their
  // names to make the checks independent of order.
  for (int64_t i = 0; i < file->key_count(); ++i) json[file->key_name(i)] = file->key_json(i);
  EXPECT_EQ(json["j.str"], "\"say \\\"hi\\\"\\n\\u0001\"");
  // Has to be formatted as a float: widened to a double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(json["j.f32"], "0.1");
  EXPECT_EQ(json["j.big"], "1e+20");
  EXPECT_EQ(json["j.int"], "12345678");
  // JSON has no NaN, so null takes its place and the output stays valid.
  EXPECT_EQ(json["j.nan"], "null");
  EXPECT_EQ(json["j.f64"], "0.1");
  EXPECT_EQ(json["j.bool"], "false");
  EXPECT_EQ(json["j.i8"], "-5");
  // The largest u64, with more digits than a double can hold, so integers must not pass through
  // floating point on the way.
  EXPECT_EQ(json["j.u64"], "18446744073709551615");
  EXPECT_EQ(json["j.i64"], "-9");
  EXPECT_EQ(json["j.strs"], "[\"a\\\\b\",\"c\"]");
  EXPECT_EQ(json["j.f32s"], "[0.5,3]");
  EXPECT_EQ(json["j.empty"], "[]");
  EXPECT_EQ(json["speech.sample_rate"], "16000");
  EXPECT_EQ(json["general.languages"], "[\"de\",\"en\"]");
  // An index equal to the count is already out of range, and that is a mistake of the caller, not
  // of the file.
  EXPECT_THROW(file->key_name(file->key_count()), std::logic_error);
}

TEST_F(ModelFileTest, GeneralInfoRefusals) {
  const std::string p = dir_.file("mutated.gguf");
  const std::string url_tail = ", where Vosquet takes " + kRepo + "/tree/<revision>, a revision of general.source.repo_url; " + kAdvice;
  // Stops after the semicolon so that each case can add its own ending, either the advice or the
  // later release that reads the type.
  const std::string unknown_type =
      "the key general.file_type of " + p + " is 2, which names none of the weight types this release reads, 0 (F32), "
      "1 (F16), 7 (Q8_0), 18 (Q6_K), 16 (Q5_K), 14 (Q4_K); ";
  struct Case {
    const char* what;
    std::function<void(GgufWriter&)> mutate;
    std::string message;
  };
  // The cases with weight type 2 differ only in speech.requires. Releases compare number by
  // number: 0.8.2 is earlier than 0.8.11, although it sorts after it as text, so no later release
  // is suggested. A value that is not a release, or not even a string, does not replace the
  // refusal with one about speech.requires; the message just ends in the advice.
  const std::vector<Case> cases = {
      {"empty name", [](GgufWriter& w) { w.set("general.name", ""); }, "the key general.name of " + p + " is empty; " + kAdvice},
      {"no organization", [](GgufWriter& w) { w.remove_key("general.organization"); },
       p + " has no key general.organization, which layout 2 of toy-asr requires; " + kAdvice},
      {"empty finetune", [](GgufWriter& w) { w.set("general.finetune", ""); },
       "the key general.finetune of " + p + " is empty; " + kAdvice},
      {"tree without revision", [](GgufWriter& w) { w.set("general.source.url", kRepo + "/tree/"); },
       "the key general.source.url of " + p + " is " + kRepo + "/tree/" + url_tail},
      {"revision with a slash", [](GgufWriter& w) { w.set("general.source.url", kRepo + "/tree/main/x"); },
       "the key general.source.url of " + p + " is " + kRepo + "/tree/main/x" + url_tail},
      {"other host", [](GgufWriter& w) { w.set("general.source.url", "https://example.com/toy-asr/tree/abc"); },
       "the key general.source.url of " + p + " is https://example.com/toy-asr/tree/abc" + url_tail},
      {"unknown weight type", [](GgufWriter& w) { w.set("general.file_type", uint32_t{2}).set("speech.requires", "0.8.2"); },
       unknown_type + kAdvice},
      {"unknown weight type of a later release",
       [](GgufWriter& w) { w.set("general.file_type", uint32_t{2}).set("speech.requires", "0.9.0"); },
       unknown_type + "Vosquet 0.9.0 and later read it, and this is 0.8.11"},
      {"unknown weight type, requires not a release",
       [](GgufWriter& w) { w.set("general.file_type", uint32_t{2}).set("speech.requires", "next"); },
       unknown_type + kAdvice},
      {"unknown weight type, requires not a string",
       [](GgufWriter& w) { w.set("general.file_type", uint32_t{2}).set("speech.requires", uint32_t{9}); },
       unknown_type + kAdvice},
      {"weight type not the bulk", [](GgufWriter& w) { w.set("general.file_type", uint32_t{1}); },
       "the key general.file_type of " + p + " names F16, where most of its tensors' bytes are F32; " + kAdvice},
  };
  for (const Case& c : cases) {
    GgufWriter w = toy_writer();
    c.mutate(w);
    // Opens with toy_layout, whose specs call check_speech_keys, and these refusals come through
    // that call. Under bare_layout a wrong general.file_type would go unnoticed.
    EXPECT_EQ(open_refusal(w), c.message) << c.what;
  }

  // Optional texts, when present, are read.
  GgufWriter named = toy_writer();
  named.set("general.finetune", "ft").set("general.version", "v2");
  auto file = ModelFile::open(write(named), toy_layout());
  const GeneralInfo info = read_general_info(*file);
  EXPECT_EQ(info.finetune, "ft");
  EXPECT_EQ(info.version, "v2");
}

TEST_F(ModelFileTest, GeneralInfoOfQuantizedAndEmptyFiles) {
  const std::string p = dir_.file("mutated.gguf");
  // The bulk of the bytes (enc.w) is Q8_0; a quantized file must name its quantization version.
  GgufWriter q8 = toy_writer();
  // enc.w becomes 136 bytes of Q8_0, against 64 bytes of F16 in the two blocks and 16 bytes of F32
  // in enc.b, so Q8_0 has the most.
  std::vector<uint8_t> q8_data(ggml_row_size(GGML_TYPE_Q8_0, 32) * 4);
  const std::vector<float> values = ramp(128, 0);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q8_data.data(), 0, 4, 32, nullptr);
  q8.drop_tensor("enc.w").add_raw("enc.w", {32, 4}, GGML_TYPE_Q8_0, q8_data);
  q8.drop_tensor("blk.0.w").add_f16("blk.0.w", {8, 2}, ramp(16, 0));
  q8.drop_tensor("blk.1.w").add_f16("blk.1.w", {8, 2}, ramp(16, 0));
  q8.set("general.file_type", uint32_t{7});
  // The weight type is right by now, so the missing quantization version is the one thing left to
  // refuse.
  EXPECT_EQ(open_refusal(q8), p + " has no key general.quantization_version, which layout 2 of toy-asr requires; " + kAdvice);
  q8.set("general.quantization_version", uint32_t{2});
  auto file = ModelFile::open(write(q8), toy_layout());
  EXPECT_EQ(read_general_info(*file).weight_type, "Q8_0");

  Layout no_tensors = bare_layout();
  // Calls read_general_info directly, since the specs of bare_layout do not, and expects no
  // tensors, so that an empty file gets past the tensor check.
  no_tensors.specs = [](const ModelFile& f) {
    read_general_info(f);
    return std::vector<TensorSpec>{};
  };
  GgufWriter none = toy_writer();
  for (const char* name : {"enc.w", "enc.b", "blk.0.w", "blk.1.w"}) none.drop_tensor(name);
  none.set("toy.blocks", uint32_t{1});
  EXPECT_EQ(open_refusal(none, no_tensors),
            "the key general.file_type of " + p + " names F32, where the file holds no tensor; " + kAdvice);
  // A tie of bytes goes to the lower ggml type: F32 (0) before F16 (1).
  GgufWriter even = none;
  // Four F16 values and two F32 values take 8 bytes each, which makes the tie.
  even.add_f16("t.a", {4}, ramp(4, 0)).add_f32("t.b", {2}, ramp(2, 0));
  Layout even_layout = no_tensors;
  even_layout.specs = [](const ModelFile& f) {
    read_general_info(f);
    return std::vector<TensorSpec>{{"t.a", {4, 1, 1, 1}, &f16_storage()}, {"t.b", {2, 1, 1, 1}, &f32_storage()}};
  };
  EXPECT_NO_THROW(ModelFile::open(write(even, "even.gguf"), even_layout));
  // At equal bytes F32 counts as the bulk, so naming F16 is refused with the same words as a clear
  // majority.
  even.set("general.file_type", uint32_t{1});
  EXPECT_EQ(open_refusal(even, even_layout),
            "the key general.file_type of " + p + " names F16, where most of its tensors' bytes are F32; " + kAdvice);
}

TEST_F(ModelFileTest, SpeechKeyRefusals) {
  const std::string p = dir_.file("mutated.gguf");
  // One text covers the faults a language list can have, so the six list cases below share it.
  const std::string languages =
      "general.languages of " + p + " is empty, holds what is not an ISO 639 code of two or three lowercase letters, or "
      "is not sorted without repeats; " + kAdvice;
  struct Case {
    const char* what;
    std::function<void(GgufWriter&)> mutate;
    std::string message;
  };
  // The order of tasks in the first message is the order in which the reader lists the known ones.
  // The list cases each break one rule: {"en", "en"} is in order but repeats, and "e" and "engl"
  // lie just outside the two or three letters allowed.
  const std::vector<Case> cases = {
      {"unknown task", [](GgufWriter& w) { w.set("speech.task", "Recognition"); },
       "the key speech.task of " + p + " is \"Recognition\", which layout 2 of toy-asr does not know; it knows "
       "\"synthesis\", \"recognition\", \"detection\"; " + kAdvice},
      {"other task", [](GgufWriter& w) { w.set("speech.task", "synthesis"); },
       p + " says its speech.task is synthesis, where its family does recognition; " + kAdvice},
      {"no sample rate", [](GgufWriter& w) { w.set("speech.sample_rate", uint32_t{0}); },
       "the key speech.sample_rate of " + p + " is 0, where layout 2 of toy-asr takes a size from 1 to 2147483647; " +
           kAdvice},
      {"other language use", [](GgufWriter& w) { w.set("speech.language_use", "steers"); },
       p + " says its speech.language_use is steers, where its family's is checked; " + kAdvice},
      {"unsorted", [](GgufWriter& w) { w.set_array("general.languages", std::vector<std::string>{"en", "de"}); }, languages},
      {"repeated", [](GgufWriter& w) { w.set_array("general.languages", std::vector<std::string>{"en", "en"}); }, languages},
      {"upper case", [](GgufWriter& w) { w.set_array("general.languages", std::vector<std::string>{"EN"}); }, languages},
      {"four letters", [](GgufWriter& w) { w.set_array("general.languages", std::vector<std::string>{"engl"}); }, languages},
      {"one letter", [](GgufWriter& w) { w.set_array("general.languages", std::vector<std::string>{"e"}); }, languages},
      {"empty", [](GgufWriter& w) { w.set_array("general.languages", std::vector<std::string>{}); }, languages},
  };
  for (const Case& c : cases) {
    GgufWriter w = toy_writer();
    c.mutate(w);
    EXPECT_EQ(open_refusal(w), c.message) << c.what;
  }
  GgufWriter three = toy_writer();
  // A three-letter code beside two-letter ones, in sorted order, is accepted.
  three.set_array("general.languages", std::vector<std::string>{"de", "en", "yue"});
  EXPECT_NO_THROW(ModelFile::open(write(three), toy_layout()));
}

TEST_F(ModelFileTest, DetectionReadsNoLanguagesAndFamiliesMustSayTheirUse) {
  GgufWriter w = toy_writer();
  w.set("speech.task", "detection").remove_key("speech.language_use").remove_key("general.languages");
  // bare_layout is needed because the specs of toy_layout would demand the recognition task;
  // check_speech_keys is then called by hand.
  auto file = ModelFile::open(write(w), bare_layout());
  EXPECT_NO_THROW(check_speech_keys(*file, "detection", std::nullopt));
  // Whether a language use is passed depends on the task and is up to the family's code. Giving
  // one for detection, or none for recognition, is therefore a std::logic_error even when the file
  // is in order.
  EXPECT_THROW(check_speech_keys(*file, "detection", "checked"), std::logic_error);
  // Has a name of its own because the detection file is still open under the default one.
  auto recognition = ModelFile::open(write(toy_writer(), "r.gguf"), bare_layout());
  EXPECT_THROW(check_speech_keys(*recognition, "recognition", std::nullopt), std::logic_error);
}

TEST_F(ModelFileTest, WidthsOutsideTheRangeAreRefused) {
  GgufWriter w = toy_writer();
  // A width of 0 makes a tensor without values, so it is written with an empty list.
  w.add_f32("z", {3, 0}, {});
  Layout layout = bare_layout();
  layout.specs = [](const ModelFile& f) {
    auto specs = toy_specs(f);
    specs.push_back({"z", {3, 0, 1, 1}, &f32_storage()});
    return specs;
  };
  const std::string p = write(w);
  // Opens because the spec asks for the same zero width. The range is enforced when a caller asks
  // for the width, so axis 0 of the same tensor can still be read.
  auto file = ModelFile::open(p, layout);
  EXPECT_EQ(file->dimension("z", 0), 3);
  EXPECT_EQ(refusal([&] { file->dimension("z", 1); }),
            "the tensor z of " + p + " has the shape [3, 0], where layout 2 of toy-asr takes a width from 1 to 2147483647 "
                                     "on its axis 1; " + kAdvice);
  // Tensors have axes 0 to 3, so asking for axis 4 is a mistake of the caller, not a fault of the
  // file.
  EXPECT_THROW(file->dimension("z", 4), std::logic_error);
}

TEST(ModelFileTexts, ShapesListsAndTypes) {
  // Only trailing ones are dropped, and at least one axis is kept: {1, 1, 1, 1} gives [1], while
  // the ones in {1, 5, 1, 1} and {-3, 1, 2, 1} that stand before a wider axis stay.
  EXPECT_EQ(shape_text({1024, 80, 1, 1}), "[1024, 80]");
  EXPECT_EQ(shape_text({1, 1, 1, 1}), "[1]");
  EXPECT_EQ(shape_text({1, 5, 1, 1}), "[1, 5]");
  EXPECT_EQ(shape_text({-3, 1, 2, 1}), "[-3, 1, 2]");
  const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  // The limit is the number of names shown, so a list that fits is printed in full without a
  // remainder.
  EXPECT_EQ(list_text(seven, 5), "a, b, c, d, e and 2 more");
  EXPECT_EQ(list_text({"a", "b", "c"}, 5), "a, b, c");
  EXPECT_EQ(list_text({}, 5), "");
  EXPECT_EQ(gguf_type_text(GGUF_TYPE_BOOL), "bool");
  EXPECT_EQ(gguf_type_text(GGUF_TYPE_UINT64), "u64");
  EXPECT_EQ(gguf_type_text(GGUF_TYPE_ARRAY, GGUF_TYPE_STRING), "[str]");
  EXPECT_EQ(gguf_scalar_size(GGUF_TYPE_BOOL), 1u);
  EXPECT_EQ(gguf_scalar_size(GGUF_TYPE_INT16), 2u);
  EXPECT_EQ(gguf_scalar_size(GGUF_TYPE_FLOAT32), 4u);
  EXPECT_EQ(gguf_scalar_size(GGUF_TYPE_FLOAT64), 8u);
  // A string has no fixed size, so asking for one is a misuse and not a size of 0.
  EXPECT_THROW(gguf_scalar_size(GGUF_TYPE_STRING), std::logic_error);
  // The type is refused before the value is looked at, so the null pointer does no harm.
  EXPECT_THROW(scalar_json(GGUF_TYPE_ARRAY, nullptr), std::logic_error);
}

TEST(ModelFileTexts, FloatJsonIsShortestAndFixedWhereSmall) {
  // scalar_json reads the value through an untyped pointer, so the variable behind it must have
  // exactly the type named; the parameter lives long enough for the call.
  auto f32 = [](float v) { return scalar_json(GGUF_TYPE_FLOAT32, &v); };
  auto f64 = [](double v) { return scalar_json(GGUF_TYPE_FLOAT64, &v); };
  EXPECT_EQ(f32(0.1f), "0.1");
  EXPECT_EQ(f32(1e20f), "1e+20");
  EXPECT_EQ(f32(12345678.0f), "12345678");
  EXPECT_EQ(f32(-0.5f), "-0.5");
  EXPECT_EQ(f32(1e-5f), "1e-05");
  EXPECT_EQ(f32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(f64(100.0), "100");
  // Sets the upper limit for doubles: 1e16 is written out in full and 1e17 takes an exponent, so
  // the choice does not go by length alone.
  EXPECT_EQ(f64(1e16), "10000000000000000");
  EXPECT_EQ(f64(1e17), "1e+17");
  // Sets the lower limit: 0.0001 stays in fixed form and 0.00001 takes an exponent.
  EXPECT_EQ(f64(0.00001), "1e-05");
  EXPECT_EQ(f64(0.0001), "0.0001");
  EXPECT_EQ(f64(-std::numeric_limits<double>::infinity()), "null");
  // This sum is not the double nearest to 0.3, so it needs 17 digits to read back as the same
  // value.
  EXPECT_EQ(f64(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace speech

namespace speech {
namespace {

TEST_F(ModelFileTest, RequireInFileAddsPathAndAdvice) {
  const std::string p = write(toy_writer());
  auto file = ModelFile::open(p, toy_layout());
  // A condition that holds must not throw, whatever the message.
  EXPECT_NO_THROW(require_in_file(true, *file, "unused"));
  // The caller gives only the fault; the path goes before it and the family's advice after it.
  EXPECT_EQ(refusal([&] { require_in_file(false, *file, "the key toy.blocks is odd"); }),
            p + ": the key toy.blocks is odd; " + kAdvice);
  // Pins the numbers behind two codes, so that reordering the enum fails here instead of silently
  // changing what those numbers mean.
  EXPECT_EQ(static_cast<int>(ErrorCode::invalid_argument), 0);
  EXPECT_EQ(static_cast<int>(ErrorCode::io), 5);
  // An Error can name the argument at fault, unlike the refusals of files above, whose parameter
  // is empty.
  const Error e(ErrorCode::device, "no device", "device");
  EXPECT_EQ(e.message(), "no device");
  EXPECT_EQ(e.parameter(), "device");
}

}  // namespace
}  // namespace speech

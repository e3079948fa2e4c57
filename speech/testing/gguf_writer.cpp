/*
 * Builds a GGUF file in memory from an ordered list of keys and an ordered list of tensors, then
 * lays it out as one byte string. Values are encoded when they are set or added, while alignment,
 * offsets and padding are worked out afresh from the two lists at each layout call, so a later
 * change to a key or tensor needs no bookkeeping. The header pass and the data pass walk the
 * tensors in the same order with the same padding, and the offsets are right only while they
 * agree. The rest is helpers for fixtures: seeded random weights, whole-file reads and writes that
 * throw on failure, and a filled-in model head.
 */
#include "speech/testing/gguf_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "speech/core/gguf_bytes.h"
#include "speech/core/model_keys.h"
#include "testsupport/files.h"

namespace speech::fixtures {
namespace {

using gguf_bytes::append_le;
using gguf_bytes::append_raw;
using gguf_bytes::append_string;
using gguf_bytes::pad;
using gguf_bytes::padded;

// Sizes of the fixed-size GGUF scalars; 0 for str and array.
size_t scalar_size(gguf_type type) {
  // The 0 doubles as the "no fixed size" answer that set_array_of_arrays and retype_key test for,
  // so a new scalar type has to be listed here before they accept it.
  switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL:
      return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
      return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32:
      return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64:
      return 8;
    default:
      return 0;
  }
}

// IEEE 754 binary32 to binary16, rounding to nearest even; NaN stays NaN.
uint16_t half_of(float value) {
  // Works on the bits alone, so the result does not depend on the machine's rounding mode or on
  // ggml's own conversion.
  const uint32_t f = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t exponent = (f >> 23) & 0xFFu;
  uint32_t mantissa = f & 0x7FFFFFu;
  // All exponent bits set means infinity or NaN. A NaN loses its payload and becomes the one
  // pattern 0x7E00 plus its sign; infinity keeps a zero mantissa.
  if (exponent == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
  // Moves the exponent from bias 127 to bias 15: 1.0f has exponent 127, so e is 15.
  const int e = static_cast<int>(exponent) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  // Too small for a normal half, so the result is a subnormal counted in steps of 2^-24. The
  // implicit leading 1 has to be written into the mantissa before it is shifted down. For 2^-24, e
  // is -9 and the shift 23, so 0x800000 becomes 1.
  if (e <= 0) {
    // Below 2^-25, half of the smallest step, everything rounds to a zero that keeps its sign. It
    // also keeps the shift at 24 or less.
    if (e < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000u;
    const int shift = 14 - e;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // A tie goes to the even neighbour: exactly 2^-25 gives half 0 with rest equal to halfway, and
    // stays 0. Rounding up from 0x3FF gives 0x400, which is already the smallest normal half.
    if (rest > halfway || (rest == halfway && (half & 1u) != 0)) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Exponent and mantissa sit next to each other, so a carry out of the mantissa raises the
  // exponent by itself. 65520 gives 0x7BFF with a tie, is odd, and rounds to 0x7C00, infinity.
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;  // may carry into infinity
  return static_cast<uint16_t>(sign | half);
}

// GGML tensors have at most four axes. The adders call this first because they go on to use the
// shape, and add_raw reads shape[0].
void check_shape(const std::string& name, const std::vector<int64_t>& shape) {
  if (shape.empty() || shape.size() > 4) {
    throw std::invalid_argument("the tensor " + name + " needs one to four axes");
  }
}

}  // namespace

// An empty shape gives 1, the empty product, so it cannot be told from a single value here;
// check_shape is what refuses it.
int64_t element_count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t width : shape) n *= width;
  return n;
}

// Copies or reverses the bytes, which is its own inverse: the setters use it to encode, and
// alignment() uses it to decode a stored value.
void GgufWriter::put_le(uint8_t* out, const void* value, size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, value, size);
  } else {
    const auto* p = static_cast<const uint8_t*>(value);
    std::reverse_copy(p, p + size, out);
  }
}

// An array value starts with a four-byte element type and an eight-byte count, 12 bytes in all.
// retype_key relies on the type coming first.
std::vector<uint8_t> GgufWriter::array_head(gguf_type element, uint64_t count) {
  std::vector<uint8_t> bytes;
  append_le<uint32_t>(bytes, static_cast<uint32_t>(element));
  append_le<uint64_t>(bytes, count);
  return bytes;
}

std::vector<GgufWriter::Key>::iterator GgufWriter::find_key(const std::string& name) {
  return std::find_if(keys_.begin(), keys_.end(), [&](const Key& k) { return k.name == name; });
}

std::vector<GgufWriter::Tensor>::iterator GgufWriter::find_tensor(const std::string& name) {
  return std::find_if(tensors_.begin(), tensors_.end(), [&](const Tensor& t) { return t.name == name; });
}

// All setters end here, which keeps key names unique and the order that of first insertion.
// Replacing swaps the whole entry, so the type, element type and bytes cannot get out of step.
GgufWriter& GgufWriter::put_key(Key key) {
  auto it = find_key(key.name);
  if (it != keys_.end()) {
    *it = std::move(key);
  } else {
    keys_.push_back(std::move(key));
  }
  return *this;
}

GgufWriter& GgufWriter::set(const std::string& name, const std::string& value) {
  std::vector<uint8_t> bytes;
  append_string(bytes, value);
  // GGUF_TYPE_COUNT is no real value type; it fills the element field of keys that are not arrays.
  return put_key({name, GGUF_TYPE_STRING, GGUF_TYPE_COUNT, std::move(bytes)});
}

GgufWriter& GgufWriter::set_array(const std::string& name, const std::vector<std::string>& values) {
  std::vector<uint8_t> bytes = array_head(GGUF_TYPE_STRING, values.size());
  for (const std::string& v : values) append_string(bytes, v);
  return put_key({name, GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, std::move(bytes)});
}

GgufWriter& GgufWriter::set_model_head(const ModelHead& head) {
  // Adapts the writer to the KeySink interface that write_model_head writes to, so the fixture's
  // head keys come from the same code as the engine's. It holds a reference and lives only for
  // this call.
  class Sink : public KeySink {
   public:
    explicit Sink(GgufWriter& writer) : writer_(writer) {}
    // The cast picks the template's uint32_t case; passing the uint64_t on would tag the key as
    // u64.
    void u32(const std::string& name, uint64_t value) override { writer_.set(name, static_cast<uint32_t>(value)); }
    void string(const std::string& name, const std::string& value) override { writer_.set(name, value); }
    void strings(const std::string& name, const std::vector<std::string>& values) override {
      writer_.set_array(name, values);
    }

   private:
    GgufWriter& writer_;
  };
  Sink sink(*this);
  write_model_head(sink, head);
  return *this;
}

GgufWriter& GgufWriter::set_array_of_arrays(const std::string& name, gguf_type inner_element,
                                            const std::vector<std::vector<uint8_t>>& inner_values) {
  const size_t size = scalar_size(inner_element);
  // Besides refusing strings and nested arrays, this keeps the remainder and division below from
  // dividing by zero.
  if (size == 0) throw std::invalid_argument("inner arrays need a fixed-size element type");
  std::vector<uint8_t> bytes = array_head(GGUF_TYPE_ARRAY, inner_values.size());
  for (const auto& inner : inner_values) {
    if (inner.size() % size != 0) throw std::invalid_argument("an inner array's bytes do not fit its type");
    // Each inner array carries its own type and count. Six bytes of u16 become a 12-byte head with
    // count 3 and then the six bytes, 18 in all.
    const std::vector<uint8_t> head = array_head(inner_element, inner.size() / size);
    append_raw(bytes, head.data(), head.size());
    append_raw(bytes, inner.data(), inner.size());
  }
  return put_key({name, GGUF_TYPE_ARRAY, GGUF_TYPE_ARRAY, std::move(bytes)});
}

GgufWriter& GgufWriter::retype_key(const std::string& name, gguf_type new_type) {
  auto it = find_key(name);
  if (it == keys_.end()) throw std::invalid_argument("there is no key " + name);
  const size_t new_size = scalar_size(new_type);
  if (it->type == GGUF_TYPE_ARRAY) {
    // The zero test is needed as well as the comparison: for a string array retyped to string both
    // sizes are 0 and would match. Both tests come before any change, so a refused call leaves the
    // key as it was.
    if (new_size == 0 || scalar_size(it->element) != new_size) {
      throw std::invalid_argument("the elements of " + name + " cannot keep their bytes as that type");
    }
    // An array's element type is held twice, in the field and in the first four bytes of the
    // value. The file gets the bytes and keys() shows the field, so both change together.
    it->element = new_type;
    const uint32_t tag = static_cast<uint32_t>(new_type);
    put_le(it->bytes.data(), &tag, sizeof(tag));
    return *this;
  }
  if (new_size == 0 || scalar_size(it->type) != new_size) {
    throw std::invalid_argument("the value of " + name + " cannot keep its bytes as that type");
  }
  it->type = new_type;
  return *this;
}

GgufWriter& GgufWriter::remove_key(const std::string& name) {
  auto it = find_key(name);
  // Throwing on a missing name makes a misspelt key fail the test, where otherwise the fixture
  // would be written unmutated.
  if (it == keys_.end()) throw std::invalid_argument("there is no key " + name);
  keys_.erase(it);
  return *this;
}

// Searches for itself because find_key gives a mutable iterator and cannot be called on a const
// writer.
bool GgufWriter::has_key(const std::string& name) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const Key& k) { return k.name == name; });
}

GgufWriter& GgufWriter::add_f32(const std::string& name, std::vector<int64_t> shape,
                                const std::vector<float>& values) {
  check_shape(name, shape);
  // A shape of {2, 2} takes exactly four values; nothing is stored when the count differs.
  if (static_cast<int64_t>(values.size()) != element_count(shape)) {
    throw std::invalid_argument("the values of " + name + " do not fit its shape");
  }
  std::vector<uint8_t> data;
  data.reserve(values.size() * 4);
  for (float v : values) append_le<uint32_t>(data, std::bit_cast<uint32_t>(v));
  tensors_.push_back({name, std::move(shape), GGML_TYPE_F32, std::move(data)});
  return *this;
}

GgufWriter& GgufWriter::add_f16(const std::string& name, std::vector<int64_t> shape,
                                const std::vector<float>& values) {
  check_shape(name, shape);
  if (static_cast<int64_t>(values.size()) != element_count(shape)) {
    throw std::invalid_argument("the values of " + name + " do not fit its shape");
  }
  std::vector<uint8_t> data;
  data.reserve(values.size() * 2);
  for (float v : values) append_le<uint16_t>(data, half_of(v));
  tensors_.push_back({name, std::move(shape), GGML_TYPE_F16, std::move(data)});
  return *this;
}

GgufWriter& GgufWriter::add_as(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values,
                               ggml_type type) {
  if (type == GGML_TYPE_F32) return add_f32(name, std::move(shape), values);
  if (type == GGML_TYPE_F16) return add_f16(name, std::move(shape), values);
  // An empty shape throws std::out_of_range here, before it reaches check_shape. For shape {32, 2}
  // and 64 values, row is 32 and rows is 2.
  const int64_t row = shape.at(0);
  const int64_t rows = static_cast<int64_t>(values.size()) / row;
  std::vector<uint8_t> data(ggml_row_size(type, row) * static_cast<size_t>(rows));
  // Starts at value 0 and passes no importance matrix. ggml quantizes row by row into a buffer
  // that must already have its full size.
  ggml_quantize_chunk(type, values.data(), data.data(), 0, rows, row, nullptr);
  return add_raw(name, std::move(shape), type, std::move(data));
}

GgufWriter& GgufWriter::add_raw(const std::string& name, std::vector<int64_t> shape, ggml_type type,
                                std::vector<uint8_t> data) {
  check_shape(name, shape);
  // Block types pack a fixed number of values together, 32 for Q8_0, and a row cannot end inside a
  // block. This goes before ggml_row_size, which expects whole blocks.
  if (shape[0] % ggml_blck_size(type) != 0) {
    throw std::invalid_argument("the rows of " + name + " are not whole blocks of its type");
  }
  // For Q8_0 and shape {64, 3}, a row is two blocks of 34 bytes, so three rows need 204 bytes.
  const size_t expected = ggml_row_size(type, shape[0]) * static_cast<size_t>(element_count(shape) / shape[0]);
  if (data.size() != expected) throw std::invalid_argument("the data of " + name + " does not fit its shape");
  tensors_.push_back({name, std::move(shape), type, std::move(data)});
  return *this;
}

GgufWriter& GgufWriter::drop_tensor(const std::string& name) {
  auto it = find_tensor(name);
  if (it == tensors_.end()) throw std::invalid_argument("there is no tensor " + name);
  tensors_.erase(it);
  return *this;
}

GgufWriter& GgufWriter::rename_tensor(const std::string& name, const std::string& new_name) {
  auto it = find_tensor(name);
  if (it == tensors_.end()) throw std::invalid_argument("there is no tensor " + name);
  it->name = new_name;
  return *this;
}

uint32_t GgufWriter::alignment() const {
  for (const Key& k : keys_) {
    // A key of this name with another type, or with the value 0, does not count and the default
    // applies. Retyping the key to i32 therefore also moves the tensor data back to 32-byte
    // alignment.
    if (k.name == key::alignment && k.type == GGUF_TYPE_UINT32) {
      uint32_t value = 0;
      put_le(reinterpret_cast<uint8_t*>(&value), k.bytes.data(), sizeof(value));
      if (value != 0) return value;
    }
  }
  return default_alignment;
}

std::vector<uint8_t> GgufWriter::header() const {
  const size_t align = alignment();
  std::vector<uint8_t> out;
  gguf_bytes::append_head(out, version_, tensors_.size(), keys_.size());
  for (const Key& k : keys_) {
    gguf_bytes::append_key(out, k.name, static_cast<uint32_t>(k.type));
    append_raw(out, k.bytes.data(), k.bytes.size());
  }
  // Offsets count from the start of the data, not of the file. With alignment 32, a 12-byte tensor
  // at 0 puts the next one at 32.
  uint64_t offset = 0;
  for (const Tensor& t : tensors_) {
    gguf_bytes::append_tensor(out, t.name, t.shape, static_cast<uint32_t>(t.type), offset);
    offset += padded(t.data.size(), align);
  }
  // The data has to begin on an aligned position, and data_offset() takes the padded length as
  // that position.
  pad(out, align);
  return out;
}

std::vector<uint8_t> GgufWriter::bytes() const {
  const size_t align = alignment();
  std::vector<uint8_t> out = header();
  for (const Tensor& t : tensors_) {
    append_raw(out, t.data.data(), t.data.size());
    // Pads after the last tensor too, so the file's size is a multiple of the alignment.
    pad(out, align);
  }
  return out;
}

// Measures a header that is really built, so it cannot drift from what bytes() writes.
size_t GgufWriter::data_offset() const { return header().size(); }

size_t GgufWriter::tensor_data_position(const std::string& name) const {
  // Repeats the steps header() uses for offsets, but from the file's start.
  size_t at = data_offset();
  for (const Tensor& t : tensors_) {
    if (t.name == name) return at;
    at += padded(t.data.size(), alignment());
  }
  throw std::invalid_argument("there is no tensor " + name);
}

void GgufWriter::write(const std::filesystem::path& path) const { write_file(path, bytes()); }

std::string GgufWriter::write_to(const std::filesystem::path& folder, const std::string& file_name) const {
  const std::filesystem::path path = folder / file_name;
  write(path);
  return path.string();
}

std::vector<float> NormalValues::operator()(int64_t count, float scale, float offset) {
  std::vector<float> v(static_cast<size_t>(count));
  // Both the engine and the distribution are members and keep their state, so a second call
  // continues the stream. The order in which a fixture asks for its tensors therefore decides
  // their values.
  for (float& x : v) x = normal_(random_) * scale + offset;
  return v;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  // Opens the file once just to turn a missing or unreadable one into an exception; this temporary
  // stream is closed again before ReadFile runs.
  if (!std::ifstream(path, std::ios::binary)) throw std::runtime_error("cannot open " + path.string());
  const std::string bytes = tovami::testsupport::ReadFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // Only a view of the caller's bytes, valid for the length of this call.
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!tovami::testsupport::WriteFile(path, view)) throw std::runtime_error("cannot write " + path.string());
}

void write_truncated_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                          size_t size) {
  std::vector<uint8_t> bytes = read_file(source);
  // Without this test resize would lengthen the copy with zero bytes. A size equal to the file's
  // gives a full copy.
  if (size > bytes.size()) throw std::invalid_argument("the copy would be longer than the file");
  bytes.resize(size);
  write_file(target, bytes);
}

ModelHead tiny_model_head(const std::string& architecture, const std::string& name, const std::string& basename,
                          const std::string& task) {
  ModelHead head;
  head.architecture = architecture;
  head.required_release = "0.8.0";
  head.general.name = name;
  head.general.organization = "Tovami";
  head.general.basename = basename;
  head.general.size_label = "1M";
  head.general.license = "apache-2.0";
  // The address is joined here, so a fixture that changes general.basename afterwards has to
  // change this field as well.
  head.general.repo_url = "https://huggingface.co/tovami/" + basename;
  head.general.revision = "abc123";
  head.speech.task = task;
  head.speech.sample_rate = 16000;
  return head;
}

}  // namespace speech::fixtures

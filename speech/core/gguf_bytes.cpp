/*
 * Appends GGUF header fields to a byte vector and walks an existing header to find where each
 * record lies. The walker is a template over two sources, a span of memory and an open file, which
 * share the calls position, read and skip. It goes through the head, then the keys, then the
 * tensors, and stops at the first problem with an outcome. Reads and skips report a shortage of
 * bytes as false, which becomes the outcome cut.
 */
#include "speech/core/gguf_bytes.h"

#include <algorithm>
#include <limits>

#include "speech/core/model_file.h"

namespace speech::gguf_bytes {
namespace {

// The bytes of a header in memory.
class span_source {
 public:
  explicit span_source(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t position() const { return at_; }
  bool read(void* out, size_t size) {
    // at_ never exceeds the size, so the subtraction cannot wrap; comparing at_ + size instead
    // could overflow for a huge length.
    if (size > bytes_.size() - at_) return false;
    std::memcpy(out, bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool skip(uint64_t size) {
    if (size > bytes_.size() - at_) return false;
    at_ += static_cast<size_t>(size);
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// A file read from its start; a skip stays within it, since a seek past its end would succeed
// and hide the cut.
class file_source {
 public:
  explicit file_source(FILE* file) : file_(file) {
    // If ftell fails, size_ is -1 and each later skip is refused.
    if (std::fseek(file_, 0, SEEK_END) == 0) size_ = std::ftell(file_);
    std::rewind(file_);
  }
  uint64_t position() const {
    const long at = std::ftell(file_);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  }
  bool read(void* out, size_t size) { return std::fread(out, 1, size, file_) == size; }
  bool skip(uint64_t size) {
    const long at = std::ftell(file_);
    // The bound by the remaining bytes also makes the cast to long below lossless.
    return at >= 0 && size_ >= at && size <= static_cast<uint64_t>(size_ - at) &&
           std::fseek(file_, static_cast<long>(size), SEEK_CUR) == 0;
  }

 private:
  FILE* file_;
  long size_ = 0;
};

template <typename Source>
class walker {
 public:
  explicit walker(Source& source) : source_(source) {}

  header_walk run() {
    header_walk walk;
    // Records finished before a stop stay in the walk, whatever the outcome.
    walk.result = steps(walk);
    return walk;
  }

 private:
  header_walk::outcome steps(header_walk& walk) {
    char magic[4];
    int64_t tensors = 0;
    int64_t keys = 0;
    if (!source_.read(magic, 4)) return header_walk::cut;
    if (std::memcmp(magic, "GGUF", 4) != 0) return header_walk::not_gguf;
    if (!value(walk.version)) return header_walk::cut;
    if (walk.version != 2 && walk.version != 3) return header_walk::not_gguf;
    // The tensor count comes first in the file, although the key records precede the tensor
    // records.
    if (!value(tensors) || !value(keys)) return header_walk::cut;
    if (tensors < 0 || keys < 0) return header_walk::not_gguf;
    for (int64_t i = 0; i < keys; ++i) {
      header_record key;
      key.begin = source_.position();
      int32_t type = 0;
      if (!text(key) || !value(type)) return header_walk::cut;
      bool array = false;
      // A single value is skipped as an array of one; only an array stores a count.
      uint64_t count = 1;
      if (type == GGUF_TYPE_ARRAY) {
        array = true;
        if (!value(type)) return header_walk::cut;
        if (type == GGUF_TYPE_ARRAY) {
          walk.fault = "the key " + key.name + " holds arrays of arrays, which no layout has";
          return header_walk::faulty;
        }
      }
      // Covers a plain value's type and an array's element type alike, and must precede the cast
      // to gguf_type.
      if (type < 0 || type >= GGUF_TYPE_COUNT) {
        walk.fault = "the key " + key.name + " has the type number " + std::to_string(type) +
                     ", which GGUF does not define";
        return header_walk::faulty;
      }
      if (array && !value(count)) return header_walk::cut;
      if (!skip_values(static_cast<gguf_type>(type), count)) return header_walk::cut;
      key.end = source_.position();
      walk.keys.push_back(std::move(key));
    }
    for (int64_t i = 0; i < tensors; ++i) {
      header_record tensor;
      tensor.begin = source_.position();
      uint32_t axes = 0;
      if (!text(tensor) || !value(axes)) return header_walk::cut;
      // ggml refuses more axes than it has before it reads their widths.
      if (axes > GGML_MAX_DIMS) return header_walk::not_gguf;
      // Axes the record does not give stay 1; the check above bounds the index.
      Shape shape = {1, 1, 1, 1};
      int64_t elements = 1;
      bool too_many = false;
      for (uint32_t axis = 0; axis < axes; ++axis) {
        if (!value(shape[axis])) return header_walk::cut;
        // A negative width or a product beyond 63 bits only sets the flag, so the remaining widths
        // are still read and the message shows the whole shape. Widths of 2^40 and 2^30 overflow,
        // for example.
        if (shape[axis] < 0 || __builtin_mul_overflow(elements, shape[axis], &elements)) too_many = true;
      }
      if (too_many) {
        walk.fault = "the tensor " + tensor.name + " has the shape " + shape_text(shape) + ", which no tensor can have";
        return header_walk::faulty;
      }
      // Taken before the type and offset, so a copier can keep these bytes and write its own type
      // and offset after them.
      tensor.end = source_.position();
      int32_t type = 0;
      if (!value(type)) return header_walk::cut;
      // The range test comes first because ggml_blck_size looks the number up in a table; a block
      // size of 0 marks numbers ggml no longer uses.
      if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0) {
        walk.fault = "the tensor " + tensor.name + " has the type number " + std::to_string(type) +
                     ", which ggml does not define";
        return header_walk::faulty;
      }
      uint64_t offset = 0;
      if (!value(offset)) return header_walk::cut;
      walk.tensors.push_back(std::move(tensor));
    }
    return header_walk::whole;
  }

  template <typename T>
  bool value(T& out) {
    return source_.read(&out, sizeof out);
  }
  // Keeps at most 256 bytes of the name.
  bool text(header_record& record) {
    if (!value(record.name_size)) return false;
    // The cap keeps a corrupt length from causing a huge allocation. Of a 300-byte name, 256 bytes
    // are kept and 44 skipped.
    record.name.resize(static_cast<size_t>(std::min<uint64_t>(record.name_size, 256)));
    return source_.read(record.name.data(), record.name.size()) && source_.skip(record.name_size - record.name.size());
  }
  bool skip_values(gguf_type type, uint64_t count) {
    if (type != GGUF_TYPE_STRING) {
      const uint64_t size = gguf_scalar_size(type);
      // Without the division test the product could wrap: 2^61 values of 8 bytes give 2^64, which
      // becomes 0, and the skip would succeed.
      return count <= std::numeric_limits<uint64_t>::max() / size && source_.skip(count * size);
    }
    // Strings differ in length, so each is stepped over by itself. Each takes at least its 8-byte
    // length, so a false count ends when the bytes do.
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t size = 0;
      if (!value(size) || !source_.skip(size)) return false;
    }
    return true;
  }

  Source& source_;
};

}  // namespace

void append_head(std::vector<uint8_t>& out, uint32_t version, uint64_t tensor_count, uint64_t key_count) {
  append_raw(out, "GGUF", 4);
  append_le<uint32_t>(out, version);
  append_le<uint64_t>(out, tensor_count);
  append_le<uint64_t>(out, key_count);
}

// Leaves the key without a value; the caller must append one of this type next.
void append_key(std::vector<uint8_t>& out, std::string_view name, uint32_t type) {
  append_string(out, name);
  append_le<uint32_t>(out, type);
}

void append_u32_key(std::vector<uint8_t>& out, std::string_view name, uint32_t value) {
  append_key(out, name, GGUF_TYPE_UINT32);
  append_le<uint32_t>(out, value);
}

void append_string_key(std::vector<uint8_t>& out, std::string_view name, std::string_view value) {
  append_key(out, name, GGUF_TYPE_STRING);
  append_string(out, value);
}

// A 6-byte name with two axes takes 8 + 6 + 4 + 16 + 4 + 8 = 46 bytes, of which a walked record's
// begin and end span the first 34.
void append_tensor(std::vector<uint8_t>& out, std::string_view name, std::span<const int64_t> widths, uint32_t type,
                   uint64_t offset) {
  append_string(out, name);
  append_le<uint32_t>(out, static_cast<uint32_t>(widths.size()));
  for (int64_t width : widths) append_le<uint64_t>(out, static_cast<uint64_t>(width));
  append_le<uint32_t>(out, type);
  append_le<uint64_t>(out, offset);
}

header_walk walk_header(FILE* file) {
  file_source source(file);
  return walker<file_source>(source).run();
}

header_walk walk_header(std::span<const uint8_t> bytes) {
  span_source source(bytes);
  return walker<span_source>(source).run();
}

}  // namespace speech::gguf_bytes

// GGUF header fields as bytes: the one writer of the file's head, its keys' names and types, its
// tensor records and the padding, which the import, `speech quantize` and the test files share,
// and the one walker of a header, which the model reader runs ahead of ggml's and `speech
// quantize` runs to copy the records it keeps. A header is built in memory a field at a time and
// written whole, so a streaming writer holds no tensor. GGUF is little-endian, as every machine
// the engine runs on.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace speech::gguf_bytes {

static_assert(std::endian::native == std::endian::little, "GGUF files are written little-endian");

// Grown then copied: GCC 12 misreads an insert at the end of an empty vector as an overflow.
inline void append_raw(std::vector<uint8_t>& out, const void* data, size_t size) {
  if (size == 0) return;
  const size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, data, size);
}

template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
  append_raw(out, &value, sizeof value);
}

// A GGUF string: its length in 64 bits, then its bytes.
inline void append_string(std::vector<uint8_t>& out, std::string_view text) {
  append_le<uint64_t>(out, text.size());
  append_raw(out, text.data(), text.size());
}

// The file's head: "GGUF", the version, the count of tensors and of keys.
void append_head(std::vector<uint8_t>& out, uint32_t version, uint64_t tensor_count, uint64_t key_count);
// A key's name and type number; its value follows.
void append_key(std::vector<uint8_t>& out, std::string_view name, uint32_t type);
void append_u32_key(std::vector<uint8_t>& out, std::string_view name, uint32_t value);
void append_string_key(std::vector<uint8_t>& out, std::string_view name, std::string_view value);
// A tensor's record: its name, count of axes and widths in ggml order (axis 0 first), its type
// number and the offset of its data from the start of the data.
void append_tensor(std::vector<uint8_t>& out, std::string_view name, std::span<const int64_t> widths, uint32_t type,
                   uint64_t offset);

inline size_t padded(size_t size, size_t alignment) { return (size + alignment - 1) / alignment * alignment; }
// Zeros up to the next multiple of the alignment.
inline void pad(std::vector<uint8_t>& out, size_t alignment) { out.resize(padded(out.size(), alignment), 0); }

// A key or a tensor of a header, and where it lies: from its name's length field to the end of
// its value (a key) or of its widths (a tensor; its type and offset follow).
struct header_record {
  // The first 256 bytes of the name, enough for messages; name_size is its whole length.
  std::string name;
  uint64_t name_size = 0;
  uint64_t begin = 0;
  uint64_t end = 0;

  bool named(std::string_view full) const { return full.size() == name_size && full.substr(0, name.size()) == name; }
};

struct header_walk {
  enum outcome : int { whole, cut, not_gguf, faulty };
  // whole: every record read; cut: the bytes end before the header says; not_gguf: no GGUF
  // header ggml reads (the magic, a version other than 2 and 3, a negative count, more axes than
  // ggml has); faulty: a value ggml would misread, said in `fault`.
  outcome result = whole;
  std::string fault;
  uint32_t version = 0;
  std::vector<header_record> keys;
  std::vector<header_record> tensors;
};

// Walks the header from the file's start, never past its end; the file is left at no fixed place.
header_walk walk_header(FILE* file);
header_walk walk_header(std::span<const uint8_t> bytes);

}  // namespace speech::gguf_bytes

#include "speech/core/gguf_bytes.h"

namespace speech::gguf_bytes {

void append_head(std::vector<uint8_t>& out, uint32_t version, uint64_t tensor_count, uint64_t key_count) {
  append_raw(out, "GGUF", 4);
  append_le<uint32_t>(out, version);
  append_le<uint64_t>(out, tensor_count);
  append_le<uint64_t>(out, key_count);
}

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

void append_tensor(std::vector<uint8_t>& out, std::string_view name, std::span<const int64_t> widths, uint32_t type,
                   uint64_t offset) {
  append_string(out, name);
  append_le<uint32_t>(out, static_cast<uint32_t>(widths.size()));
  for (int64_t width : widths) append_le<uint64_t>(out, static_cast<uint64_t>(width));
  append_le<uint32_t>(out, type);
  append_le<uint64_t>(out, offset);
}

}  // namespace speech::gguf_bytes

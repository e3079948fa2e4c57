/*
 * Turns the bytes of a model file into an owned TensorFile, or into a ModelError at the first
 * fault found. The input is cut into a length, a JSON header and a data region; the header becomes
 * a node tree, its metadata is taken out, and the remaining members are decoded into entries. Only
 * then are elements copied, by dtype, out of the spans that the entries name. Spans are checked
 * against the data region before they are read, and each shape is checked against the element
 * count its span gave.
 */
#include "ranker/tensor_file.h"

#include <bit>
#include <cstring>
#include <limits>

#include "ranker/json_tree.h"

namespace tovami::ranker {
namespace {

// Ties a quantized tensor to its scales: the I8 tensor "q" takes them from the entry "q.scale".
constexpr std::string_view kScaleSuffix = ".scale";

// A header entry after decoding but before any check against the data. The offsets count bytes
// from the start of the data region, with end exclusive, and begin may still exceed end until
// span_fits has passed.
struct Entry {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Needs eight readable bytes at p. Starting from the highest byte makes the result little-endian
// on any host, and the unsigned cast keeps a byte such as 0xFF from sign-extending over the bits
// already gathered.
std::uint64_t read_u64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Assembles the bits one byte at a time, so p needs no alignment; a span may begin at any offset.
float read_f32(const char* p) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(p[i]);
  return std::bit_cast<float>(bits);
}

bool is_companion_name(std::string_view name) {
  return name.size() >= kScaleSuffix.size() && name.ends_with(kScaleSuffix);
}

// An empty array is accepted and gives an empty list, which as a shape means a scalar. `what`
// serves only the error text.
tl::expected<std::vector<std::uint64_t>, std::string> unsigned_list(const JsonNode& node,
                                                                   std::string_view what) {
  if (node.kind != JsonNode::Kind::Array) {
    return tl::unexpected<std::string>(std::string(what) + " must be an array, not " +
                                       std::string(kind_name(node.kind)));
  }
  std::vector<std::uint64_t> out;
  for (const auto& item : node.items) {
    if (item.kind != JsonNode::Kind::Unsigned) {
      return tl::unexpected<std::string>(std::string(what) + " holds a " +
                                         std::string(kind_name(item.kind)) +
                                         ", wanted a non-negative integer");
    }
    out.push_back(item.number);
  }
  return out;
}

tl::expected<Entry, std::string> decode_entry(const std::string& name, const JsonNode& node) {
  const JsonNode* dtype = nullptr;
  const JsonNode* shape = nullptr;
  const JsonNode* offsets = nullptr;
  const std::string where = "tensor " + name + ": ";
  if (node.kind == JsonNode::Kind::Object) {
    // Exactly one of each is demanded, so the lookups below have a single candidate. Further
    // members are ignored.
    for (std::string_view member : {"dtype", "shape", "data_offsets"}) {
      const std::size_t n = node.count(member);
      if (n != 1) {
        return tl::unexpected<std::string>(where + "member \"" + std::string(member) + "\" " +
                                           (n == 0 ? "is missing" : "is repeated"));
      }
    }
    dtype = node.last("dtype");
    shape = node.last("shape");
    offsets = node.last("data_offsets");
  } else if (node.kind == JsonNode::Kind::Array && node.items.size() == 3) {
    // The array form is positional, in the same order as the names above.
    dtype = &node.items[0];
    shape = &node.items[1];
    offsets = &node.items[2];
  } else {
    return tl::unexpected<std::string>(where + "wanted an object or an array of three, not " +
                                       std::string(kind_name(node.kind)));
  }
  if (dtype->kind != JsonNode::Kind::String) {
    return tl::unexpected<std::string>(where + "dtype must be a string");
  }
  Entry e;
  e.dtype = dtype->text;
  auto dims = unsigned_list(*shape, "shape");
  if (!dims) return tl::unexpected<std::string>(where + dims.error());
  e.shape = std::move(*dims);
  auto span = unsigned_list(*offsets, "data_offsets");
  if (!span) return tl::unexpected<std::string>(where + span.error());
  // unsigned_list accepts any length, so the pair must be confirmed before it is indexed.
  if (span->size() != 2) {
    return tl::unexpected<std::string>(where + "data_offsets must hold exactly two numbers");
  }
  e.begin = (*span)[0];
  e.end = (*span)[1];
  return e;
}

// Once this holds, end - begin cannot wrap and both ends lie in the data. With 8 bytes of data,
// [0,8] and the empty [8,8] pass, while [8,4] and [0,9] fail.
bool span_fits(const Entry& e, std::uint64_t data_length) {
  return e.begin <= e.end && e.end <= data_length;
}

}  // namespace

std::string ModelError::message() const {
  switch (kind_) {
    case Kind::Truncated: return "model file is truncated";
    case Kind::Header: return "model header: " + detail_;
    case Kind::MissingTensor: return "model is missing tensor " + detail_;
    case Kind::MissingMetadata: return "model is missing metadata " + detail_;
    case Kind::Geometry: return "model geometry: " + detail_;
  }
  return detail_;
}

std::string_view ModelError::name() const {
  switch (kind_) {
    case Kind::Truncated: return "Truncated";
    case Kind::Header: return "Header";
    case Kind::MissingTensor: return "MissingTensor";
    case Kind::MissingMetadata: return "MissingMetadata";
    case Kind::Geometry: return "Geometry";
  }
  return "";
}

// Moves the exponent from bias 15 to bias 127, a difference of 112, and the mantissa from 10 to 23
// bits, a shift of 13. 0x3C00 has exponent 15, which becomes 127, so the result is 1.0f.
float widen_half(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: shift the leading one into the implicit place.
      int e = 113;
      // Ends because the mantissa is not zero here. For 0x0001 it shifts ten times and e falls to
      // 103, which gives 2^(103-127) = 2^-24.
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --e;
      }
      mantissa &= 0x3FFu;
      bits = sign | (static_cast<std::uint32_t>(e) << 23) | (mantissa << 13);
    }
  } else if (exponent == 31) {
    // A zero mantissa gives infinity; otherwise the NaN keeps its payload, as 0x7E01 becomes
    // 0x7FC02000.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

ModelResult<TensorFile> read_tensor_file(std::string_view bytes) {
  // Must come first: it covers the eight bytes read_u64 takes and keeps size() - 8 from wrapping.
  if (bytes.size() < 8) return refuse(ModelError::truncated());
  const std::uint64_t n = read_u64(bytes.data());
  // Compares without adding 8 to n, since a length of 2^64 - 8 would make that sum wrap to 0.
  if (n > std::numeric_limits<std::uint64_t>::max() - 8 || n > bytes.size() - 8) {
    return refuse(ModelError::truncated());
  }
  const std::string_view header = bytes.substr(8, n);
  const std::string_view data = bytes.substr(8 + n);
  const std::uint64_t d = data.size();

  auto tree = parse_json_tree(header);
  if (!tree) return refuse(ModelError::header(tree.error()));
  if (tree->kind != JsonNode::Kind::Object) {
    return refuse(ModelError::header("the header must be a JSON object, not " +
                                     std::string(kind_name(tree->kind))));
  }
  // A repeated key counts with its later value.
  std::map<std::string, const JsonNode*> members;
  // The pointers lead into the tree, which must stay alive and unchanged until the entries are
  // decoded.
  for (std::size_t i = 0; i < tree->keys.size(); ++i) members[tree->keys[i]] = &tree->items[i];

  TensorFile file;
  if (auto it = members.find("__metadata__"); it != members.end()) {
    const JsonNode& meta = *it->second;
    if (meta.kind != JsonNode::Kind::Object) {
      return refuse(ModelError::header("__metadata__ must be an object, not " +
                                       std::string(kind_name(meta.kind))));
    }
    for (std::size_t i = 0; i < meta.keys.size(); ++i) {
      if (meta.items[i].kind != JsonNode::Kind::String) {
        return refuse(ModelError::header("metadata " + meta.keys[i] + " must be a string, not " +
                                         std::string(kind_name(meta.items[i].kind))));
      }
      file.metadata[meta.keys[i]] = meta.items[i].text;
    }
    // Without this the loop below would decode the metadata as a tensor entry.
    members.erase(it);
  }

  // Decoding finishes before any span is read, so an I8 tensor can find its companion, and a
  // malformed entry is refused even if nothing uses it. The map is sorted, so the first fault
  // reported follows name order, not header order.
  std::map<std::string, Entry> entries;
  for (const auto& [name, node] : members) {
    auto entry = decode_entry(name, *node);
    if (!entry) return refuse(ModelError::header(entry.error()));
    entries.emplace(name, std::move(*entry));
  }

  for (const auto& [name, e] : entries) {
    // A companion is read through its owner. One that no I8 tensor claims is dropped here with its
    // dtype and span unchecked.
    if (is_companion_name(name)) continue;
    Weights w;
    std::uint64_t count = 0;
    if (e.dtype == "I8") {
      auto companion = entries.find(name + std::string(kScaleSuffix));
      if (companion == entries.end()) return refuse(ModelError::header(name + ": missing scale"));
      if (!span_fits(companion->second, d)) return refuse(ModelError::truncated());
      if (!span_fits(e, d)) return refuse(ModelError::truncated());
      // The companion's own dtype and shape are not consulted: its bytes count as 32-bit floats,
      // and a remainder below four bytes is ignored.
      const std::uint64_t scale_count = (companion->second.end - companion->second.begin) / 4;
      // A scalar counts as one row and so needs one scale.
      const std::uint64_t rows = e.shape.empty() ? 1 : e.shape[0];
      if (rows == 0 || scale_count != rows) {
        return refuse(ModelError::header("scale length does not match rows"));
      }
      w.quantized = true;
      w.scales.resize(scale_count);
      const char* sp = data.data() + companion->second.begin;
      for (std::uint64_t i = 0; i < scale_count; ++i) w.scales[i] = read_f32(sp + 4 * i);
      count = e.end - e.begin;
      w.values.resize(count);
      // An empty vector may hand out a null pointer, which memcpy must not get even for zero
      // bytes.
      if (count > 0) std::memcpy(w.values.data(), data.data() + e.begin, count);
    } else if (e.dtype == "F32") {
      if (!span_fits(e, d)) return refuse(ModelError::truncated());
      // Division drops spare bytes, so a span of 9 bytes yields two floats.
      count = (e.end - e.begin) / 4;
      w.dense.resize(count);
      const char* p = data.data() + e.begin;
      for (std::uint64_t i = 0; i < count; ++i) w.dense[i] = read_f32(p + 4 * i);
    } else if (e.dtype == "F16") {
      if (!span_fits(e, d)) return refuse(ModelError::truncated());
      count = (e.end - e.begin) / 2;
      w.dense.resize(count);
      const char* p = data.data() + e.begin;
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto lo = static_cast<unsigned char>(p[2 * i]);
        const auto hi = static_cast<unsigned char>(p[2 * i + 1]);
        w.dense[i] = widen_half(static_cast<std::uint16_t>(lo | (hi << 8)));
      }
    } else {
      return refuse(ModelError::header(name + ": dtype " + e.dtype));
    }
    std::uint64_t product = 1;
    for (std::uint64_t dim : e.shape) {
      // Tests before multiplying, and skips zero to avoid dividing by it. For [4294967296,
      // 4294967296] the second step finds 2^32 > 2^32 - 1 and refuses.
      if (dim != 0 && product > std::numeric_limits<std::uint64_t>::max() / dim) {
        return refuse(ModelError::header(name + ": shape overflows"));
      }
      product *= dim;
    }
    // An empty shape leaves the product at 1, so a scalar needs one element. The buffers above
    // were sized from checked spans, so a huge shape ends here without having caused a huge
    // allocation.
    if (product != count) return refuse(ModelError::header(name + ": shape does not match data"));
    file.tensors.emplace(name, Tensor{e.shape, std::move(w)});
  }
  return file;
}

}  // namespace tovami::ranker

/*
 * Turns safetensors files into maps from tensor name to a description: type, shape, byte range and
 * a shared handle on the open file. A folder enters through read_checkpoint_tensors, which chooses
 * the index or the single file and calls read_safetensors for each file it needs. That reads the
 * header and passes it to parse_safetensors_header, which checks it without touching the disk.
 * Values are read later by read_f32_at through weight_file::read, at byte ranges the parser has
 * already held against the file's size. A fault in the input leaves as a refusal, while a caller's
 * wrong span or range throws std::logic_error.
 */
#include "speech/import/safetensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "core/support/json.h"
#include "ggml.h"
#include "speech/import/checkpoint.h"
#include "speech/import/refusal.h"

namespace speech::import {
namespace fs = std::filesystem;
namespace {

using tovami::support::Json;

// Far beyond any real header, which lists names, shapes and offsets only (the largest published,
// a single file's worth of Drama 3's 6.9 MB index, would be some 7 MB), and small enough that
// its parse, some 25 times its size, stays within the import's memory.
constexpr uint64_t kMaxHeaderBytes = 16ull << 20;
// Values converted per read, so that no second copy of a large tensor is held.
constexpr size_t kChunkValues = 1u << 20;

// Bytes per value, or 0 for a type that is not accepted, which the parser turns into a refusal.
// The last three types count only with other_types set; read_f32_at leaves it unset, having
// already made sure of a float type.
size_t dtype_width(const std::string& dtype, bool other_types = false) {
  if (dtype == "F32") return 4;
  if (dtype == "F16" || dtype == "BF16") return 2;
  if (dtype == "F64") return 8;
  if (!other_types) return 0;
  if (dtype == "I64") return 8;
  if (dtype == "I32") return 4;
  if (dtype == "BOOL" || dtype == "F8_E4M3") return 1;
  return 0;
}

// An axis or offset written as 2.0 is parsed as a floating-point number and so fails here,
// although its value is whole.
bool whole_number(const Json& v) { return v.is_number_integer() && !v.is_boolean(); }

}  // namespace

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  // The separator goes before every axis but the first; a scalar's empty shape gives "[]".
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

regular_file open_regular(const std::string& path, const std::string& needed) {
  // Not blocking: a named pipe would otherwise wait here for a writer before it could be refused,
  // and a device is refused before it is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // errno is copied at once, since building the message may make calls that change it.
    const int error = errno;
    if (error == ENOENT) refuse(path + " is missing");
    refuse("cannot read " + path + ": " + std::strerror(error));
  }
  // The check is made on the open descriptor and not on the path, so what is examined is the very
  // file that will be read. Nothing owns the descriptor yet and refuse throws, so it has to be
  // closed first.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse(path + " is not a regular file" + (needed.empty() ? "" : ", where " + needed + " is needed"));
  }
  return {fd, static_cast<uint64_t>(st.st_size)};
}

// The constructor is private, out of std::make_shared's reach, hence the plain new. The new object
// takes over the descriptor, which open_regular leaves to its caller to close.
std::shared_ptr<weight_file> weight_file::open(const std::string& path) {
  const regular_file opened = open_regular(path, "a file of weights");
  return std::shared_ptr<weight_file>(new weight_file(path, opened.fd, opened.size));
}

// Runs when the last stored_tensor sharing the file is gone; copying is deleted, so no second
// object closes the same descriptor.
weight_file::~weight_file() { ::close(fd_); }

// pread may return fewer bytes than asked for, so the loop goes on from where the last read
// stopped. A read interrupted by a signal is simply tried again.
void weight_file::read(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuse("cannot read " + path_ + ": " + std::strerror(errno));
    // Zero bytes means the end of the file, as when it has been cut short since its size was
    // taken. Without this check the loop would never end.
    if (got == 0) refuse(path_ + " ends at byte " + std::to_string(offset + done) + ", inside its data");
    done += static_cast<size_t>(got);
  }
}

// read_f32_at takes whatever passes here and is not F32, F16 or BF16 to be F64, so a type added to
// this list needs its own branch there and a width in dtype_width.
bool is_float_type(const std::string& dtype) {
  return dtype == "F32" || dtype == "F16" || dtype == "BF16" || dtype == "F64";
}

void stored_tensor::read_f32(std::span<float> out) const {
  if (out.size() != elements) throw std::logic_error("read_f32 of " + name + " into a span of another size");
  read_f32_at(0, out);
}

// Values are compared after widening to F32, so an F16 and an F32 tensor can be equal, and F64
// values that round to the same float are too. Two empty tensors of one shape are equal without a
// read.
bool same_values(const stored_tensor& a, const stored_tensor& b) {
  if (a.shape != b.shape) return false;
  std::vector<float> left, right;
  for (uint64_t at = 0; at < a.elements; at += kChunkValues) {
    // The last piece is whatever remains: 2,500,000 elements are read as 1,048,576, 1,048,576 and
    // 402,848.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunkValues, a.elements - at));
    left.resize(count);
    right.resize(count);
    a.read_f32_at(at, left);
    b.read_f32_at(at, right);
    for (size_t k = 0; k < count; ++k) {
      // A NaN fails this test, so a tensor that holds one is not even equal to itself; 0.0 and
      // -0.0 count as equal.
      if (!(left[k] == right[k])) return false;
    }
  }
  return true;
}

void stored_tensor::read_f32_at(uint64_t first, std::span<float> out) const {
  // Written as a subtraction because first + out.size() could wrap. With 6 elements and first at
  // 4, a span of 2 passes and one of 3 throws.
  if (first > elements || out.size() > elements - first) {
    throw std::logic_error("read_f32_at past the end of " + name);
  }
  // Tensors described under other_types get this far and are stopped here, before any of their
  // bytes are read.
  if (!is_float_type(dtype)) {
    refuse(path() + " stores the tensor " + name + " as " + dtype + ", where a float type is expected");
  }
  const size_t width = dtype_width(dtype);
  std::vector<uint8_t> raw;
  // begin is already an absolute position, so the header needs no further allowance: an F64 tensor
  // at byte 100, read from element 4, starts at 132.
  const uint64_t start = begin + first * width;
  for (size_t at = 0; at < out.size(); at += kChunkValues) {
    const size_t count = std::min(kChunkValues, out.size() - at);
    if (dtype == "F32") {
      // F32 needs no conversion, so its bytes go straight into the caller's span and raw stays
      // empty.
      file->read(start + at * 4, {reinterpret_cast<uint8_t*>(out.data() + at), count * 4});
      continue;
    }
    // Holds one piece at a time, at most 8 MiB for F64.
    raw.resize(count * width);
    file->read(start + at * width, raw);
    if (dtype == "F16") {
      ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), out.data() + at,
                            static_cast<int64_t>(count));
    } else if (dtype == "BF16") {
      for (size_t k = 0; k < count; ++k) {
        uint16_t bits;
        std::memcpy(&bits, raw.data() + 2 * k, 2);
        // BF16 is the upper half of an F32, so shifting it back up is exact: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        out[at + k] = std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
      }
    } else {
      for (size_t k = 0; k < count; ++k) {
        // Copied out with memcpy because raw is a plain byte buffer; the cast then rounds to a
        // float.
        double value;
        std::memcpy(&value, raw.data() + 8 * k, 8);
        out[at + k] = static_cast<float>(value);
      }
    }
  }
}

std::map<std::string, stored_tensor> parse_safetensors_header(std::string_view bytes, uint64_t file_size,
                                                              const std::string& path, bool other_types) {
  if (bytes.size() < 8) refuse(path + " is too short to be a safetensors file");
  uint64_t length;
  std::memcpy(&length, bytes.data(), 8);
  // The shortest JSON object, {}, takes 2 bytes. file_size must be at least 8 or the subtraction
  // wraps; read_safetensors makes sure of that before calling.
  if (length < 2 || length > file_size - 8) {
    refuse(path + " has a header length of " + std::to_string(length) + ", which does not fit its " +
           std::to_string(file_size) + " bytes");
  }
  if (length > kMaxHeaderBytes) {
    refuse(path + " has a header of " + std::to_string(length) + " bytes, more than the " +
           std::to_string(kMaxHeaderBytes) + " a safetensors header of weights may hold");
  }
  if (bytes.size() < 8 + length) refuse(path + " ends inside its header");
  const std::string_view text = bytes.substr(8, static_cast<size_t>(length));
  // JSON as the format's own reader takes it: nlohmann skips a byte-order mark and ends the text at
  // a NUL, which the converters' reader refuses alike.
  if (text.substr(0, 3) == "\xef\xbb\xbf") {
    refuse(path + " has a header that begins with a byte-order mark, which a safetensors header does not");
  }
  if (text.find('\0') != std::string_view::npos) refuse(path + " has a header that holds a NUL byte, which no JSON text does");
  auto parsed = tovami::support::ParseJson(text, kMaxHeaderBytes);
  if (!parsed) refuse(path + " has a header that " + json_fault(parsed.error()));
  const Json& header = *parsed;
  if (!header.is_object()) refuse(path + " has a header that is not a JSON object");
  // The header's offsets count from the end of the header; adding base makes them positions in the
  // file. The length check above keeps data_size from wrapping.
  const uint64_t base = 8 + length;
  const uint64_t data_size = file_size - base;
  std::map<std::string, stored_tensor> tensors;
  struct span_of {
    uint64_t begin, end;
    // Points at a key in the tensors map, whose nodes stay where they are as more are inserted.
    const std::string* name;
  };
  std::vector<span_of> spans;
  // A null __metadata__ is treated as absent.
  if (const auto metadata = header.find("__metadata__"); metadata != header.end() && !metadata->is_null()) {
    if (!metadata->is_object()) refuse(path + " has __metadata__ that is not a JSON object");
    // The format's metadata maps text to text.
    for (const auto& [key, value] : metadata->items()) {
      if (!value.is_string()) refuse(path + " has __metadata__ whose " + key + " is not a string");
    }
  }
  for (const auto& item : header.items()) {
    const std::string& name = item.key();
    const Json& info = item.value();
    if (name == "__metadata__") continue;
    // A const Json may not be indexed by a key it lacks, so all three are looked for first.
    // Further fields are ignored.
    if (!info.is_object() || !info.contains("dtype") || !info.contains("shape") || !info.contains("data_offsets")) {
      refuse(path + " describes the tensor " + name + " without a dtype, shape and data_offsets");
    }
    const Json& dtype = info["dtype"];
    const Json& shape = info["shape"];
    const Json& offsets = info["data_offsets"];
    if (!dtype.is_string()) {
      refuse(path + " gives the tensor " + name + " the dtype " + python_repr(dtype) + ", which is not a type's name");
    }
    stored_tensor t;
    t.name = name;
    t.dtype = dtype.get<std::string>();
    const size_t width = dtype_width(t.dtype, other_types);
    if (width == 0) {
      refuse(path + " stores the tensor " + name + " as " + t.dtype + ", where the import reads BF16, F16, F32, F64");
    }
    if (!shape.is_array()) refuse(path + " gives the tensor " + name + " the shape " + python_repr(shape));
    if (!offsets.is_array() || offsets.size() != 2) {
      refuse(path + " gives the tensor " + name + " the data_offsets " + python_repr(offsets) +
             ", which are not two byte offsets");
    }
    // Starting from 1 gives a scalar, with its empty shape, one element; an axis of 0 gives none.
    uint64_t elements = 1;
    bool overflow = false;
    for (const Json& d : shape) {
      if (!whole_number(d) || (d.is_number_integer() && d.get<int64_t>() < 0) ||
          (d.is_number_unsigned() && d.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        refuse(path + " gives the tensor " + name + " the shape " + shape.dump());
      }
      const uint64_t width_d = d.get<uint64_t>();
      t.shape.push_back(static_cast<int64_t>(width_d));
      // Tested by division before the product can wrap: for 4294967296 twice, 2^32 exceeds (2^64 -
      // 1) / 2^32, so the flag is set. A later axis of 0 does not clear it.
      if (width_d != 0 && elements > std::numeric_limits<uint64_t>::max() / width_d) overflow = true;
      elements *= width_d;
    }
    // The size in bytes must fit int64_t as well, which for F64 allows at most 2^60 - 1 elements.
    if (overflow || elements > std::numeric_limits<uint64_t>::max() / width ||
        elements > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / width) {
      refuse(path + " gives the tensor " + name + " the shape " + shape.dump() + ", more values than any file holds");
    }
    t.elements = elements;
    const uint64_t expected = elements * width;
    // An unsigned offset too large for int64_t comes out negative from this conversion and is
    // refused with the truly negative ones.
    if (!whole_number(offsets[0]) || !whole_number(offsets[1]) || offsets[0].get<int64_t>() < 0 ||
        offsets[1].get<int64_t>() < 0) {
      refuse(path + " places the tensor " + name + " at bytes " + offsets[0].dump() + ".." + offsets[1].dump() +
             ", which are not positions in the file");
    }
    const uint64_t begin = offsets[0].get<uint64_t>(), end = offsets[1].get<uint64_t>();
    // end < begin is tested first so that the difference cannot wrap.
    if (end < begin || end - begin != expected || end > data_size) {
      refuse(path + " places the tensor " + name + " at bytes " + std::to_string(begin) + ".." + std::to_string(end) +
             ", which do not hold " + std::to_string(expected) + " bytes inside the file");
    }
    t.begin = base + begin;
    t.end = base + end;
    auto [it, fresh] = tensors.emplace(name, std::move(t));
    (void)fresh;
    // An empty tensor covers no bytes and cannot overlap another, so it is left out of the check
    // below.
    if (expected != 0) spans.push_back({begin, end, &it->first});
  }
  // Once sorted by start, comparing neighbours is enough, for if any two spans overlap, some
  // neighbouring pair does. 0..16 and 8..24 are refused since 8 < 16; 0..24 and 24..36 only touch.
  // Gaps are let through.
  std::sort(spans.begin(), spans.end(), [](const span_of& a, const span_of& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      refuse(path + " places the tensors " + *spans[i - 1].name + " and " + *spans[i].name +
             " over the same bytes, which no safetensors writer does");
    }
  }
  return tensors;
}

std::map<std::string, stored_tensor> read_safetensors(const std::string& path, bool other_types) {
  std::shared_ptr<weight_file> file = weight_file::open(path);
  std::string head(8, '\0');
  if (file->size() < 8) refuse(path + " is too short to be a safetensors file");
  file->read(0, {reinterpret_cast<uint8_t*>(head.data()), 8});
  uint64_t length;
  std::memcpy(&length, head.data(), 8);
  // The same bounds as the parser's. A length that breaks them allocates nothing: head stays at 8
  // bytes and the parser words the refusal.
  if (length >= 2 && length <= file->size() - 8 && length <= kMaxHeaderBytes) {
    head.resize(8 + length);
    file->read(8, {reinterpret_cast<uint8_t*>(head.data()) + 8, static_cast<size_t>(length)});
  }
  std::map<std::string, stored_tensor> tensors = parse_safetensors_header(head, file->size(), path, other_types);
  // The parser leaves file null; until it is set here, neither path() nor a read may be called on
  // a tensor.
  for (auto& [name, t] : tensors) t.file = file;
  return tensors;
}

std::map<std::string, stored_tensor> read_checkpoint_tensors(const std::string& folder, bool other_types) {
  const fs::path dir = fs::path(folder);
  const std::string index = (dir / "model.safetensors.index.json").string();
  const std::string single = (dir / "model.safetensors").string();
  std::error_code ec;
  // The index wins when both files are there. With ec given, exists does not throw, and a failed
  // lookup counts as absent.
  if (fs::exists(index, ec)) {
    const Json parsed = read_json_object(index, file_role::index);
    if (!parsed.contains("weight_map") || !parsed["weight_map"].is_object() || parsed["weight_map"].empty()) {
      refuse(index + " is not an index with a weight_map object naming the shards");
    }
    const Json& weight_map = parsed["weight_map"];
    std::map<std::string, std::map<std::string, stored_tensor>> shards;
    std::map<std::string, stored_tensor> tensors;
    for (const auto& [name, shard_value] : weight_map.items()) {
      if (!shard_value.is_string()) {
        refuse(index + " names the shard " + shard_value.dump() + " for " + name + ", which is not a file beside it");
      }
      const std::string shard = shard_value.get<std::string>();
      // With no slash and no leading dot, a name can only mean an entry of this folder:
      // "../one.safetensors" and ".." are both refused.
      if (shard.empty() || shard.find('/') != std::string::npos || shard.front() == '.') {
        refuse(index + " names the shard '" + shard + "' for " + name + ", which is not a file beside it");
      }
      auto held = shards.find(shard);
      // Each shard is opened and its header parsed once, however many tensors the index places in
      // it.
      if (held == shards.end()) {
        const std::string shard_path = (dir / shard).string();
        if (!fs::exists(shard_path, ec)) refuse(index + " names the shard " + shard + ", which is missing");
        held = shards.emplace(shard, read_safetensors(shard_path, other_types)).first;
      }
      auto found = held->second.find(name);
      if (found == held->second.end()) refuse(index + " places " + name + " in " + shard + ", which does not hold it");
      // The copy shares ownership of its shard's open file, so it stays readable after the shards
      // map is gone.
      tensors.emplace(name, found->second);
    }
    // The loop above showed that each listed tensor is in its shard; this one shows the reverse,
    // that each tensor in an opened shard is listed for that shard. A file the index never names
    // is not opened, so its tensors go unnoticed.
    for (const auto& [shard, held] : shards) {
      for (const auto& [name, t] : held) {
        // A tensor in two shards is refused as the converters refuse it: the index names one.
        const auto listed = weight_map.find(name);
        if (listed == weight_map.end() || *listed != shard) {
          refuse((dir / shard).string() + " holds the tensor " + name + ", which " + index + " does not list for it");
        }
      }
    }
    return tensors;
  }
  if (fs::exists(single, ec)) return read_safetensors(single, other_types);
  refuse(folder + " holds neither model.safetensors nor model.safetensors.index.json");
}

}  // namespace speech::import

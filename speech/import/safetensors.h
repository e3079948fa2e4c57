// A publisher's safetensors weights, read one tensor at a time: one file, or the shards that
// model.safetensors.index.json lists. Only the headers are held in memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speech::import {

// A regular file opened for reading without blocking (a named pipe or a device is refused at
// once, naming what was `needed` there): its descriptor, which the caller closes, and its size.
struct regular_file {
  int fd;
  uint64_t size;
};
regular_file open_regular(const std::string& path, const std::string& needed = "");

// An open file of weights; reads go through pread, so tensors may be read in any order.
class weight_file {
 public:
  static std::shared_ptr<weight_file> open(const std::string& path);
  ~weight_file();
  weight_file(const weight_file&) = delete;
  weight_file& operator=(const weight_file&) = delete;

  const std::string& path() const noexcept { return path_; }
  uint64_t size() const noexcept { return size_; }
  // Exactly `out.size()` bytes at `offset`, or a refusal naming the file.
  void read(uint64_t offset, std::span<uint8_t> out) const;

 private:
  weight_file(std::string path, int fd, uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
  std::string path_;
  int fd_;
  uint64_t size_;
};

struct stored_tensor {
  std::string name;
  // F32, F16, BF16 or F64.
  std::string dtype;
  // PyTorch order: the last axis varies fastest.
  std::vector<int64_t> shape;
  uint64_t elements = 0;
  // Absolute byte positions in the file.
  uint64_t begin = 0;
  uint64_t end = 0;
  std::shared_ptr<weight_file> file;

  // The values widened to F32, read in pieces straight into `out` (elements long).
  void read_f32(std::span<float> out) const;
  // The values from element `first` on, as many as `out` holds.
  void read_f32_at(uint64_t first, std::span<float> out) const;
  const std::string& path() const { return file->path(); }
};

// The tensors a safetensors header describes, checked against one another and the file's size.
// `bytes` is the whole header as far as the file has it; `file_size` the file's size. For the
// fuzzer and the reader alike.
// With `other_types`, integer and 8-bit tensors (I64, I32, BOOL, F8_E4M3) are described too, and
// refused only when read as weights.
std::map<std::string, stored_tensor> parse_safetensors_header(std::string_view bytes, uint64_t file_size,
                                                              const std::string& path, bool other_types = false);

std::map<std::string, stored_tensor> read_safetensors(const std::string& path, bool other_types = false);

// model.safetensors, or the shards model.safetensors.index.json lists (each name in the shard
// the index says, every tensor of a shard listed).
std::map<std::string, stored_tensor> read_checkpoint_tensors(const std::string& folder, bool other_types = false);

bool is_float_type(const std::string& dtype);

// Whether two tensors of one shape hold equal values (NumPy's array_equal: a NaN equals
// nothing), read a piece at a time.
bool same_values(const stored_tensor& a, const stored_tensor& b);

// "[6, 1, 3, 3]".
std::string shape_text(const std::vector<int64_t>& shape);

}  // namespace speech::import

/*
 * Rewrites a GGUF model file of F32 weights in a smaller weight type. quantize_model_file picks a
 * temporary name beside the target, has write_quantized_file fill it, opens the result with
 * ModelFile and then renames it over the target. The writer plans the type and size of the tensors
 * first, because the header with their offsets goes out before the data. It copies the source's
 * header records byte for byte except for a few keys, then streams the tensors in the order and
 * with the padding that those offsets assume.
 */
#include "speech/core/quantize.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/file_io.h"
#include "speech/core/gguf_bytes.h"
#include "speech/core/model_keys.h"

namespace speech {
namespace {

// Goes out beside the file type of a quantized output, in place of whatever version the source
// carried.
constexpr uint32_t kQuantizationVersion = 2;
// F32 values quantized at a time (16 MiB): with the block's quantized copy and the reader's
// buffers, the peak stays far below the largest tensor of any model.
constexpr int64_t kBlockValues = 4 << 20;

// unique_ptr does not call its deleter on null, so a failed open needs no care here. The result of
// fclose is dropped, which is why the writer closes its output by hand.
struct FileCloser {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};
struct ContextFree {
  void operator()(ggml_context* ctx) const noexcept { ggml_free(ctx); }
};

using gguf_bytes::append_le;
using gguf_bytes::append_raw;
using gguf_bytes::padded;

// A temporary name beside the target, so that the final rename stays within one file system.
std::string temporary_path_for(const std::string& out_path) {
  const std::filesystem::path target = fs_path(out_path);
  std::random_device random;
  // For out.gguf the name is .out.gguf.partial- followed by random digits, so two runs with one
  // target do not share a file except by a rare chance.
  std::string name = ".";
  name += utf8_of(target.filename());
  name += ".partial-" + std::to_string(random()) + std::to_string(random());
  return utf8_of(target.parent_path() / fs_path(name));
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` matches at every position, so the loop below would not end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void remove_quietly(const std::string& path) {
  // With an error_code a failed removal does not throw, so it cannot take the place of the failure
  // that is being reported.
  std::error_code ignored;
  std::filesystem::remove(fs_path(path), ignored);
}

}  // namespace

void write_bytes(FILE* file, std::span<const uint8_t> bytes, const std::string& out_path) {
  // Padding is empty whenever a tensor ends on the alignment, and an empty span may hold a null
  // pointer.
  if (bytes.empty()) return;
  // stdio buffers what it takes, so a full disk may show up here or as late as the flush at the
  // end of write_quantized_file, which therefore raises the same message.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    throw Error(ErrorCode::io, "cannot write " + out_path + "; check that its disk has room", "out_path");
  }
}

// The records returned hold byte positions within `header`, so a caller that copies records by
// them has to keep those bytes.
HeaderScan scan_gguf_header(std::span<const uint8_t> header, const std::string& model_path) {
  gguf_bytes::header_walk walk = gguf_bytes::walk_header(header);
  switch (walk.result) {
    case gguf_bytes::header_walk::whole: break;
    case gguf_bytes::header_walk::cut:
      throw Error(ErrorCode::model_file, "the metadata of " + model_path + " ends before its header says",
                  "model_path");
    case gguf_bytes::header_walk::not_gguf:
      throw Error(ErrorCode::model_file, model_path + " is not a GGUF file", "model_path");
    case gguf_bytes::header_walk::faulty:
      throw Error(ErrorCode::model_file, model_path + ": " + walk.fault, "model_path");
  }
  return {walk.version, std::move(walk.keys), std::move(walk.tensors)};
}

void require_f32_weights(const gguf_context* keys, const GeneralInfo& info, const std::string& model_path,
                         const Layout& layout) {
  const int64_t count = gguf_get_n_tensors(keys);
  int64_t first_other = -1;
  bool quantized = false;
  for (int64_t i = 0; i < count; ++i) {
    const ggml_type type = gguf_get_tensor_type(keys, i);
    if (type == GGML_TYPE_F32) continue;
    // The loop goes on after the first hit because a later tensor can change the message: an F16
    // tensor followed by a Q8_0 one counts as a quantized file.
    if (first_other < 0) first_other = i;
    quantized = quantized || ggml_is_quantized(type);
  }
  if (first_other < 0) return;
  const std::string tail = "; quantize the model's F32 file, which reference/" + layout.architecture +
                           "/convert.py writes";
  if (quantized) {
    throw Error(ErrorCode::invalid_argument,
                model_path + " holds " + info.weight_type + " weights, which speech quantize does not quantize again" +
                    tail,
                "model_path");
  }
  throw Error(ErrorCode::invalid_argument,
              model_path + " holds " + info.weight_type + " weights (its tensor " +
                  gguf_get_tensor_name(keys, first_other) + " is " +
                  storage_type_name(gguf_get_tensor_type(keys, first_other)) +
                  "), and speech quantize makes every type from F32 weights alone, so that the files of a type "
                  "made of one model hold the same bytes" +
                  tail,
              "model_path");
}

std::vector<uint8_t> quantize_rows(std::span<const float> values, int64_t row_length, ggml_type type,
                                   int threads) {
  // Callers pass whole rows; the values of a partial row at the end would be left out.
  const int64_t rows = static_cast<int64_t>(values.size()) / row_length;
  std::vector<uint8_t> out(ggml_row_size(type, row_length) * static_cast<size_t>(rows), 0);
  int64_t workers = threads > 0 ? threads : static_cast<int64_t>(std::thread::hardware_concurrency());
  // hardware_concurrency() may answer 0, which becomes one worker here. More workers than rows
  // would have nothing to do, so 16 threads for 7 rows become 7.
  workers = std::max<int64_t>(1, std::min(workers, rows));
  std::vector<std::thread> running;
  // With the room reserved, emplace_back does not reallocate while threads run, which leaves
  // starting a thread as the step that can fail.
  running.reserve(static_cast<size_t>(workers));
  try {
    for (int64_t k = 0; k < workers; ++k) {
      // Neighbouring ranges share a bound, so no row is missed or done twice: 7 rows for 3 workers
      // split into 0 to 2, 2 to 4 and 4 to 7, ends excluded.
      const int64_t first = k * rows / workers, end = (k + 1) * rows / workers;
      running.emplace_back([=, &values, &out] {
        // Each worker writes its own rows; ggml finds them in `out` from the start value.
        ggml_quantize_chunk(type, values.data(), out.data(), first * row_length, end - first, row_length, nullptr);
      });
    }
  } catch (const std::system_error& error) {
    // Destroying a joinable std::thread ends the program, and the workers already started still
    // write into `out`, so they are joined before the error leaves.
    for (std::thread& t : running) t.join();
    throw Error(ErrorCode::out_of_memory, "the host cannot start another thread to quantize with (" +
                                              error.code().message() + "); close other programs and run it again");
  }
  for (std::thread& t : running) t.join();
  return out;
}

bool write_quantized_file(const std::string& model_path, const std::string& out_path, const WeightType& row,
                          const Layout& layout, bool& created, const std::string& write_path,
                          const QuantizeOptions& options) {
  const std::shared_ptr<ModelFile> source = ModelFile::open(model_path, layout);
  const GeneralInfo info = read_general_info(*source);

  // A fresh parse: accept_older may have changed the opened file's keys in memory.
  route_ggml_log();
  ggml_context* meta_raw = nullptr;
  // The `true` asks for the tensors' shapes without their data, so the weights are not loaded
  // here.
  std::unique_ptr<gguf_context, GgufFree> keys(gguf_init_from_file(model_path.c_str(), {true, &meta_raw}));
  std::unique_ptr<ggml_context, ContextFree> meta(meta_raw);
  if (!keys) {
    throw Error(ErrorCode::model_file, "cannot read " + model_path + " as a GGUF file", "model_path");
  }
  const gguf_context* g = keys.get();

  // This comes before the plan and before the output is created, so a refused source leaves
  // nothing to clean up.
  require_f32_weights(g, info, model_path, layout);
  // Without this key gguf uses its default alignment of 32, which is what gguf_get_alignment()
  // gives further down.
  if (gguf_find_key(g, key::alignment) >= 0) {
    throw Error(ErrorCode::model_file,
                model_path + " sets general.alignment, which no converter of Vosquet writes and speech quantize "
                             "does not carry over",
                "model_path");
  }

  std::unordered_map<std::string, TensorSpec> specs;
  // The map's pair copies the name as its key before the spec is moved into the value, so the name
  // is still there to copy.
  for (TensorSpec& expected : layout.specs(*source)) specs.emplace(expected.name, std::move(expected));

  std::string release = source->get_string(key::required_release);
  // The release starts at the source's own and can only rise, here for the row and below for
  // single tensors: a 0.7.0 source with one tensor type that needs 0.8.4 ends at 0.8.4.
  if (is_later_release(row.release, release)) release = std::string(row.release);

  const int64_t tensor_count = gguf_get_n_tensors(g);
  const size_t alignment = gguf_get_alignment(g);
  // What one output tensor will be, in file order. The header is written from `type` and `size`,
  // the data from `type`, `row_length` and `elements`, so both passes follow the same decision.
  struct Plan {
    ggml_type type;
    int64_t row_length;
    int64_t elements;
    size_t size;
  };
  std::vector<Plan> plans;
  std::map<ggml_type, uint64_t> bytes_by_type;
  uint64_t source_bytes = 0;
  for (int64_t i = 0; i < tensor_count; ++i) {
    const std::string name = gguf_get_tensor_name(g, i);
    auto expected = specs.find(name);
    // This counts as a program fault and not as a bad file, since the names on both sides come
    // from one file and one layout.
    if (expected == specs.end()) throw std::logic_error("the layout of " + model_path + " has no tensor " + name);
    // A tensor can end up in another type than the one asked for, because its row length must be a
    // multiple of the type's block. A K-quant block holds 256 values and a Q8_0 block 32, so a row
    // of 96 fits Q8_0 as 3 blocks but fits no K-quant.
    const ggml_type type = expected->second.storage->choose_type(name, expected->second.shape[0], row.type);
    const std::string tensor_release = expected->second.storage->release_of(name, type);
    if (is_later_release(tensor_release, release)) release = tensor_release;
    const ggml_tensor* t = ggml_get_tensor(meta.get(), name.c_str());
    const int64_t elements = ggml_nelements(t);
    // Bytes of a row times rows: for 512 × 8 in Q8_0 a row is 16 blocks of 34 bytes, 544 in all,
    // and the tensor takes 4352.
    const size_t size = ggml_row_size(type, t->ne[0]) * static_cast<size_t>(elements / t->ne[0]);
    plans.push_back({type, t->ne[0], elements, size});
    bytes_by_type[type] += size;
    source_bytes += gguf_get_tensor_size(g, i);
  }

  // The map runs in ggml type order, so a tie goes to the lower type number.
  if (!bytes_by_type.empty()) {
    // Bytes decide and not the number of tensors, so many small F32 tensors do not outweigh a few
    // large quantized ones.
    auto dominant = bytes_by_type.begin();
    for (auto it = bytes_by_type.begin(); it != bytes_by_type.end(); ++it) {
      if (it->second > dominant->second) dominant = it;
    }
    if (dominant->first != row.type) {
      const std::string kept = storage_type_name(dominant->first), wanted = storage_type_name(row.type);
      throw Error(ErrorCode::invalid_argument,
                  model_path + " is a model of " + layout.architecture + ", whose layout keeps most of its weights in " +
                      kept + " in a file of " + wanted + ", so speech quantize writes no " + wanted +
                      " file of it; use the " + kept + " file as it is",
                  "type");
    }
  }

  const size_t data_offset = gguf_get_data_offset(g);
  // The raw header is read besides gguf's parse so that records can be copied exactly as they
  // stand in the source.
  std::vector<uint8_t> source_header(data_offset);
  {
    FilePtr file(ggml_fopen(model_path.c_str(), "rb"));
    if (!file || std::fread(source_header.data(), 1, data_offset, file.get()) != data_offset) {
      throw Error(ErrorCode::io, "cannot read " + model_path + "; check that the file can be read", "model_path");
    }
  }
  const HeaderScan scan = scan_gguf_header(source_header, model_path);
  // From here on one index serves both parses, so a difference in the counts would pair records
  // with the wrong names and plans.
  if (static_cast<int64_t>(scan.keys.size()) != gguf_get_n_kv(g) ||
      static_cast<int64_t>(scan.tensors.size()) != tensor_count) {
    throw std::logic_error("the metadata of " + model_path + " has other keys or tensors than gguf read");
  }

  const bool quantized = ggml_is_quantized(row.type);
  const bool had_version = gguf_find_key(g, key::quantization_version) >= 0;
  std::vector<uint8_t> header;
  // The key count precedes the keys, so it has to foresee what the loop below adds and drops. From
  // 16 keys without a version, Q8_0 gives 17; from 17 with one, Q8_0 gives 17 and F16 gives 16.
  gguf_bytes::append_head(header, scan.version, static_cast<uint64_t>(tensor_count),
                          scan.keys.size() + (quantized ? 1 : 0) - (had_version ? 1 : 0));
  for (size_t i = 0; i < scan.keys.size(); ++i) {
    const HeaderRecord& key = scan.keys[i];
    if (!key.named(gguf_get_key(g, static_cast<int64_t>(i)))) {
      throw std::logic_error("the keys of " + model_path + " are not in the order gguf read them");
    }
    if (key.name == key::file_type) {
      gguf_bytes::append_u32_key(header, key.name, row.file_type);
      if (quantized) gguf_bytes::append_u32_key(header, key::quantization_version, kQuantizationVersion);
    } else if (key.name == key::required_release) {
      gguf_bytes::append_string_key(header, key.name, release);
    } else if (key.name != key::quantization_version) {
      // The other records go over unparsed, which keeps their types, values and order. An old
      // version key matches none of the branches and so drops out wherever it stood.
      append_raw(header, source_header.data() + key.begin, key.end - key.begin);
    }
  }
  // GGUF counts tensor offsets from the start of the data section, so the first one is 0 whatever
  // the header's length.
  uint64_t offset = 0;
  for (size_t i = 0; i < scan.tensors.size(); ++i) {
    const HeaderRecord& tensor = scan.tensors[i];
    if (!tensor.named(gguf_get_tensor_name(g, static_cast<int64_t>(i)))) {
      throw std::logic_error("the tensors of " + model_path + " are not in the order gguf read them");
    }
    // The scanned record ends after the dimensions, so the new type and offset are appended in
    // place of the source's.
    append_raw(header, source_header.data() + tensor.begin, tensor.end - tensor.begin);
    append_le<uint32_t>(header, static_cast<uint32_t>(plans[i].type));
    append_le<uint64_t>(header, offset);
    // The data loop pads in the same way, and the two must agree or later tensors would be read
    // from the wrong place. A tensor of 408 bytes moves the offset by 416.
    offset += padded(plans[i].size, alignment);
  }
  gguf_bytes::pad(header, alignment);

  FilePtr out(ggml_fopen(write_path.c_str(), "wb"));
  if (!out) {
    throw Error(ErrorCode::io, "cannot create " + out_path + "; check that its folder exists and is writable",
                "out_path");
  }
  // Set before the first write, so that the caller also removes a file that was only partly
  // written.
  created = true;
  write_bytes(out.get(), header, out_path);

  FilePtr in;
  // With read_tensor the model file may hold no weights at all, so it is not opened for them.
  if (!options.read_tensor) {
    in.reset(ggml_fopen(model_path.c_str(), "rb"));
    if (!in) throw Error(ErrorCode::io, "cannot read " + model_path + "; check that the file can be read", "model_path");
  }
  uint64_t done_bytes = 0;
  std::vector<float> values;
  for (int64_t i = 0; i < tensor_count; ++i) {
    const std::string name = gguf_get_tensor_name(g, i);
    const Plan& plan = plans[static_cast<size_t>(i)];
    // The seek uses the source's offsets; those in the new header belong to the output.
    if (!options.read_tensor && !seek_to(in.get(), data_offset + gguf_get_tensor_offset(g, i))) {
      throw Error(ErrorCode::model_file,
                  "cannot read the tensor " + name + " of " + model_path + "; the file is shorter than its header says",
                  "model_path");
    }
    // A block of whole rows at a time: each row is quantized on its own, so the bytes are those
    // of the whole tensor at once, and no tensor is ever held whole in F32.
    const int64_t rows = plan.row_length == 0 ? 0 : plan.elements / plan.row_length;
    // Rows of 4096 values give blocks of 1024 rows, so 2304 rows go as 1024, 1024 and 256. A row
    // longer than a block still goes whole.
    const int64_t block_rows = std::max<int64_t>(1, kBlockValues / std::max<int64_t>(1, plan.row_length));
    size_t written = 0;
    for (int64_t row = 0; row < rows; row += block_rows) {
      const int64_t count = std::min(block_rows, rows - row);
      // The block's place in the whole tensor, which read_tensor needs and from which the error
      // below counts.
      const uint64_t first = static_cast<uint64_t>(row * plan.row_length);
      values.resize(static_cast<size_t>(count * plan.row_length));
      if (options.read_tensor) {
        options.read_tensor(i, first, values);
      } else if (std::fread(values.data(), sizeof(float), values.size(), in.get()) != values.size()) {
        throw Error(ErrorCode::model_file,
                    "cannot read the tensor " + name + " of " + model_path + "; the file is shorter than its header says",
                    "model_path");
      }
      // The check runs before the block is quantized, while a bad value can still be named by its
      // place. An exponent of all ones marks infinity or NaN, and a nonzero fraction tells them
      // apart: 0x7F800000 is infinity, 0xFF800000 is -infinity and 0x7FC00000 is NaN.
      for (size_t k = 0; k < values.size(); ++k) {
        const uint32_t bits = std::bit_cast<uint32_t>(values[k]);
        if ((bits & 0x7F800000u) != 0x7F800000u) continue;
        const char* what = (bits & 0x007FFFFFu) != 0 ? "NaN" : (bits >> 31) == 0 ? "infinity" : "-infinity";
        throw Error(ErrorCode::model_file,
                    "the tensor " + name + " of " + model_path + " holds " + what + " at value " +
                        std::to_string(first + k) + ", which no weight of a model is; " + layout.advice,
                    "model_path");
      }
      const std::vector<uint8_t> data = quantize_rows(values, plan.row_length, plan.type, options.threads);
      write_bytes(out.get(), data, out_path);
      written += data.size();
    }
    const std::vector<uint8_t> padding(padded(written, alignment) - written, 0);
    write_bytes(out.get(), padding, out_path);
    done_bytes += gguf_get_tensor_size(g, i);
    // Both counts are bytes of the source, so the fraction follows the amount of input and is
    // exactly 1 after the last tensor.
    if (options.progress &&
        !options.progress(source_bytes == 0 ? 1.0 : static_cast<double>(done_bytes) / static_cast<double>(source_bytes))) {
      return false;
    }
  }
  // The order matters: fflush hands over stdio's buffer before sync_file runs, and release() keeps
  // the deleter from closing the file a second time. The file is closed even when the flush
  // failed.
  const bool flushed = std::fflush(out.get()) == 0 && sync_file(out.get());
  const bool closed = std::fclose(out.release()) == 0;
  if (!flushed || !closed) {
    throw Error(ErrorCode::io, "cannot write " + out_path + "; check that its disk has room", "out_path");
  }
  return true;
}

bool quantize_model_file(const std::string& model_path, const std::string& out_path, const WeightType& row,
                         const Layout& layout, const QuantizeOptions& options) {
  if (row.type == GGML_TYPE_F32) {
    throw std::logic_error("quantize_model_file() was asked for F32, the type it writes from");
  }
  std::error_code error;
  // equivalent() compares the files and not the spelling of the paths, so it also finds a hard
  // link or a path with /./ in it. An output that does not exist yet is no match, and the run goes
  // on.
  if (std::filesystem::equivalent(fs_path(model_path), fs_path(out_path), error) && !error) {
    throw Error(ErrorCode::invalid_argument,
                out_path + " is the model file itself; give speech quantize another path to write", "out_path");
  }

  // Nothing is written at out_path itself until the new file is complete and accepted.
  const std::string write_path = temporary_path_for(out_path);
  bool created = false;
  try {
    if (!write_quantized_file(model_path, out_path, row, layout, created, write_path, options)) {
      // A stop comes back as a return value, so the catch block below does not clean up after it.
      remove_quietly(write_path);
      return false;
    }
    try {
      const std::shared_ptr<ModelFile> written = ModelFile::open(write_path, layout);
      // The result is dropped; the call is made for what it refuses.
      read_general_info(*written);
    } catch (const Error& refusal) {
      // A refusal here concerns the program's own output, so it leaves as a logic error. The
      // caller does not know the temporary name, so the message gets the path that was asked for.
      std::string message = refusal.message();
      replace_all(message, write_path, out_path);
      throw std::logic_error("speech quantize wrote " + out_path + ", which its own reader refuses: " + message);
    }
    // `written` has gone out of scope by now, so this function no longer holds the new file open
    // when it is renamed.
    std::filesystem::rename(fs_path(write_path), fs_path(out_path), error);
    if (error) {
      throw Error(ErrorCode::io,
                  "cannot replace " + out_path + " with the new file (" + error.message() +
                      "); check that its folder is writable and that no program holds it open",
                  "out_path");
    }
  } catch (...) {
    // Before `created` is set there is no file of this run to remove.
    if (created) remove_quietly(write_path);
    throw;
  }
  return true;
}

}  // namespace speech

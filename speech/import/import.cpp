/*
 * Turns a checkpoint folder into one model file: a family's planner lists the tensors and header
 * values, and the tensor values are then streamed either straight into an F32 file or through the
 * quantizer. import_checkpoint wraps run_import, which settles family, weight type and output path
 * before it plans, so a bad request is refused early. Both routes pull values through part_reader,
 * which keeps at most one whole tensor. Both also put a hidden file beside the target, which
 * removed_at_exit deletes when the scope ends, and errors that name that file are reworded to name
 * the user's paths.
 */
#include "speech/import/import.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "speech/asr/qwen3/qwen3_asr_file.h"
#include "speech/asr/silero/silero_vad.h"
#include "speech/core/conventions.h"
#include "speech/core/error.h"
#include "speech/core/file_io.h"
#include "speech/core/model_file.h"
#include "speech/core/quantize.h"
#include "speech/import/checkpoint.h"
#include "speech/import/refusal.h"
#include "speech/tts/qwen3/qwen3_tts_file.h"

namespace speech::import {
namespace fs = std::filesystem;
namespace {

// The name is matched against the request, the planner reads the folder, and the layout is what
// the written file is checked or quantized against. The layout is a function so that it is built
// only once an import gets that far.
struct family_entry {
  const char* architecture;
  import_plan (*plan)(const std::string& folder, const std::string& revision);
  // The family's file layout itself, not the engine's table, so that a program that has no
  // family installed (the desktop's store) imports all the same.
  Layout (*layout)();
};

// entry_for hands out references into this table, so it must stay unchanged for the life of the
// program.
const std::vector<family_entry>& families() {
  static const std::vector<family_entry> table = {
      {"qwen3-asr", plan_qwen3_asr, qwen3_asr_file_layout},
      {"silero-vad", plan_silero_vad, [] { return silero_vad_layout(); }},
      {"qwen3-tts", plan_qwen3_tts, qwen3_tts_file_layout},
  };
  return table;
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char can hold for a byte outside
  // ASCII, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A hidden name beside the target, so that the final rename stays within one file system.
std::string beside(const std::string& out, const char* what) {
  const fs::path target = fs_path(out);
  std::random_device random;
  // For model.gguf and "partial" the name becomes .model.gguf.partial- followed by two random
  // numbers, which keep two imports to the same target from sharing a file.
  std::string name = ".";
  name.append(utf8_of(target.filename())).append(".").append(what).append("-");
  name.append(std::to_string(random())).append(std::to_string(random()));
  return utf8_of(target.parent_path() / fs_path(name));
}

// The error is dropped because this runs from a destructor, possibly during unwinding, and the
// file may never have been created.
void remove_quietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(fs_path(path), ignored);
}

// Covers return, cancel and exception alike. Clearing path gives the file up, as the F32 route
// does after its rename.
struct removed_at_exit {
  std::string path;
  ~removed_at_exit() {
    if (!path.empty()) remove_quietly(path);
  }
};

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` matches at every position, so the loop would never end. For the same reason
  // the search resumes after the inserted text, which may itself contain `from`.
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The result of fclose is lost here, so code that must know whether the last bytes were written
// releases the pointer and closes the file itself.
struct file_closer {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};

// `out` is the path the user asked for and serves only the message; `file` may well be a hidden
// file beside it.
void write_all(FILE* file, const void* data, size_t size, const std::string& out) {
  if (size != 0 && std::fwrite(data, 1, size, file) != size) {
    refuse("cannot write " + out + "; check that its disk has room");
  }
}

// Values of the planned tensors a part at a time: read as they are asked for where the tensor
// can be read so, else made whole once and handed out from that copy.
class part_reader {
 public:
  explicit part_reader(const import_plan& plan) : plan_(plan) {}

  void read(size_t index, uint64_t first, std::span<float> out) {
    const planned_tensor& t = plan_.tensors.at(index);
    // The old copy is freed before another tensor is read, so two whole tensors are not held at
    // once. clear alone would keep the memory.
    if (held_index_ != index && !held_.empty()) {
      held_.clear();
      held_.shrink_to_fit();
    }
    if (t.fill_part) return t.fill_part(first, out);
    const uint64_t count = element_count(t.shape);
    // A request for the whole tensor goes straight into the caller's buffer and needs no held
    // copy.
    if (first == 0 && out.size() == count) return t.fill(out);
    // The index alone is not enough: after tensor 0 was held and tensor 1 read directly, held_ is
    // empty while held_index_ still says 0, so a new read of tensor 0 must fill it again.
    if (held_index_ != index || held_.empty()) {
      held_.resize(count);
      t.fill(held_);
      held_index_ = index;
    }
    std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
  }

 private:
  // Only a reference, so the plan must outlive the reader.
  const import_plan& plan_;
  std::vector<float> held_;
  size_t held_index_ = static_cast<size_t>(-1);
};

// Values written or quantized at a time.
constexpr uint64_t kPartValues = 4u << 20;

// The F32 file as the converter writes it: the header, then each tensor padded to 32 bytes.
bool write_f32(const import_plan& plan, const std::vector<uint8_t>& header, const std::string& write_path,
               const std::string& out, const import_progress& progress, uint64_t total) {
  std::unique_ptr<FILE, file_closer> file(ggml_fopen(write_path.c_str(), "wb"));
  if (!file) refuse("cannot create " + out + "; check that its folder exists and is writable");
  write_all(file.get(), header.data(), header.size(), out);
  part_reader reader(plan);
  std::vector<float> values;
  uint64_t done = 0;
  static const char zeros[32] = {};
  for (size_t i = 0; i < plan.tensors.size(); ++i) {
    const planned_tensor& t = plan.tensors[i];
    const uint64_t count = element_count(t.shape);
    // A tensor of 10,000,000 values goes out as parts of 4,194,304, 4,194,304 and 1,611,392, so
    // the buffer never exceeds kPartValues.
    for (uint64_t first = 0; first < count; first += kPartValues) {
      values.resize(static_cast<size_t>(std::min(kPartValues, count - first)));
      reader.read(i, first, values);
      write_all(file.get(), values.data(), values.size() * sizeof(float), out);
    }
    // Ten values are 40 bytes, 8 past a multiple of 32, so 24 zeros follow. The outer % 32 turns a
    // full 32 into none when the tensor already ends on the boundary.
    write_all(file.get(), zeros, (32 - count * sizeof(float) % 32) % 32, out);
    // Counts the tensor's bytes in the checkpoint, not those written, so the last report equals
    // the total that run_import summed the same way.
    done += t.source_bytes;
    if (progress && !progress(done, total)) return false;
  }
  const bool flushed = std::fflush(file.get()) == 0 && sync_file(file.get());
  // fclose stands first in the condition so that the file is closed even when the flush failed;
  // release has already taken it from the unique_ptr.
  if (std::fclose(file.release()) != 0 || !flushed) refuse("cannot write " + out + "; check that its disk has room");
  return true;
}

const family_entry& entry_for(const import_request& request) {
  std::string family = request.family.empty() ? detect_family(request.folder) : request.family;
  const family_entry* entry = nullptr;
  for (const family_entry& e : families()) {
    if (e.architecture == family) entry = &e;
  }
  // Families whose publishers ship another format than safetensors, for now only through
  // their Python converters.
  static const std::map<std::string, std::string> converted_only = {
      {"fastconformer", "its .nemo archive holds a PyTorch pickle, which speech import does not run"},
      {"drama3", "its codec.pth holds a PyTorch pickle, which speech import does not run"},
      {"irodori-tts", "its checkpoint has no layout speech import knows"},
  };
  // A family in the table wins over the same name in this list, so moving one to the importer
  // needs only its row in families().
  if (auto why = converted_only.find(family); !entry && why != converted_only.end()) {
    refuse("speech import cannot read " + request.folder + " of " + family + ": " + why->second +
           "; convert it with python3 reference/" + family + "/convert.py, then speech quantize the F32 file it writes");
  }
  if (!entry) {
    std::string known;
    for (const family_entry& e : families()) known += std::string(known.empty() ? "" : ", ") + e.architecture;
    refuse("speech import reads no family " + family + "; it reads " + known +
           ", and reference/<family>/convert.py converts the others");
  }
  return *entry;
}

bool run_import(const import_request& request, const import_progress& progress) {
  if (request.out.empty()) refuse("give the model file to write");
  const family_entry* entry = &entry_for(request);
  // Compared in lower case on both sides, so Q8_0 and q8_0 are the same; an empty type means f32.
  const std::string type = lower(request.type.empty() ? "f32" : request.type);
  const WeightType* chosen = nullptr;
  std::string tried;
  for (const WeightType& row : weight_types()) {
    const std::string name = lower(storage_type_name(row.type));
    tried += (tried.empty() ? "" : ", ") + name;
    if (name == type) chosen = &row;
  }
  if (!chosen) refuse("\"" + request.type + "\" is not a type speech import writes; give one of " + tried);

  std::error_code ec;
  // An error here counts as "not a folder", so a target that does not exist yet passes.
  if (fs::is_directory(fs_path(request.out), ec)) refuse(request.out + " is a folder; give the path of the file to write");
  import_plan plan = entry->plan(request.folder, request.revision);
  // Values are checked as they are read, not in a pass of their own. Both routes read through
  // these functions, so the wrapping has to come before any part_reader is used.
  if (plan.refuse_non_finite) {
    for (planned_tensor& t : plan.tensors) {
      const auto check = [name = t.name](std::span<const float> values) {
        for (float v : values) {
          if (!std::isfinite(v)) refuse("the tensor " + name + " holds values that are not finite numbers");
        }
      };
      // The original function is moved into the closure before t.fill is assigned, so the wrapper
      // calls the original and not itself.
      t.fill = [fill = std::move(t.fill), check](std::span<float> values) {
        fill(values);
        check(values);
      };
      // part_reader tests fill_part to choose its path. A wrapper around an empty function would
      // look present and throw once called.
      if (t.fill_part) {
        t.fill_part = [fill = std::move(t.fill_part), check](uint64_t first, std::span<float> values) {
          fill(first, values);
          check(values);
        };
      }
    }
  }
  const Layout layout = entry->layout();
  uint64_t total = 0;
  for (const planned_tensor& t : plan.tensors) total += t.source_bytes;
  const std::vector<uint8_t> header = f32_header(plan);

  if (chosen->type == GGML_TYPE_F32) {
    removed_at_exit partial{beside(request.out, "partial")};
    if (!write_f32(plan, header, partial.path, request.out, progress, total)) return false;
    try {
      // The finished file is opened against the family's layout while it still has its hidden
      // name, so a file that is refused never replaces an existing target.
      read_general_info(*ModelFile::open(partial.path, layout));
    } catch (const Error& refused) {
      std::string message = refused.message();
      replace_all(message, partial.path, request.out);
      refuse("speech import wrote " + request.out + ", which the engine refuses: " + message);
    }
    fs::rename(fs_path(partial.path), fs_path(request.out), ec);
    if (ec) {
      refuse("cannot replace " + request.out + " with the new file (" + ec.message() +
             "); check that its folder is writable and that no program holds it open");
    }
    // After the rename nothing is left under the hidden name; the empty path tells removed_at_exit
    // so.
    partial.path.clear();
    return true;
  }

  // The quantizer reads the F32 file's header from a small file of its own and each tensor's
  // values from the checkpoint.
  removed_at_exit skeleton{beside(request.out, "header")};
  {
    std::unique_ptr<FILE, file_closer> file(ggml_fopen(skeleton.path.c_str(), "wb"));
    if (!file) refuse("cannot create a file beside " + request.out + "; check that its folder exists and is writable");
    write_all(file.get(), header.data(), header.size(), request.out);
    // Closed before the quantizer opens it by path, so that the whole header is on file by then.
    if (std::fclose(file.release()) != 0) refuse("cannot write beside " + request.out + "; check that its disk has room");
  }
  QuantizeOptions options;
  options.threads = request.threads;
  uint64_t done = 0;
  part_reader reader(plan);
  // The quantizer's index is used as the position in plan.tensors, so the header must list the
  // tensors in that same order.
  options.read_tensor = [&](int64_t index, uint64_t first, std::span<float> values) {
    reader.read(static_cast<size_t>(index), first, values);
  };
  // Called once after each tensor, in order.
  size_t reported = 0;
  // The fraction passed in is ignored; `reported` walks the plan instead, so that both routes
  // report in source bytes.
  options.progress = [&](double) {
    done += plan.tensors.at(reported++).source_bytes;
    return !progress || progress(done, total);
  };
  try {
    return quantize_model_file(skeleton.path, request.out, *chosen, layout, options);
  } catch (const Error& e) {
    // The quantizer knows only the header file and its own command, so both are replaced by what
    // the user typed; the error's code and parameter are kept.
    std::string message = e.message();
    replace_all(message, skeleton.path, plan.source);
    replace_all(message, "speech quantize", "speech import");
    throw Error(e.code(), message, e.parameter());
  }
}

}  // namespace

// Runs the same planner as an import, so a checkpoint that would be refused there is refused here
// too.
import_naming import_name_of(const import_request& request) {
  try {
    const import_plan plan = entry_for(request).plan(request.folder, request.revision);
    return {plan.basename, plan.size_label, plan.finetune, plan.version};
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error("cannot import " + request.folder + ": " + e.code().message());
  }
}

std::vector<std::string> imported_families() {
  std::vector<std::string> out;
  for (const family_entry& e : families()) out.push_back(e.architecture);
  return out;
}

std::string detect_family(const std::string& folder) {
  const fs::path dir = fs_path(folder);
  std::error_code ec;
  if (!fs::exists(dir, ec)) refuse(folder + " is missing");
  // A single file is accepted as well as a folder, so these two tests must come before the one
  // that insists on a folder.
  if (fs::is_regular_file(dir, ec) && dir.extension() == ".safetensors") return "silero-vad";
  if (fs::is_regular_file(dir, ec) && dir.extension() == ".nemo") return "fastconformer";
  if (!fs::is_directory(dir, ec)) refuse(folder + " is not a checkpoint folder");
  if (fs::exists(dir / "silero_vad_16k.safetensors", ec)) return "silero-vad";
  // A .nemo archive decides before config.json is looked at. A folder that cannot be opened gives
  // an empty range here.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".nemo") return "fastconformer";
  }
  if (fs::exists(dir / "codec.pth", ec)) return "drama3";
  const std::string config_path = utf8_of(dir / "config.json");
  if (!fs::exists(fs_path(config_path), ec)) {
    refuse(folder + " holds no config.json that tells its family; give it with --family");
  }
  const Json config = read_json_object(config_path);
  const Json& model_type = member(config, "model_type");
  if (model_type == "qwen3_asr") return "qwen3-asr";
  if (model_type == "qwen3_tts") return "qwen3-tts";
  // A model_type that is not a string ends up here too, since it equals neither name.
  refuse(config_path + " gives model_type " + python_repr(model_type) + ", which is no family speech import reads; "
         "give the family with --family");
}

bool import_checkpoint(const import_request& request, const import_progress& progress) {
  try {
    return run_import(request, progress);
  } catch (const refusal&) {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    // bad_alloc is no runtime_error, so without this a caller that catches what the header
    // promises would miss it.
    throw std::runtime_error("the host has not the memory to import " + request.folder +
                             "; close other programs and run it again");
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error("cannot import " + request.folder + ": " + e.code().message());
  }
}

}  // namespace speech::import

/*
 * Turns a checkpoint's files into the parts of an import plan and the plan into the header of a
 * GGUF file. Text and JSON are read under a size limit set by the file's role, and numbers are
 * then taken out with type and range checks. Tensors are taken from checkpoint_tensors by name,
 * which records them so that check_all_taken can refuse the leftovers once a family has taken its
 * own. Each taken or computed tensor becomes a planned_tensor whose values are produced only when
 * its fill functions are called. Keys are encoded as they are added, so f32_header has just to
 * join them to the tensor table. Bad input ends in refuse, which does not return; the code after a
 * check relies on that.
 */
#include "speech/import/checkpoint.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <regex>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/command_output.h"
#include "speech/core/gguf_bytes.h"
#include "speech/import/refusal.h"

// POSIX leaves it to the program to declare this; clone_commit walks it.
extern char** environ;

namespace speech::import {
namespace fs = std::filesystem;
namespace {

using gguf_bytes::append_le;

// GGUF's default, which the importer's files keep.
constexpr size_t kAlignment = 32;

// Seventeen significant digits tell any two doubles apart, at the price of texts such as
// 0.10000000000000001 for 0.1.
std::string number_text(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  return out.str();
}

}  // namespace

uint64_t size_limit(file_role role) {
  switch (role) {
    case file_role::config: return 1ull << 20;
    case file_role::index: return 16ull << 20;
    case file_role::vocabulary: return 8ull << 20;
    case file_role::tokenizer: return 32ull << 20;
  }
  // Reached only by a value cast to file_role that names none of its roles.
  throw std::logic_error("a file role without a limit");
}

std::string read_text_lines(const std::string& path, file_role role) {
  const uint64_t limit = size_limit(role);
  const auto [fd, size] = open_regular(path);
  // Turns away a file that is too large before any of it is read. The descriptor is this
  // function's to close, so each way out closes it before refusing.
  if (size > limit) {
    ::close(fd);
    refuse(path + " is " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
           " a file of its kind may hold");
  }
  std::string raw;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any byte is read is no failure; the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Kept before close, which may set errno itself.
      const int error = errno;
      ::close(fd);
      refuse("cannot read " + path + ": " + std::strerror(error));
    }
    if (got == 0) break;
    raw.append(buffer, static_cast<size_t>(got));
    // The size was taken at opening and the file may have grown since, so the limit is checked
    // again after each block. At most one buffer, 64 KiB, is held beyond it.
    if (raw.size() > limit) {
      ::close(fd);
      refuse(path + " grew past the " + std::to_string(limit) + " bytes a file of its kind may hold while it was read");
    }
  }
  ::close(fd);
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // "\r\n" and a lone "\r" each become one "\n": "a\r\nb\rc" gives "a\nb\nc". The text is never
    // longer than the raw bytes, so the reserve above is enough.
    if (raw[i] == '\r') {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}

std::vector<std::string> read_merges(const std::string& path) {
  const std::string text = read_text_lines(path, file_role::vocabulary);
  std::vector<std::string> merges;
  size_t number = 0, at = 0;
  while (at <= text.size()) {
    // Without a further newline the line runs to the end of the text, and `at` then passes
    // text.size() and ends the loop. A text that ends in "\n" gives one last empty line, which is
    // skipped.
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    // Counted before any line is skipped, so that the number in a refusal is the line's place in
    // the file.
    ++number;
    at = end + 1;
    // "#version" is skipped on the first line alone; further down, "#" may begin a symbol of a
    // merge.
    if (line.empty() || (number == 1 && line.rfind("#version", 0) == 0)) continue;
    const size_t space = line.find(' ');
    // Exactly one space is allowed: "ab" and "a b c" are both refused.
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
      refuse("line " + std::to_string(number) + " of " + path + " is not two symbols with one space between them");
    }
    merges.push_back(std::move(line));
  }
  return merges;
}

std::string json_fault(const tovami::support::Err& error) {
  // Text nested too deep may be well-formed JSON, so it is told apart before the general answer
  // that it is not JSON.
  if (tovami::support::IsIn(error, *tovami::support::ErrJsonTooDeep())) {
    return "is not valid JSON the import reads: it nests more than " + std::to_string(tovami::support::kMaxJsonDepth) +
           " levels deep";
  }
  return "is not JSON: " + error->Message();
}

Json read_json_object(const std::string& path, file_role role) {
  const std::string text = read_text_lines(path, role);
  auto parsed = tovami::support::ParseJson(text, size_limit(role));
  if (!parsed) refuse(path + " " + json_fault(parsed.error()));
  if (!parsed->is_object()) refuse(path + " does not hold a JSON object");
  return std::move(*parsed);
}

const Json& member(const Json& object, const std::string& key) {
  // One shared null gives absent keys something to refer to. A value that is no object also
  // answers null, so lookups can be nested without checking each level. A reference to a found
  // value lasts only as long as `object` does.
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string python_repr(const Json& value) {
  // An absent key reaches here as the null from member, so a message about it says None.
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return std::string("'").append(value.get<std::string>()).append("'");
  return value.dump();
}

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Arrays and objects are left, false when empty. A string is judged by its length alone, so
  // "false" and "0" are true.
  return !value.empty();
}

int64_t config_int(const Json& object, const std::string& key, const std::string& where, int64_t low, int64_t high) {
  const Json& value = member(object, key);
  // An unsigned value is compared with `high` before it is converted, since 18446744073709551615
  // would become -1 as int64_t. `high` must not be negative, or its cast here would let such
  // values through.
  if (!value.is_number_integer() || value.is_boolean() ||
      (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high))) {
    // A whole number that is too large gets the message about the range; other values, among them
    // 1.0, true and an absent key, get the one about the type.
    if (value.is_number_integer() && !value.is_boolean()) {
      refuse(where + " gives " + key + " as " + value.dump() + ", outside " + std::to_string(low) + " to " +
             std::to_string(high));
    }
    refuse(where + " gives " + key + " as " + python_repr(value) + ", where a whole number is needed");
  }
  const int64_t n = value.get<int64_t>();
  if (n < low || n > high) {
    refuse(where + " gives " + key + " as " + std::to_string(n) + ", outside " + std::to_string(low) + " to " +
           std::to_string(high));
  }
  return n;
}

double config_float(const Json& object, const std::string& key, const std::string& where, std::optional<double> low,
                    std::optional<double> high, const Json& fallback) {
  // The fallback stands in for an absent key only: a key that is present with null is refused. A
  // fallback left at its default is null too, which makes the key required.
  const Json& value = object.is_object() && object.contains(key) ? object.at(key) : fallback;
  if (!value.is_number() || value.is_boolean()) {
    refuse(where + " gives " + key + " as " + python_repr(value) + ", where a number is needed");
  }
  const double n = value.get<double>();
  // Comparisons with NaN are false, so it would pass both bounds below.
  if (std::isnan(n)) refuse(where + " gives " + key + " as nan, where a number is needed");
  if ((low && n < *low) || (high && n > *high)) {
    refuse(where + " gives " + key + " as " + value.dump() + ", outside " + (low ? number_text(*low) : "None") +
           " to " + (high ? number_text(*high) : "None"));
  }
  return n;
}

std::optional<std::array<std::string, 3>> cache_folder_of(const std::string& folder) {
  // The first group is lazy, so the owner ends at the first "--" that allows a match:
  // models--a--b--c/snapshots/r gives a, b--c and r. The end anchor means that a folder below the
  // snapshot does not match.
  static const std::regex cache(R"(models--([^/]+?)--([^/]+)/snapshots/([^/]+)$)");
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec).lexically_normal();
  // Normalizing keeps a trailing slash, which would defeat the pattern's end anchor, so it is
  // taken off; the root "/" stays.
  std::string plain = absolute.string();
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  const std::string real = fs::weakly_canonical(absolute, ec).string();
  // The path as given comes first; the resolved one finds a cache folder that was reached through
  // a symbolic link.
  for (const std::string& path : {plain, real}) {
    std::smatch m;
    if (std::regex_search(path, m, cache)) return std::array<std::string, 3>{m[1].str(), m[2].str(), m[3].str()};
  }
  return std::nullopt;
}

std::string revision_of(const std::string& folder, const std::string& given) {
  if (!given.empty()) {
    bool blank = true;
    for (unsigned char c : given) blank = blank && std::isspace(c);
    // A blank name is refused and not treated as absent: only an empty one leads to the search
    // below.
    if (given.find('/') != std::string::npos || blank) {
      refuse("the revision '" + given + "' is not one name without a slash");
    }
    return given;
  }
  // The cache folder's name is tried before git, which costs several processes.
  if (const auto cache = cache_folder_of(folder)) return (*cache)[2];
  const std::string commit = clone_commit(folder);
  if (!commit.empty()) return commit;
  refuse(folder + " is neither in a Hugging Face cache folder nor a git clone; give its revision with --revision");
}

std::string clone_commit(const std::string& given) {
  std::error_code ec;
  const fs::path path = fs::absolute(given, ec).lexically_normal();
  const bool is_folder = fs::is_directory(path, ec);
  // For a file, git runs in the folder that holds it.
  const fs::path folder = is_folder ? path : path.parent_path();
  // git is started through env, whose -u option removes variables for the child alone and leaves
  // this process's environment as it is.
  const std::string env = tovami::platform::FindInPath("env");
  if (env.empty()) return "";
  // The caller's GIT_DIR or GIT_WORK_TREE would name another repository than the folder's own.
  std::vector<std::string> prefix;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // For an entry GIT_DIR=/x this adds "-u" and "GIT_DIR".
    if (text.rfind("GIT_", 0) == 0) prefix.insert(prefix.end(), {"-u", text.substr(0, text.find('='))});
  }
  prefix.insert(prefix.end(), {"git", "-C", folder.string()});
  // The output of one git command without the white space around it, or nothing when the command
  // gives no result, as when it fails or runs past 60 seconds.
  const auto git = [&](std::vector<std::string> args) -> std::optional<std::string> {
    std::vector<std::string> all = prefix;
    all.insert(all.end(), args.begin(), args.end());
    auto out = tovami::platform::CommandOutput(tovami::support::Context::Background(), env, all,
                                               std::chrono::seconds(60));
    if (!out) return std::nullopt;
    std::string text = *out;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t lead = 0;
    while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
    return text.substr(lead);
  };
  if (is_folder) {
    // A checkpoint folder inside some other repository is not that repository's revision.
    const auto top = git({"rev-parse", "--show-toplevel"});
    // Both sides are resolved, since git may print the real path of a folder that was given
    // through a link.
    if (!top || fs::weakly_canonical(*top, ec) != fs::weakly_canonical(path, ec)) return "";
  } else if (!git({"ls-files", "--error-unmatch", "--", path.filename().string()})) {
    return "";
  }
  const auto commit = git({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  // A full SHA-1 or SHA-256 object name. Any other output, or a repository without a commit, ends
  // in the empty string.
  static const std::regex hex("[0-9a-f]{40}|[0-9a-f]{64}");
  return commit && std::regex_match(*commit, hex) ? *commit : "";
}

// Each key goes through here, which keeps the count in the header equal to the keys written. The
// caller must append the value right after it, in the encoding of `type`.
void gguf_keys::name(const std::string& key, uint32_t type) {
  gguf_bytes::append_key(bytes_, key, type);
  ++count_;
}

void gguf_keys::u32(const std::string& key, uint64_t value) {
  // Checked before the key is written, so a refused value leaves no key without its value in the
  // bytes.
  if (value > std::numeric_limits<uint32_t>::max()) {
    refuse("the checkpoint gives " + key + " the value " + std::to_string(value) + ", more than a model file holds");
  }
  name(key, GGUF_TYPE_UINT32);
  append_le<uint32_t>(bytes_, static_cast<uint32_t>(value));
}

void gguf_keys::f32(const std::string& key, double value) {
  // Only finite values are held to the float's range; an infinity or NaN is stored as it is.
  // Within the range the value is rounded to the nearest float.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    refuse("the checkpoint gives " + key + " the value " + number_text(value) + ", more than a model file holds");
  }
  name(key, GGUF_TYPE_FLOAT32);
  append_le<float>(bytes_, static_cast<float>(value));
}

void gguf_keys::f64(const std::string& key, double value) {
  name(key, GGUF_TYPE_FLOAT64);
  append_le<double>(bytes_, value);
}

void gguf_keys::boolean(const std::string& key, bool value) {
  name(key, GGUF_TYPE_BOOL);
  append_le<uint8_t>(bytes_, value ? 1 : 0);
}

void gguf_keys::string(const std::string& key, const std::string& value) {
  name(key, GGUF_TYPE_STRING);
  gguf_bytes::append_string(bytes_, value);
}

void gguf_keys::strings(const std::string& key, const std::vector<std::string>& values) {
  name(key, GGUF_TYPE_ARRAY);
  // A GGUF array is the type of its elements, their number in 64 bits and then the elements, with
  // no type before each.
  append_le<uint32_t>(bytes_, GGUF_TYPE_STRING);
  append_le<uint64_t>(bytes_, values.size());
  for (const std::string& v : values) gguf_bytes::append_string(bytes_, v);
}

void gguf_keys::i32s(const std::string& key, const std::vector<int64_t>& values) {
  name(key, GGUF_TYPE_ARRAY);
  append_le<uint32_t>(bytes_, GGUF_TYPE_INT32);
  append_le<uint64_t>(bytes_, values.size());
  for (int64_t v : values) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      refuse("the checkpoint gives " + key + " the value " + std::to_string(v) + ", more than a model file holds");
    }
    append_le<int32_t>(bytes_, static_cast<int32_t>(v));
  }
}

uint64_t element_count(const std::vector<int64_t>& shape) {
  // An empty shape, a scalar, gives 1; any axis of 0 gives 0.
  uint64_t n = 1;
  for (int64_t d : shape) n *= static_cast<uint64_t>(d);
  return n;
}

std::vector<uint8_t> f32_header(const import_plan& plan) {
  std::vector<uint8_t> out;
  gguf_bytes::append_head(out, 3, plan.tensors.size(), plan.keys.count());
  gguf_bytes::append_raw(out, plan.keys.bytes().data(), plan.keys.bytes().size());
  uint64_t offset = 0;
  for (const planned_tensor& t : plan.tensors) {
    // GGUF lists the fastest-varying axis first, so a shape of {3, 5} is written as 5, 3.
    const std::vector<int64_t> widths(t.shape.rbegin(), t.shape.rend());
    gguf_bytes::append_tensor(out, t.name, widths, GGML_TYPE_F32, offset);
    // Offsets count from the start of the tensor data, and each tensor begins at a multiple of 32:
    // the 60 bytes of a 3 by 5 tensor put the next one at 64. The data must therefore follow in
    // the plan's order with the same padding.
    offset += gguf_bytes::padded(4 * element_count(t.shape), kAlignment);
  }
  // The tensor data starts at an aligned place too, right after this header.
  gguf_bytes::pad(out, kAlignment);
  return out;
}

const stored_tensor& checkpoint_tensors::take(const std::string& name, const std::vector<int64_t>& shape) {
  const stored_tensor& t = take_any(name);
  // Shapes must agree axis by axis; the same number of elements in another arrangement is refused.
  if (t.shape != shape) {
    refuse("the tensor " + name + " of " + t.path() + " has the shape " + shape_text(t.shape) +
           ", where the config gives " + shape_text(shape));
  }
  if (!is_float_type(t.dtype)) {
    refuse(t.path() + " stores the tensor " + name + " as " + t.dtype + ", where the import reads BF16, F16, F32, F64");
  }
  return t;
}

const stored_tensor& checkpoint_tensors::take_any(const std::string& name) {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) refuse(where_ + " has no tensor " + name);
  // Marks the tensor as used, so check_all_taken passes over it. The reference returned points
  // into the map and lasts as long as this object.
  taken_.insert(name);
  return it->second;
}

void checkpoint_tensors::check_all_taken(const std::vector<std::string>& ignored_prefixes) const {
  check_all_taken([&](const std::string& name) {
    for (const std::string& p : ignored_prefixes) {
      // A prefix matches only at the start of the name, and an empty prefix would match every
      // tensor.
      if (name.rfind(p, 0) == 0) return true;
    }
    return false;
  });
}

void checkpoint_tensors::check_all_taken(const std::function<bool(const std::string&)>& ignored) const {
  std::vector<std::string> extra;
  for (const auto& [name, t] : tensors_) {
    if (!taken_.count(name) && !ignored(name)) extra.push_back(name);
  }
  if (extra.empty()) return;
  std::string list;
  // Names come in the map's sorted order and three at most are listed: five leftovers read "a, b,
  // c and 2 more".
  for (size_t i = 0; i < extra.size() && i < 3; ++i) list += (i ? ", " : "") + extra[i];
  if (extra.size() > 3) list += " and " + std::to_string(extra.size() - 3) + " more";
  // The file of the first, as the converters name it.
  refuse(tensors_.at(extra[0]).path() + " holds tensors this family's layout has no place for: " + list);
}

planned_tensor copied(std::string name, const stored_tensor& source, std::vector<int64_t> shape) {
  planned_tensor t;
  t.name = std::move(name);
  t.shape = std::move(shape);
  t.source_bytes = source.end - source.begin;
  // Both functions hold their own copy of the stored_tensor, so the plan does not refer back into
  // checkpoint_tensors.
  t.fill = [from = source](std::span<float> out) { from.read_f32(out); };
  t.fill_part = [from = source](uint64_t first, std::span<float> out) { from.read_f32_at(first, out); };
  return t;
}

void add_weights_and_biases(stored_table& table, const stored_table& layers) {
  for (const stored_as& layer : layers) {
    table.push_back({layer.source + ".weight", layer.name + ".weight", layer.shape});
    // A layer of shape {8, 3, 3} gets a bias of {8}. The shape must have at least one axis for
    // front to read.
    table.push_back({layer.source + ".bias", layer.name + ".bias", {layer.shape.front()}});
  }
}

stored_table transformer_layer(int64_t hidden, int64_t q_width, int64_t kv_width, int64_t inter,
                               const stored_table& after_attention, const stored_table& after_mlp) {
  // Projection shapes are {output, input}, so the output projection turns the query's around. The
  // checkpoint's post_attention_layernorm is applied before the MLP, hence its layout name
  // ffn_norm.
  stored_table layer = {
      {"input_layernorm.weight", "attn_norm", {hidden}},
      {"post_attention_layernorm.weight", "ffn_norm", {hidden}},
      {"self_attn.q_proj.weight", "attn_q", {q_width, hidden}},
      {"self_attn.k_proj.weight", "attn_k", {kv_width, hidden}},
      {"self_attn.v_proj.weight", "attn_v", {kv_width, hidden}},
      {"self_attn.o_proj.weight", "attn_o", {hidden, q_width}},
  };
  layer.insert(layer.end(), after_attention.begin(), after_attention.end());
  layer.push_back({"mlp.gate_proj.weight", "ffn_gate", {inter, hidden}});
  layer.push_back({"mlp.up_proj.weight", "ffn_up", {inter, hidden}});
  layer.push_back({"mlp.down_proj.weight", "ffn_down", {hidden, inter}});
  layer.insert(layer.end(), after_mlp.begin(), after_mlp.end());
  return layer;
}

stored_table qwen3_decoder_layer(int64_t hidden, int64_t heads, int64_t kv_heads, int64_t head_dim, int64_t inter) {
  // The attention width is heads * head_dim and need not equal `hidden`: 16 heads of 128 give 2048
  // beside a hidden size of 1024. The two norms work within one head, so they are head_dim long.
  return transformer_layer(hidden, heads * head_dim, kv_heads * head_dim, inter,
                           {{"self_attn.q_norm.weight", "attn_q_norm", {head_dim}},
                            {"self_attn.k_norm.weight", "attn_k_norm", {head_dim}}});
}

void as_stored(checkpoint_tensors& tensors, const stored_table& table, const std::string& source_prefix,
               const std::string& layout_prefix, std::vector<planned_tensor>& out) {
  for (const stored_as& row : table) {
    // take refuses a missing tensor, a wrong shape or a type that is no float before the row
    // reaches `out`, so the shape planned is the shape stored.
    out.push_back(copied(layout_prefix + row.name, tensors.take(source_prefix + row.source, row.shape), row.shape));
  }
}

planned_tensor computed(std::string name, std::vector<int64_t> shape, std::vector<float> values) {
  planned_tensor t;
  t.name = std::move(name);
  t.shape = std::move(shape);
  // Shared by both functions and by every copy of the planned tensor, so the values are held once.
  // source_bytes stays 0, since nothing is read from the checkpoint.
  auto held = std::make_shared<std::vector<float>>(std::move(values));
  t.fill = [held](std::span<float> out) { std::copy(held->begin(), held->end(), out.begin()); };
  t.fill_part = [held](uint64_t first, std::span<float> out) {
    // `first` plus the span's length must not go past the values held; nothing here checks it.
    std::copy_n(held->begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
  };
  return t;
}

}  // namespace speech::import

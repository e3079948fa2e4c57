/*
 * Reads a subcommand's arguments, runs it and turns what goes wrong into messages and an exit
 * status. dispatch answers --help first, then has parse_command sort the arguments into flags,
 * request options, task options and positionals, and passes the result to the subcommand's run
 * function. The subcommand's own table drives both the parsing and the help text, so the two agree
 * on names and values. Model names go through one process-wide set of hooks, with a plain .gguf
 * suffix rule where no hook is installed.
 */
#include "speech/worker/flags.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "speech/core/engine.h"
#include "speech/core/speech.h"
#include "speech/worker/handles.h"

namespace speech::worker {
namespace {

// The place in this table is the task number that parse_command stores and task_command_name
// takes, so the order matters; both use a bound of 3.
const char* const kTasks[] = {"tts", "asr", "vad"};

std::string strip_dashes(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '-') ++i;
  return std::string(s.substr(i));
}

// Ignores case, so "a.GGUF" passes. The length check comes first because substr would throw on a
// start past the end.
bool ends_with_gguf(const std::string& text) {
  if (text.size() < 5) return false;
  std::string tail = text.substr(text.size() - 5);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".gguf";
}

// A dotted name is compared only with the task forms, such as "--asr.language", and a plain one
// only with plain flags. Gives an empty string when closest_match finds no clear winner, so it can
// be appended to the error as it is.
std::string flag_suggestion(const Subcommand& sub, const std::string& name) {
  std::vector<std::string> candidates;
  if (sub.task_options && name.find('.') != std::string::npos) {
    for (const char* task : kTasks) {
      for (int32_t id : all_option_ids()) candidates.push_back("--" + std::string(task) + "." + option_flag(id).substr(2));
    }
  } else {
    candidates.push_back("--help");
    for (const OptionSpec& spec : sub.options) candidates.push_back(spec.name);
    if (sub.request_options) {
      for (int32_t id : all_option_ids()) candidates.push_back(option_flag(id));
    }
  }
  const std::string match = closest_match(name, candidates);
  return match.empty() ? "" : "; did you mean " + match + "?";
}

bool model_kind_fits(ModelKind kind, const FamilyRow& row) {
  switch (kind) {
    case ModelKind::any: return true;
    case ModelKind::synthesis: return row.task == task_synthesis;
    case ModelKind::recognition: return row.task == task_recognition;
    case ModelKind::detection: return row.task == task_detection;
    // Asks what the family can do, not what its task is, so this kind can span several tasks.
    case ModelKind::voice_files: return row.takes_voice_files();
  }
  return false;
}

}  // namespace

bool ParsedCommand::has(const std::string& flag) const {
  return std::any_of(flags.begin(), flags.end(), [&](const auto& p) { return p.first == flag; });
}

// Gives the first value. A flag that takes no value is stored with an empty one, so a flag that
// was given never reads as absent; repeatable flags are read with values, in the order given.
std::optional<std::string> ParsedCommand::value(const std::string& flag) const {
  for (const auto& [f, v] : flags) {
    if (f == flag) return v;
  }
  return std::nullopt;
}

std::vector<std::string> ParsedCommand::values(const std::string& flag) const {
  std::vector<std::string> out;
  for (const auto& [f, v] : flags) {
    if (f == flag) out.push_back(v);
  }
  return out;
}

// Parsed as 64 bits and then checked against the 32-bit range, so 2147483648 is refused instead of
// wrapping to a negative number. An absent flag is no error.
std::optional<int32_t> ParsedCommand::integer(const std::string& flag) const {
  const auto text = value(flag);
  if (!text) return std::nullopt;
  const auto v = parse_int64(*text);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) throw UsageError(flag + " takes a whole number, not \"" + *text + "\"");
  return static_cast<int32_t>(*v);
}

ModelSettings ParsedCommand::model_settings(bool warms_up, const std::optional<std::string>& default_device) const {
  ModelSettings s;
  s.device = value("--device");
  if (!s.device) s.device = default_device;
  s.threads = integer("--threads");
  s.warm_up = warms_up && !has("--no-warmup");
  for (const std::string& v : values("--add-voice")) {
    // Split at the first "=", so "ann=a=b.wav" names the voice "ann" and the file "a=b.wav". An
    // empty name or file is refused; v.back() is reached only once an "=" was found, so v is not
    // empty there.
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || v.back() == '=') {
      throw UsageError("--add-voice takes NAME=FILE, a voice's name and its voice file or WAVE file, not \"" + v + "\"");
    }
    s.voices.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  return s;
}

// Throws UsageError at the first argument that does not fit. The result keeps a pointer to sub,
// which therefore has to outlive it.
ParsedCommand parse_command(const Subcommand& sub, const std::vector<std::string>& args) {
  ParsedCommand cmd;
  cmd.subcommand = &sub;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are positionals too, and so is everything after "--".
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      cmd.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Only long flags are split at "="; a short one such as "-v=1" stays whole and is looked up
    // under that name.
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : sub.options) {
      if (s.name == name) spec = &s;
    }
    std::optional<int32_t> option;
    std::optional<int32_t> task;
    // The subcommand's own flags win over request options of the same name, and those over the
    // task forms.
    if (spec == nullptr && sub.request_options) option = option_id_by_flag(name);
    if (spec == nullptr && !option && sub.task_options && name.find('.') != std::string::npos) {
      const size_t dot = name.find('.');
      for (int t = 0; t < 3 && !option; ++t) {
        // For "--asr.language" the part before the dot matches task 1 and "--language" is looked
        // up as the option. The task is set only when that lookup succeeds, so an unknown option
        // after a known task still ends in the error below.
        if (name.substr(0, dot) == "--" + std::string(kTasks[t])) {
          option = option_id_by_flag("--" + name.substr(dot + 1));
          if (option) task = t;
        }
      }
    }
    if (spec == nullptr && !option) {
      throw UsageError("speech " + sub.name + " has no flag " + name + flag_suggestion(sub, name));
    }
    // Steps i past the argument it takes, so the loop does not read the value again as a flag. The
    // value may itself begin with a dash: "--threads -1" gives "-1".
    auto next_value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i];
    };
    if (spec != nullptr) {
      std::string value;
      if (!spec->metavar.empty()) {
        value = next_value();
      } else if (inline_value) {
        throw UsageError(name + " takes no value; give it alone");
      }
      if (!spec->repeatable && cmd.has(name)) throw UsageError(name + " is given twice; give it once");
      cmd.flags.emplace_back(name, value);
      continue;
    }
    // A boolean option never takes the next argument, which would swallow a positional: alone it
    // means true, and false has to be written as "=false".
    const std::string text = option_type(*option) == SPEECH_OPTION_BOOL ? inline_value.value_or("true") : next_value();
    OptionSetting typed;
    try {
      typed = option_from_text(*option, text);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    if (task) {
      // Twice means the same option for the same task, so --asr.language can stand beside
      // --tts.language and a plain --language.
      for (const TaskOptionSetting& t : cmd.task_options) {
        if (t.task == *task && t.value.id == *option) throw UsageError(name + " is given twice; give it once");
      }
      cmd.task_options.push_back({*task, typed});
    } else {
      for (const OptionSetting& v : cmd.options) {
        if (v.id == *option) throw UsageError(name + " is given twice; give it once");
      }
      cmd.options.push_back(typed);
    }
  }
  // A first argument that names no model is reported ahead of a missing one, even when there are
  // enough arguments. If that argument exists on disk, not_a_model explains what it is instead.
  if (cmd.positionals.size() < sub.least_positionals ||
      (sub.model_first && (cmd.positionals.empty() || !names_model(cmd.positionals[0])))) {
    if (sub.model_first && (cmd.positionals.empty() || !names_model(cmd.positionals[0]))) {
      if (!cmd.positionals.empty()) {
        if (const auto what = not_a_model(cmd.positionals[0])) throw UsageError(*what);
      }
      throw UsageError(missing_model_error(sub.usage, sub.model_kind));
    }
    throw UsageError("an argument is missing: speech " + sub.usage);
  }
  if (cmd.positionals.size() > sub.most_positionals) {
    throw UsageError("there are more arguments than speech " + sub.usage + " takes; quote an argument that holds spaces");
  }
  return cmd;
}

std::string options_help(const Subcommand& sub, Stream stream) {
  std::string out = paint(7, "usage:", stream) + " speech " + sub.usage + "\n\n" + sub.help + "\n";
  if (sub.model_first) {
    out += "MODEL is a model file (.gguf), or the NAME[:TYPE] of one in `speech models`, fetched the first time it is used.\n";
  }
  if (!sub.options.empty()) {
    out += "\n";
    for (const OptionSpec& spec : sub.options) {
      std::string head = spec.name + (spec.metavar.empty() ? "" : " " + spec.metavar);
      // The width is taken from the unpainted text, so whatever paint adds does not shift the
      // column. A head of 20 characters gets 8 spaces; one of 28 or more gets two.
      const std::string pad = head.size() < 28 ? std::string(28 - head.size(), ' ') : "  ";
      out += "  " + paint(2, head, stream) + pad + spec.help + (spec.repeatable ? "; repeatable" : "") + "\n";
    }
  }
  if (sub.request_options) {
    out += "\n";
    out += paint(7, "Request options", stream) +
           ", each the C API's option of the same name; the model refuses one it does not take,\nand `speech info "
           "MODEL` lists those it takes with their defaults and ranges:\n";
    const auto line = [&](int32_t id, const char* indent) {
      const std::string tail = option_type(id) == SPEECH_OPTION_BOOL ? std::string("[=false]") : std::string(" ") + option_metavar(id);
      out += indent + paint(2, option_flag(id) + tail, stream) + "\n";
    };
    // The families this subcommand can run, each with the options its models may take; what all
    // of them take comes first.
    // Recognition also takes the options of its --vad detection model, listed after its own.
    std::vector<std::pair<std::string, std::vector<int32_t>>> families, detectors;
    for (const FamilyRow& row : family_table()) {
      const bool fits = model_kind_fits(sub.model_kind, row);
      const bool detector = sub.model_kind == ModelKind::recognition && row.task == task_detection;
      if ((!fits && !detector) || row.option_names.empty()) continue;
      std::vector<int32_t> ids;
      for (const std::string& name : row.option_names) {
        // Names that option_by_name does not know are left out of the list.
        if (auto id = option_by_name(name)) ids.push_back(*id);
      }
      // Sorted because set_intersection and set_difference below work only on sorted ranges.
      std::sort(ids.begin(), ids.end());
      (fits ? families : detectors).emplace_back(row.layout.architecture, std::move(ids));
    }
    // With no family to go by, every option is listed.
    if (families.empty()) {
      for (int32_t id : all_option_ids()) line(id, "  ");
    } else {
      // Starts from the first family and keeps what each further one also takes. With ids {1, 2,
      // 3} and {2, 3, 5}, the shared list is {2, 3}, and the families show {1} and {5} as their
      // own.
      std::vector<int32_t> shared = families.front().second;
      for (const auto& [name, ids] : families) {
        std::vector<int32_t> both;
        std::set_intersection(shared.begin(), shared.end(), ids.begin(), ids.end(), std::back_inserter(both));
        shared = std::move(both);
      }
      if (families.size() > 1 && !shared.empty()) {
        out += "  every model:\n";
        for (int32_t id : shared) line(id, "    ");
      }
      for (const auto& [name, ids] : families) {
        std::vector<int32_t> own;
        // A single family shares everything with itself, so the difference would be empty; its
        // whole list is shown instead.
        if (families.size() > 1) {
          std::set_difference(ids.begin(), ids.end(), shared.begin(), shared.end(), std::back_inserter(own));
        } else {
          own = ids;
        }
        if (own.empty()) continue;
        out += "  " + name + ":\n";
        for (int32_t id : own) line(id, "    ");
      }
      for (const auto& [name, ids] : detectors) {
        out += "  " + name + ", the --vad model:\n";
        for (int32_t id : ids) line(id, "    ");
      }
    }
  }
  if (sub.task_options) {
    out += "Each also after tts., asr. or vad. (--asr.language), for the synthesis, recognition or detection model alone.\n";
  }
  return out;
}

std::string task_command_name(int task) { return task >= 0 && task < 3 ? kTasks[task] : ""; }

// Counts the insertions, deletions, replacements and swaps of neighbouring characters that turn
// one text into the other. d[i][j] holds the count for the first i characters of a and the first j
// of b, so the first row and column are plain lengths.
size_t osa_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap counts as one step: "ab" and "ba" are 1 apart here, where two replacements would
      // make 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Gives the one candidate near enough to the word, or an empty string. Words of up to 4 characters
// may be 1 step off and longer ones 2, leading dashes not counted: "--thread" finds "--threads" at
// distance 1.
std::string closest_match(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string w = strip_dashes(word);
  const size_t allowed = w.size() <= 4 ? 1 : 2;
  size_t best = allowed + 1;
  const std::string* best_candidate = nullptr;
  bool tie = false;
  for (const std::string& c : candidates) {
    const size_t d = osa_distance(strip_dashes(c), w);
    if (d < best) {
      best = d;
      best_candidate = &c;
      // A closer candidate clears a tie among farther ones. The same text listed twice is no tie,
      // but two different ones at the best distance give no suggestion.
      tie = false;
    } else if (d == best && best_candidate != nullptr && c != *best_candidate) {
      tie = true;
    }
  }
  if (best_candidate == nullptr || best > allowed || tie) return "";
  return *best_candidate;
}

// The fields are the name, the value's placeholder, whether it may repeat, and the help. An empty
// placeholder, as in --no-warmup, makes parse_command refuse a value.
OptionSpec device_option(std::string help) { return {"--device", "NAME", false, std::move(help)}; }
OptionSpec threads_option() {
  return {"--threads", "N", false,
          "the CPU's threads, 1 or more, at most (fewer while other programs keep the processors busy); the "
          "machine's performance cores unless given"};
}
OptionSpec no_warmup_option() {
  return {"--no-warmup", "", false, "skip the short request that compiles a GPU's kernels before the first one"};
}
OptionSpec verbose_option(std::string help) { return {"-v", "", false, std::move(help)}; }
OptionSpec add_voice_option() {
  return {"--add-voice", "NAME=FILE", true, "add a voice from a voice file or a WAVE file before the first request"};
}

// Gives a line such as "speech: invalid_argument (audio): ..." with only the part up to the colon
// painted; the parentheses go when no option is concerned.
std::string failure_text(const Failure& failure) {
  std::string prefix = "speech: " + failure.code();
  if (!failure.option().empty()) prefix += " (" + failure.option() + ")";
  return paint(5, prefix + ":", Stream::error) + " " + failure.what() + "\n";
}

// Gives the exit status: 0 for help, 2 for a wrong command line, 130 for a cancelled run, 1 for
// other failures, else what run returned.
int dispatch(const Subcommand& sub, const std::vector<std::string>& args, std::ostream& out) {
  // Looked for before any parsing, so help is shown even when the rest of the line is wrong. After
  // "--" the word is an ordinary argument.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      out << options_help(sub, sub.output_stream);
      out.flush();
      return 0;
    }
  }
  int status = 0;
  auto fatal = [&](const Failure& f) {
    if (sub.on_fatal) sub.on_fatal(f, out);
  };
  // The handler for std::exception has to stay last, since UsageError and Failure both derive from
  // it. Each handler prints to stderr and also tells on_fatal, if one is set.
  try {
    const ParsedCommand cmd = parse_command(sub, args);
    status = sub.run(cmd, out);
  } catch (const UsageError& e) {
    const std::string hint = "Run speech " + sub.name + " --help for its usage and options.";
    std::fprintf(stderr, "%s %s\n%s\n", paint(5, "speech:", Stream::error).c_str(), e.what(),
                 paint(6, hint, Stream::error).c_str());
    std::fflush(stderr);
    fatal(Failure("invalid_argument", "", e.what()));
    status = 2;
  } catch (const Failure& f) {
    std::fputs(failure_text(f).c_str(), stderr);
    std::fflush(stderr);
    fatal(f);
    // Stopped by Ctrl-C or SIGTERM: the shell's status for an interrupt.
    status = f.code() == "cancelled" ? 130 : 1;
  } catch (const std::exception& e) {
    const Failure f("internal", "", e.what());
    std::fputs(failure_text(f).c_str(), stderr);
    std::fflush(stderr);
    fatal(f);
    status = 1;
  }
  out.flush();
  return status;
}

// The caller owns the model returned. Device and threads are passed on only when given, which
// leaves the engine's own choice in place otherwise.
speech_model* open_model(const std::string& path, const ModelSettings& settings) {
  speech_model_params* raw = nullptr;
  check_status(speech_model_params_create(&raw));
  const std::unique_ptr<speech_model_params, void (*)(speech_model_params*)> params(raw, speech_model_params_free);
  if (settings.device) check_status(speech_model_params_set_device(raw, settings.device->c_str()));
  if (settings.threads) check_status(speech_model_params_set_threads(raw, *settings.threads));
  check_status(speech_model_params_set_warmup(raw, settings.warm_up ? 1 : 0));
  speech_model* loaded = nullptr;
  check_status(speech_model_load(path.c_str(), raw, &loaded));
  // Owned from here on, so a voice that cannot be added does not leak the loaded model when
  // check_status throws.
  ModelPtr model(loaded);
  for (const auto& [name, file] : settings.voices) check_status(speech_voice_add(loaded, name.c_str(), file.c_str()));
  return model.release();
}

namespace {
// Made on first use, so it exists however early install_model_resolution is called. Until then its
// hooks are empty and the functions below use their own rules.
ModelResolution& model_resolution() {
  static ModelResolution resolution;
  return resolution;
}
}  // namespace

void install_model_resolution(ModelResolution resolution) { model_resolution() = std::move(resolution); }

std::string resolve_model(const std::string& model) {
  if (model_resolution().resolve) return model_resolution().resolve(model);
  // Judged by the suffix alone; whether the file exists shows only when it is loaded.
  if (ends_with_gguf(model)) return model;
  throw Failure("invalid_argument", "",
                "the catalogue names no model " + model + "; give the path of a model file (.gguf)");
}

// Says what an existing path is when it is no model, or gives nothing when there is no such path.
// It makes no exception for .gguf files, so it is to be asked only after names_model has refused
// the text, as parse_command does.
std::optional<std::string> not_a_model(const std::string& path) {
  namespace fs = std::filesystem;
  // With an error code, a path that cannot be examined gives no answer instead of an exception.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  if (fs::is_directory(status)) {
    return path + " is a folder, not a model file; give the path of a model file (.gguf) in it";
  }
  std::string extension = fs::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".onnx") {
    return path + " is an ONNX file, and Vosquet runs GGUF model files (.gguf). Silero VAD's ONNX file becomes one "
                  "with the converter in the sources: python3 reference/silero-vad/convert.py " + path +
           " silero-vad.gguf --revision <the release you downloaded>";
  }
  if (extension == ".wav") {
    return path + " is a WAVE file, not a model; give the model file (.gguf) first and the audio after it";
  }
  return path + " is not a model file (.gguf); give the path of a GGUF model file";
}

// parse_command decides with this whether the first argument is a model, so an installed hook can
// let in names that have no suffix.
bool names_model(const std::string& text) {
  if (model_resolution().names) return model_resolution().names(text);
  return ends_with_gguf(text);
}

std::string missing_model_error(const std::string& usage, ModelKind kind) {
  if (model_resolution().missing) return model_resolution().missing(usage, kind);
  return "the model is missing: speech " + usage +
         "\nMODEL is a model file (.gguf), or the NAME[:TYPE] of one in `speech models`.\nThe catalogue names no such "
         "model yet; give the path of a model file.";
}

}  // namespace speech::worker

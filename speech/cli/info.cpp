// `speech info`: what a model file says of its model, without loading it.
#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>

#include "speech/cli/commands.h"
#include "speech/core/json_text.h"
#include "speech/core/speech.h"
#include "speech/worker/handles.h"
#include "speech/worker/json.h"
#include "speech/worker/options.h"
#include "speech/worker/terminal.h"

namespace speech::cli {
namespace {

using worker::check_status;
using worker::Stream;

// Keeps at least one space after the text, so a long key never touches its value: with width 15,
// 12 letters get 3 spaces, while 15 letters get 1 and push the value one column right. Colour
// codes must be put round the result, since they would count as letters here.
std::string padded(std::string text, size_t width) {
  if (text.size() + 1 > width) return text + " ";
  text.append(width - text.size(), ' ');
  return text;
}

// Metadata comes from downloaded files: its control characters are shown, never obeyed.
std::string visible(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char code[12];
    // These controls are one byte each: an escape byte comes out as the four characters \x1b, and
    // a line break as \x0a, which also keeps a value on its own line.
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += code;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only the value is escaped: the key's colour codes must reach the terminal as they are, and the
// line break is added afterwards so that it still ends the line.
void info_line(std::string& out, const std::string& key, const std::string& value) {
  out += worker::paint(6, padded(key, 15), Stream::output) + visible(value) + "\n";
}

// Building a std::string from a null pointer is undefined, so a string that may be null goes
// through here first.
std::string or_empty(const char* text) { return text != nullptr ? text : ""; }

// Units are decimal, and the switch is at 10 MB, the smallest step that two decimals of a GB can
// show: 9,400,000 bytes give 9.4 MB and 440,000,000 give 0.44 GB.
std::string size_text(uint64_t bytes) {
  char buffer[64];
  if (bytes < 10000000) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GB", static_cast<double>(bytes) / 1e9);
  }
  return buffer;
}

std::string join_items(size_t count, const std::function<std::string(size_t)>& item) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i > 0 ? ", " : "") + item(i);
  return out;
}

// The range comes as doubles for int and float options alike. The cast is undefined for an
// infinite value, so the caller tests isfinite first.
std::string bound_text(double value, bool integer) {
  return integer ? std::to_string(static_cast<int64_t>(value)) : worker::json_number(value);
}

}  // namespace

// The parts have a fixed order: an int option from 1 to 10 with default 4 that steers reads "int,
// default 4, from 1 to 10; steers". Nothing is escaped here; describe_model does that to the whole
// text.
std::string describe_option(const speech_model_info* info, int32_t id) {
  const int32_t type = speech_option_type(id);
  const char* const types[] = {"string", "int", "float", "bool"};
  // Indexed by the option type's number, so the order must match the SPEECH_OPTION constants; a
  // number outside 0 to 3 is shown as a string.
  std::string out = type >= 0 && type < 4 ? types[type] : "string";
  if (speech_model_info_option_required(info, id) > 0) out += ", required";
  if (speech_model_info_option_has_default(info, id) > 0) {
    out += ", default ";
    if (type == SPEECH_OPTION_INT) {
      int64_t v = 0;
      check_status(speech_model_info_option_default_int(info, id, &v));
      out += std::to_string(v);
    } else if (type == SPEECH_OPTION_FLOAT) {
      double v = 0;
      check_status(speech_model_info_option_default_float(info, id, &v));
      out += worker::json_number(v);
    } else if (type == SPEECH_OPTION_BOOL) {
      int32_t v = 0;
      check_status(speech_model_info_option_default_bool(info, id, &v));
      out += v != 0 ? "true" : "false";
    } else {
      const char* v = nullptr;
      check_status(speech_model_info_option_default_string(info, id, &v));
      out += v == nullptr || *v == '\0' ? "\"\"" : v;
    }
  }
  if (type == SPEECH_OPTION_INT || type == SPEECH_OPTION_FLOAT) {
    double minimum = 0, maximum = 0;
    int32_t exclusive = 0;
    check_status(speech_model_info_option_range(info, id, &minimum, &maximum, &exclusive));
    std::string range;
    const bool integer = type == SPEECH_OPTION_INT;
    // An infinite bound means there is none, and its half is left out. exclusive changes only the
    // word before the minimum: 0 and 1 give "above 0 to 1" with it and "from 0 to 1" without; with
    // no minimum the text is "to 1".
    if (std::isfinite(minimum)) range = (exclusive != 0 ? "above " : "from ") + bound_text(minimum, integer);
    if (std::isfinite(maximum)) range += (range.empty() ? "" : " ") + std::string("to ") + bound_text(maximum, integer);
    if (!range.empty()) out += ", " + range;
  }
  const size_t choices = speech_model_info_option_choice_count(info, id);
  if (choices > 0) {
    out += ", one of " + join_items(choices, [&](size_t i) { return or_empty(speech_model_info_option_choice(info, id, i)); });
  }
  const std::string name = worker::option_name(id);
  if (name == "language") out += " (or auto, or a region or script of one)";
  if (name == "voice" && type == SPEECH_OPTION_STRING && choices == 0) out += ", none until a voice is added";
  out += speech_model_info_option_steers(info, id) > 0 ? "; steers" : "; checked, not used";
  return out;
}

// Shortens only JSON arrays of more than 8 elements: one of 9 shows its first 8 and then ",...] (9
// items)". Shorter arrays, other values and text that parse_json rejects as an invalid argument
// come back exactly as they were.
std::string short_meta_value(const std::string& text) {
  try {
    const worker::JsonValue value = worker::parse_json(text);
    if (value.kind == worker::JsonValue::array && value.elements.size() > 8) {
      std::string out = "[";
      for (size_t i = 0; i < 8; ++i) {
        if (i > 0) out += ",";
        out += worker::json_text(value.elements[i]);
      }
      return out + ",...] (" + std::to_string(value.elements.size()) + " items)";
    }
  } catch (const std::invalid_argument&) {
  }
  return text;
}

// Collects the whole description in one string and writes it at the end, so an exception on the
// way leaves nothing half printed. Text from the model must pass through visible, either inside
// info_line or by hand where a line has several coloured parts.
void describe_model(const speech_model_info* info, bool meta, std::ostream& out) {
  std::string text = worker::paint(7, visible(or_empty(speech_model_name(info))), Stream::output) + "\n";
  info_line(text, "organization", or_empty(speech_model_info_organization(info)));
  info_line(text, "basename", or_empty(speech_model_info_basename(info)));
  info_line(text, "size label", or_empty(speech_model_info_size_label(info)));
  const std::string finetune = or_empty(speech_model_info_finetune(info));
  if (!finetune.empty()) info_line(text, "finetune", finetune);
  const std::string version = or_empty(speech_model_info_version(info));
  if (!version.empty()) info_line(text, "version", version);
  info_line(text, "license", or_empty(speech_model_info_license(info)));
  const char* repository = nullptr;
  const char* revision = nullptr;
  check_status(speech_model_info_source(info, &repository, &revision));
  info_line(text, "source", or_empty(repository) + " at " + or_empty(revision));
  info_line(text, "weight type", or_empty(speech_model_info_weight_type(info)));
  info_line(text, "architecture",
            or_empty(speech_model_info_architecture(info)) + ", layout " + std::to_string(speech_model_info_layout(info)));
  const int32_t task = speech_model_task(info);
  std::string task_text = task_name(task) + " at " + std::to_string(speech_model_sample_rate(info)) + " Hz";
  if (task == SPEECH_TASK_SYNTHESIS) {
    task_text += speech_model_info_incremental(info) > 0 ? ", passing audio while it makes the rest"
                                                         : ", making the whole speech before its audio";
  }
  info_line(text, "task", task_text);
  const size_t languages = speech_model_info_language_count(info);
  info_line(text, "languages",
            languages == 0 ? "none"
                           : join_items(languages, [&](size_t i) { return or_empty(speech_model_info_language(info, i)); }));
  if (task == SPEECH_TASK_SYNTHESIS) {
    const size_t voices = speech_model_info_voice_count(info);
    if (voices == 0) info_line(text, "voices", "none of its own; add them with --add-voice");
    for (size_t i = 0; i < voices; ++i) {
      std::string details = or_empty(speech_model_info_voice_language(info, i));
      const std::string gender = or_empty(speech_model_info_voice_gender(info, i));
      // The separators depend on what came before: language en, gender female and description warm
      // give "en, female: warm"; without the language it is "female: warm", and a description
      // alone has no colon.
      if (!gender.empty()) details += (details.empty() ? "" : ", ") + gender;
      const std::string description = or_empty(speech_model_info_voice_description(info, i));
      if (!description.empty()) details += (details.empty() ? "" : ": ") + description;
      // Only the first voice carries the label; the rest get 15 spaces in its place, so the names
      // line up. A name is escaped before it is padded, since an escape is longer than the byte it
      // replaces.
      text += worker::paint(6, padded(i == 0 ? "voices" : "", 15), Stream::output) +
              worker::paint(2, padded(visible(or_empty(speech_model_info_voice_name(info, i))), 14), Stream::output) +
              visible(details) + "\n";
    }
    std::string files = "no";
    if (speech_model_info_takes_voice_files(info) > 0) {
      files = "yes, of the codec " + or_empty(speech_model_info_voice_codec(info)) +
              (speech_model_info_voice_recordings(info) > 0 ? "; a WAVE file is added as a voice too"
                                                             : "; made with speech voice");
    }
    info_line(text, "voice files", files);
    info_line(text, "text", "at most " + std::to_string(speech_model_info_max_text_tokens(info)) + " tokens");
  }
  const size_t options = speech_model_info_option_count(info);
  // The column is 16 wide, or the longest name plus 2 if that is more: a longest name of 20
  // letters gives 22. It takes a pass of its own because all rows share the width.
  size_t width = 16;
  for (size_t i = 0; i < options; ++i) {
    width = std::max(width, worker::option_name(speech_model_info_option(info, i)).size() + 2);
  }
  for (size_t i = 0; i < options; ++i) {
    const int32_t id = speech_model_info_option(info, i);
    text += worker::paint(6, padded(i == 0 ? "options" : "", 15), Stream::output) +
            worker::paint(2, padded(worker::option_name(id), width), Stream::output) + visible(describe_option(info, id)) +
            "\n";
  }
  info_line(text, "size",
            size_text(speech_model_info_file_bytes(info)) + " file, " + size_text(speech_model_info_weight_bytes(info)) +
                " of weights");
  if (meta) {
    text += "\n";
    for (size_t i = 0; i < speech_model_info_meta_count(info); ++i) {
      text += visible(or_empty(speech_model_info_meta_key(info, i))) + " = " +
              visible(short_meta_value(or_empty(speech_model_info_meta_value(info, i)))) + "\n";
    }
  }
  out << text;
}

Subcommand info_command() {
  Subcommand s;
  s.name = "info";
  s.usage = "info MODEL [--json] [--meta]";
  s.summary = "print a model file's information without loading it";
  s.help =
      "Prints what the model file says of its model, read from its metadata without its weights or a device: its "
      "name,\norganization, basename, size label, finetune and version, license, source and weight type, its "
      "architecture\n(the family that runs it) and layout, task and rate, languages, voices, each option with its "
      "type, default,\nrange or choices, the longest text and the sizes.";
  s.options = {{"--json", "", false, "print the model information as the JSON object that the worker's ready message carries"},
               {"--meta", "", false,
                "add every metadata entry of the GGUF file, whole as a \"meta\" object in JSON"}};
  s.model_first = true;
  // run_info reads positionals[0] without testing that it is there, so it depends on this lower
  // limit.
  s.least_positionals = 1;
  s.most_positionals = 1;
  s.run = run_info;
  return s;
}

int run_info(const ParsedCommand& command, std::ostream& out) {
  const std::string path = worker::resolve_model(command.positionals[0]);
  speech_model_info* raw = nullptr;
  check_status(speech_model_file_info(path.c_str(), &raw));
  const worker::InfoPtr info(raw);
  const bool meta = command.has("--meta");
  if (command.has("--json")) {
    std::string json = or_empty(speech_model_info_json(info.get()));
    if (meta) {
      // The text must end with the closing brace of an object that has members. The brace is
      // dropped, meta is added as the last member, and both objects are closed: {"a":1} with an
      // entry k of value 2 becomes {"a":1,"meta":{"k":2}}.
      json.pop_back();
      json += ",\"meta\":{";
      for (size_t i = 0; i < speech_model_info_meta_count(info.get()); ++i) {
        if (i > 0) json += ",";
        // Keys are plain text and get quoted; values go in as they are, so each must already be
        // JSON text. They stay whole here, unlike those describe_model shortens.
        json += worker::json_quote(or_empty(speech_model_info_meta_key(info.get(), i))) + ":" +
                or_empty(speech_model_info_meta_value(info.get(), i));
      }
      json += "}}";
    }
    out << json << "\n";
  } else {
    describe_model(info.get(), meta, out);
  }
  out.flush();
  return 0;
}

}  // namespace speech::cli

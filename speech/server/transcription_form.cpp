/*
 * Turns the parts of a multipart transcription request into a checked TranscriptionForm, or throws
 * an API error that names the offending field. read_transcription_form sorts the parts by name,
 * checks the plain fields, hands the chunking fields to read_chunking_strategy, and last looks at
 * the audio's header. The samples are not kept at that point: the WAVE's bytes move into the form,
 * and decode_form_audio turns them into mono samples when the caller is ready. One table ties the
 * chunking fields to the detection options, and openai_option_name is its way back for errors
 * raised later.
 */
#include "speech/server/transcription_form.h"

#include <map>
#include <stdexcept>

#include "speech/core/error.h"
#include "speech/core/wave.h"
#include "speech/server/speech_body.h"
#include "speech/worker/json.h"

namespace speech::server {

using worker::json_quote;

namespace {

// Pairs a form field with the detection option it sets. The option must be one that option_by_name
// knows, since its result is dereferenced unchecked.
struct ChunkRow {
  const char* field;
  const char* option;
};
// openai_option_name holds the same pairs in the other direction, so a row added or renamed here
// needs the same change there.
constexpr ChunkRow chunk_rows[] = {{"chunking_strategy[threshold]", "threshold"},
                                   {"chunking_strategy[prefix_padding_ms]", "speech_pad_ms"},
                                   {"chunking_strategy[silence_duration_ms]", "min_silence_duration_ms"}};

// The fields that may be given once. timestamp_granularities[] is left out because it may repeat;
// the reader handles it before consulting this list.
const std::vector<std::string>& known_fields() {
  static const std::vector<std::string> fields = {"file",
                                                  "model",
                                                  "language",
                                                  "prompt",
                                                  "response_format",
                                                  "decoding",
                                                  "chunking_strategy",
                                                  "chunking_strategy[type]",
                                                  "chunking_strategy[threshold]",
                                                  "chunking_strategy[prefix_padding_ms]",
                                                  "chunking_strategy[silence_duration_ms]"};
  return fields;
}

}  // namespace

// Gives the bare member name, without the chunking_strategy[...] around it. An empty result means
// the option has no counterpart in the form, and the caller then leaves its error's param alone.
std::string openai_option_name(const std::string& option) {
  if (option == "threshold") return "threshold";
  if (option == "speech_pad_ms") return "prefix_padding_ms";
  if (option == "min_silence_duration_ms") return "silence_duration_ms";
  return "";
}

// Three outcomes: nullopt when no chunking was asked for, empty settings for "auto", and the given
// members for "server_vad". The caller starts region detection for the last two, so empty settings
// must not be confused with nullopt.
std::optional<worker::OptionSettings> read_chunking_strategy(
    const std::function<const FormPart*(const std::string&)>& lookup) {
  const FormPart* value = lookup("chunking_strategy");
  const FormPart* type = lookup("chunking_strategy[type]");
  worker::OptionSettings members;
  std::string names;
  // Names are gathered for absent fields as well, so the advice in the errors below lists the
  // whole table. Values are parsed before the type is looked at, so a malformed number is refused
  // first, even when the type is missing too.
  for (const ChunkRow& row : chunk_rows) {
    if (!names.empty()) names += ", ";
    names += row.field;
    const FormPart* part = lookup(row.field);
    if (part == nullptr) continue;
    const int32_t id = *worker::option_by_name(row.option);
    try {
      members.push_back(worker::option_from_text(id, part->content));
    } catch (const std::invalid_argument&) {
      throw bad_request("invalid_type", row.field,
                        std::string(row.field) + " is " + json_quote(part->content) + "; it takes " +
                            (worker::option_type(id) == SPEECH_OPTION_INT ? "an integer" : "a number") + ".");
    }
  }
  const std::string advice =
      "give chunking_strategy \"auto\", or chunking_strategy[type] \"server_vad\" with any of " + names;
  if (value != nullptr) {
    // The plain value and the bracketed members exclude each other: "auto" together with a
    // threshold is refused rather than one of them being dropped.
    if (type != nullptr || !members.empty()) {
      throw bad_request("invalid_value", "chunking_strategy",
                        "chunking_strategy is given both as a value and as members; " + advice + ".");
    }
    if (value->content != "auto") {
      throw bad_request("unsupported_value", "chunking_strategy",
                        "The chunking_strategy " + json_quote(value->content) + " is not supported; " + advice + ".");
    }
    return worker::OptionSettings{};
  }
  if (type != nullptr) {
    if (type->content != "server_vad") {
      throw bad_request("unsupported_value", "chunking_strategy[type]",
                        "The chunking_strategy type " + json_quote(type->content) + " is not supported; " + advice +
                            ".");
    }
    return members;
  }
  // Reached only without a value and without a type, so a lone chunking_strategy[threshold] is an
  // error and not silently ignored.
  if (!members.empty()) {
    throw bad_request("missing_required_parameter", "chunking_strategy[type]",
                      "The members of chunking_strategy need its type; " + advice + ".");
  }
  return std::nullopt;
}

// The parts are taken by non-const reference because the file's bytes are moved out of them at the
// end. Checks run from cheap to costly, and the first one that fails decides the error the client
// sees.
TranscriptionForm read_transcription_form(bool is_multipart, std::vector<FormPart>& parts,
                                          const std::string& served_name, bool takes_timestamps) {
  if (!is_multipart) {
    throw openai::ApiError{400,
                           "The body is not multipart/form-data. Send the audio as the form's \"file\", as OpenAI's "
                           "create transcription takes it.",
                           "", ""};
  }
  std::string known;
  for (const auto& f : known_fields()) known += f + ", ";
  known += "and timestamp_granularities[]";
  // Points into parts, which must therefore not grow, shrink or be reordered while the map is in
  // use.
  std::map<std::string, FormPart*> fields;
  std::vector<std::string> granularities;
  for (FormPart& part : parts) {
    if (part.name == "timestamp_granularities[]") {
      granularities.push_back(part.content);
      continue;
    }
    bool is_known = false;
    for (const auto& f : known_fields()) is_known = is_known || f == part.name;
    if (!is_known) throw unknown_argument(part.name, known);
    // Covers the file as well: a second "file" part is refused instead of replacing the first.
    if (fields.count(part.name) > 0) {
      throw bad_request("invalid_value", part.name, "\"" + part.name + "\" is given twice; give it once.");
    }
    fields[part.name] = &part;
  }
  auto lookup = [&fields](const std::string& name) -> const FormPart* {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : it->second;
  };
  // The model may be left out; if given, it must equal the served name exactly.
  if (const FormPart* model = lookup("model"); model != nullptr && model->content != served_name) {
    throw model_not_served(model->content, served_name);
  }
  FormPart* file = fields.count("file") > 0 ? fields["file"] : nullptr;
  if (file == nullptr) throw bad_request("missing_required_parameter", "file", "The request has no \"file\"; it is required.");
  if (!file->is_file) throw bad_request("invalid_type", "file", "\"file\" is a field; send it as a file, with a filename.");
  TranscriptionForm form;
  if (const FormPart* f = lookup("response_format")) form.response_format = f->content;
  // Tests the form's default too, when the field is absent, so a changed default has to be one of
  // these three.
  if (form.response_format != "json" && form.response_format != "text" && form.response_format != "verbose_json") {
    throw bad_request("unsupported_value", "response_format",
                      "The response_format " + json_quote(form.response_format) +
                          " is not supported; Vosquet answers with \"json\", \"text\" or \"verbose_json\", since it "
                          "gives neither subtitles nor speakers.");
  }
  for (const auto& g : granularities) {
    if (g != "segment") {
      throw bad_request("unsupported_value", "timestamp_granularities[]",
                        "The timestamp granularity " + json_quote(g) + " is not supported; Vosquet gives \"segment\".");
    }
    // Inside the loop, so the format matters only if a granularity was given: plain "json" without
    // one passes.
    if (form.response_format != "verbose_json") {
      throw bad_request("invalid_value", "timestamp_granularities[]",
                        "timestamp_granularities[] needs \"response_format\": \"verbose_json\", which carries the "
                        "segments.");
    }
  }
  form.chunking = read_chunking_strategy(lookup);
  // These go on as text. The names must be known options, since the lookup is dereferenced
  // unchecked.
  for (const char* name : {"language", "prompt", "decoding"}) {
    if (const FormPart* f = lookup(name)) form.options.push_back({*worker::option_by_name(name), f->content});
  }
  // With verbose_json, a model that takes timestamps gives segments unasked. One that does not
  // gets the timestamps option only if the client sent "segment", so otherwise the answer is
  // verbose but has no segments.
  form.with_segments = form.response_format == "verbose_json" && (takes_timestamps || !granularities.empty());
  if (form.with_segments) form.options.push_back({*worker::option_by_name("timestamps"), true});
  const std::string& content = file->content;
  // A WAVE starts with "RIFF" in bytes 0 to 3 and has "WAVE" in bytes 8 to 11, so 12 bytes is the
  // least that holds both. The size field between them is not looked at here.
  if (content.size() >= 12 && content.compare(0, 4, "RIFF") == 0 && content.compare(8, 4, "WAVE") == 0) {
    try {
      // The rate and frame count are needed now: the refusal below is decided from them before any
      // samples are decoded, and the caller works out the duration from them.
      const WaveShape shape = check_wave(content, file->filename);
      form.sample_rate = shape.sample_rate;
      form.frames = shape.frames;
    } catch (const Error& e) {
      throw bad_request("invalid_value", "file", "The file cannot be read: " + std::string(e.what()) + ".");
    }
    if (const std::string refusal = audio_shape_refusal(form.sample_rate, form.frames); !refusal.empty()) {
      throw bad_request("invalid_value", "file",
                        "The file " + json_quote(file->filename) + " cannot be transcribed: " + refusal + ".");
    }
    // Decoded only when its job's turn comes: a waiting upload keeps half the memory its
    // samples would.
    form.wave_name = file->filename;
    // content refers to this same string, so it must not be read after the move.
    form.wave = std::move(file->content);
  } else {
    throw bad_request("unsupported_value", "file",
                      "The file " + json_quote(file->filename) +
                          " is not a WAV file. Vosquet reads WAV alone (16-, 24- or 32-bit PCM or 32-bit float); "
                          "convert the audio first, for example with ffmpeg -i in.mp3 out.wav.");
  }
  return form;
}

// Gives one value per frame whatever the channel count, which is what the recognition and
// detection requests are handed. A region job calls it in the handler, a whole-file job on its own
// thread.
std::vector<float> decode_form_audio(const std::string& wave, const std::string& name) {
  WaveAudio audio = parse_wave(wave, name);
  // One channel is already mono; a copy of a long upload would double its memory.
  return audio.channels == 1 ? std::move(audio.samples) : audio.mono();
}

}  // namespace speech::server

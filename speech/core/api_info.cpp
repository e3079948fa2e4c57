// Model information: what a file is and offers, as accessors and as one JSON text.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "speech/core/api_error.h"
#include "speech/core/api_records.h"
#include "speech/core/json_text.h"
#include "speech/core/model_keys.h"

using speech::ApiError;
using speech::guarded;
using speech::throw_null;

namespace speech {

// Gathers from the model file what the getters later answer from. The family comes first because
// its layout is needed to open the file, and describe then works on the opened file. The checks
// after that test the family's own description, not the caller's input: their std::logic_error
// reaches the caller as SPEECH_INTERNAL, since status_of_exception has no case of its own for it.
std::shared_ptr<FileInfo> read_file_info(const std::string& path) {
  auto info = std::make_shared<FileInfo>();
  info->family = find_family(path);
  const std::shared_ptr<ModelFile> file = ModelFile::open(path, info->family.layout);
  info->file = file;
  info->general = read_general_info(*file);
  info->sample_rate = static_cast<int32_t>(file->get_u32(key::sample_rate));
  // Detection models skip the key, so their languages stay empty and the JSON shows an empty list.
  if (info->family.task != task_detection) info->languages = file->get_string_array(key::languages);
  info->description = info->family.describe(info->file);
  const std::string& architecture = info->family.layout.architecture;
  const auto& options = info->description.options;
  for (size_t i = 1; i < options.size(); ++i) {
    // Ids must rise strictly, so a repeated option fails as well: 2, 5, 5 stops at the third. A
    // list of none or one passes, as the loop starts at 1.
    if (options[i].id <= options[i - 1].id) {
      throw std::logic_error("the options of " + architecture + " are not in the order of the vocabulary");
    }
  }
  // A family that declares no option names skips this check. Otherwise each described option must
  // be among the declared ones, while a declared option that is not described is accepted.
  if (!info->family.option_names.empty()) {
    for (const OptionDescription& o : options) {
      const char* name = option_name(o.id);
      const auto& declared = info->family.option_names;
      if (name == nullptr || std::find(declared.begin(), declared.end(), name) == declared.end()) {
        throw std::logic_error("the family " + architecture + " describes the option " + (name ? name : "?") +
                               " it does not declare");
      }
    }
  }
  const bool makes_voices = info->family.takes_voice_files();
  // A codec and voice files must come together, and recordings need voice files. With makes_voices
  // true, an empty codec gives true == true and throws; with it false, a named codec gives false
  // == false and throws as well.
  if (info->description.voice_codec.empty() == makes_voices || (info->description.voice_recordings && !makes_voices)) {
    throw std::logic_error("the family " + architecture +
                           " names a voice codec or takes recordings without making voice files, or makes them "
                           "without a codec");
  }
  info->file_bytes = file_size(path);
  // The filter accepts every tensor name, so this is the size of all the tensors;
  // speech_model_load derives its default thread count from it.
  info->weight_bytes = file->tensor_bytes([](const std::string&) { return true; });
  return info;
}

// The pointer leads into info's own description and holds only as long as info does. Null means
// that this model does not take the option, even if the id exists in the vocabulary.
const OptionDescription* find_option_description(const FileInfo& info, int32_t id) {
  for (const OptionDescription& d : info.description.options) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const RefusedChoice* find_refused_choice(const FileInfo& info, int32_t id, const std::string& value) {
  for (const RefusedChoice& r : info.description.refused) {
    if (r.option == id && r.value == value) return &r;
  }
  return nullptr;
}

namespace {

// Writes a range bound for the JSON. For a whole-number option it has no fraction or exponent:
// 4096.0 gives 4096, and 2.7 would give 2. info_json passes finite bounds only.
std::string bound_text(double bound, int32_t type) {
  if (type == SPEECH_OPTION_INT) {
    const double whole = std::trunc(bound);
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", whole);
    return text;
  }
  return json_number(bound);
}

// The case numbers are positions in the OptionValue variant: text, int64_t, double, then bool. If
// the variant is reordered without changing them, std::get throws std::bad_variant_access.
std::string value_json(const OptionValue& value) {
  switch (value.index()) {
    case 0: return json_quote(std::get<std::string>(value));
    case 1: return std::to_string(std::get<int64_t>(value));
    case 2: return json_number(std::get<double>(value));
    default: return std::get<bool>(value) ? "true" : "false";
  }
}

std::string texts_json(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ",";
    out += json_quote(texts[i]);
  }
  return out + "]";
}

const char* b(bool v) { return v ? "true" : "false"; }

// Voices come from the handle, which also holds those added to a loaded model, and languages from
// the file, so d.choices is not consulted for these two. The names are copies: a pointer into the
// result dies with it, so speech_model_info_option_choice has to read the owners' strings instead.
std::vector<std::string> choices_of(const speech_model_info& info, const OptionDescription& d) {
  if (d.id == option_voice) {
    std::vector<std::string> names;
    for (const VoiceInfo& v : info.voices) names.push_back(v.name);
    return names;
  }
  if (d.id == option_language) return info.info->languages;
  return d.choices;
}

// Builds the text by appending; each later key brings its own leading comma, so name, written
// without one, must stay first. Voices, device and threads are read from the handle, so
// make_model_info has to fill them before the call.
std::string info_json(const speech_model_info& m) {
  const FileInfo& f = *m.info;
  const GeneralInfo& g = f.general;
  const bool synthesis = f.family.task == task_synthesis;
  std::string j = "{\"name\":" + json_quote(g.name);
  j += ",\"organization\":" + json_quote(g.organization);
  j += ",\"basename\":" + json_quote(g.basename);
  j += ",\"size_label\":" + json_quote(g.size_label);
  if (g.finetune) j += ",\"finetune\":" + json_quote(*g.finetune);
  if (g.version) j += ",\"version\":" + json_quote(*g.version);
  j += ",\"license\":" + json_quote(g.license);
  j += ",\"source\":{\"repository\":" + json_quote(g.repo_url) + ",\"revision\":" + json_quote(g.revision) + "}";
  j += ",\"weight_type\":" + json_quote(g.weight_type);
  j += ",\"architecture\":" + json_quote(f.family.layout.architecture);
  j += ",\"layout\":" + std::to_string(f.file->layout());
  j += ",\"task\":" + json_quote(task_name(f.family.task));
  j += ",\"sample_rate\":" + std::to_string(f.sample_rate);
  if (synthesis) j += std::string(",\"incremental\":") + b(f.description.incremental);
  j += ",\"languages\":" + texts_json(f.languages);
  // A synthesis model without voices still gets an empty list, while for other tasks the key is
  // left out.
  if (synthesis) {
    j += ",\"voices\":[";
    for (size_t i = 0; i < m.voices.size(); ++i) {
      const VoiceInfo& v = m.voices[i];
      if (i) j += ",";
      j += "{\"name\":" + json_quote(v.name) + ",\"language\":" + json_quote(v.language) +
           ",\"gender\":" + json_quote(v.gender) + ",\"description\":" + json_quote(v.description) + "}";
    }
    j += "]";
  }
  const bool voice_files = f.family.takes_voice_files();
  j += std::string(",\"voice_files\":") + b(voice_files);
  if (voice_files) j += ",\"voice_codec\":" + json_quote(f.description.voice_codec);
  j += std::string(",\"voice_recordings\":") + b(f.description.voice_recordings);
  if (synthesis) j += ",\"max_text_tokens\":" + std::to_string(f.description.max_text_tokens);
  j += ",\"options\":[";
  for (size_t i = 0; i < f.description.options.size(); ++i) {
    const OptionDescription& d = f.description.options[i];
    const int32_t type = option_type(d.id);
    if (i) j += ",";
    j += "{\"name\":" + json_quote(option_name(d.id)) + ",\"type\":" + json_quote(option_type_word(type));
    j += std::string(",\"required\":") + b(d.required) + ",\"steers\":" + b(d.steers);
    if (d.default_value) j += ",\"default\":" + value_json(*d.default_value);
    // A bound that is infinite or NaN gets no key, as JSON cannot write such numbers. The key's
    // name tells whether the minimum itself is allowed: exclusive_minimum 0 refuses 0, minimum 0
    // accepts it.
    if (std::isfinite(d.minimum)) {
      j += std::string(d.exclusive_minimum ? ",\"exclusive_minimum\":" : ",\"minimum\":") + bound_text(d.minimum, type);
    }
    if (std::isfinite(d.maximum)) j += ",\"maximum\":" + bound_text(d.maximum, type);
    // The voice and language options get a list even when it is empty; other options get one only
    // when their description names choices.
    if (d.id == option_voice || d.id == option_language || !d.choices.empty()) {
      j += ",\"choices\":" + texts_json(choices_of(m, d));
    }
    j += "}";
  }
  j += "]";
  j += ",\"file_bytes\":" + std::to_string(f.file_bytes);
  j += ",\"weight_bytes\":" + std::to_string(f.weight_bytes);
  // speech_model_file_info passes no device, as nothing is loaded there, and then threads is left
  // out too.
  if (m.device) {
    j += ",\"device\":" + json_quote(*m.device);
    j += ",\"threads\":" + std::to_string(m.threads);
  }
  return j + "}";
}

}  // namespace

// Makes the handle the C functions hand out; the caller owns it and frees it with
// speech_model_info_free. Until release the unique_ptr owns it, so an exception on the way leaks
// nothing. Added voices follow the file's own, which fixes the index order of the voice getters.
speech_model_info* make_model_info(std::shared_ptr<const FileInfo> info, const std::vector<VoiceInfo>& added,
                                   std::optional<std::string> device, int32_t threads) {
  auto made = std::make_unique<speech_model_info>();
  // The voices are copied before info is moved away below; after the move info is null.
  made->voices = info->description.voices;
  made->voices.insert(made->voices.end(), added.begin(), added.end());
  made->info = std::move(info);
  made->device = std::move(device);
  made->threads = threads;
  made->json = info_json(*made);
  return made.release();
}

}  // namespace speech

namespace {

// The member pointer picks the field, so one null check serves all the plain text getters. The
// text belongs to the FileInfo, which the handle shares, so it lasts at least as long as the
// handle.
const char* text_or_null(const speech_model_info* info, const std::string speech::GeneralInfo::*field) {
  return info ? (info->info->general.*field).c_str() : nullptr;
}

const char* optional_text(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

const speech::VoiceInfo* voice_at(const speech_model_info* info, size_t index) {
  if (!info || index >= info->voices.size()) return nullptr;
  return &info->voices[index];
}

// Returns the text of one metadata key or of its value, made on first request and kept for later
// ones. The cache sits in the FileInfo, which several handles and a loaded model can share, so the
// lock guards it across threads. A failure gives null and leaves its reason in speech_last_error;
// an index out of range gives null and leaves the last error alone.
const char* meta_slot(const speech_model_info* info, size_t index, bool key) {
  if (!info) return nullptr;
  const char* answer = nullptr;
  const int32_t status = guarded([&] {
    const speech::FileInfo& f = *info->info;
    std::lock_guard<std::mutex> hold(f.meta_lock);
    auto& slots = key ? f.meta_keys : f.meta_values;
    // Runs once per cache unless the file has no keys; then the cache stays empty and even index 0
    // returns at the next check.
    if (slots.empty()) slots.resize(static_cast<size_t>(f.file->key_count()));
    if (index >= slots.size()) return;
    // If making the string throws, the slot stays empty and the next call tries again. Each text
    // has its own allocation, so pointers given out earlier stay valid while other slots are
    // filled.
    if (!slots[index]) {
      const auto i = static_cast<int64_t>(index);
      slots[index] = std::make_unique<std::string>(key ? f.file->key_name(i) : f.file->key_json(i));
    }
    answer = slots[index]->c_str();
  });
  return status == 0 ? answer : nullptr;
}

// The description of the option for the getters, or the failure they report.
const speech::OptionDescription& option_of(const speech_model_info* info, int32_t id, int32_t type) {
  // The order of the checks decides what is reported: first a NULL handle, then an option the
  // model takes but of another type, as SPEECH_INVALID_ARGUMENT, and last an option it does not
  // take, as SPEECH_UNSUPPORTED.
  if (!info) throw_null("info");
  const char* name = speech_option_name(id);
  if (const speech::OptionDescription* d = speech::find_option_description(*info->info, id)) {
    if (speech_option_type(id) == type) return *d;
    throw ApiError(SPEECH_INVALID_ARGUMENT,
                   "the option " + std::string(name) + " is of the type " +
                       speech::option_type_word(speech_option_type(id)) + ", not " + speech::option_type_word(type),
                   name);
  }
  // An id without a name is shown as its number, and then no parameter is set.
  throw ApiError(SPEECH_UNSUPPORTED,
                 info->info->general.name + " does not take the option " + (name ? name : std::to_string(id)),
                 name ? std::optional<std::string>(name) : std::nullopt);
}

[[noreturn]] void no_default(int32_t id) {
  const std::string name = speech_option_name(id);
  throw ApiError(SPEECH_INVALID_ARGUMENT, "the option " + name + " has no default", name);
}

}  // namespace

extern "C" {

int32_t speech_model_file_info(const char* path, speech_model_info** info) {
  // Cleared before anything can fail, so after a failure the caller holds null and not a stale
  // pointer.
  if (info) *info = nullptr;
  return guarded([&] {
    if (!path) throw_null("path");
    if (!info) throw_null("info");
    *info = speech::make_model_info(speech::read_file_info(path), {}, std::nullopt, 0);
  });
}

// Callers must treat every text got from this handle as gone afterwards. Null is accepted, as
// delete ignores it.
void speech_model_info_free(speech_model_info* info) { delete info; }

const char* speech_model_info_json(const speech_model_info* info) { return info ? info->json.c_str() : nullptr; }
const char* speech_model_name(const speech_model_info* info) { return text_or_null(info, &speech::GeneralInfo::name); }
const char* speech_model_info_architecture(const speech_model_info* info) {
  return info ? info->info->family.layout.architecture.c_str() : nullptr;
}
int32_t speech_model_task(const speech_model_info* info) { return info ? info->info->family.task : 0; }
int32_t speech_model_sample_rate(const speech_model_info* info) { return info ? info->info->sample_rate : 0; }
uint32_t speech_model_info_layout(const speech_model_info* info) { return info ? info->info->file->layout() : 0; }
const char* speech_model_info_organization(const speech_model_info* info) {
  return text_or_null(info, &speech::GeneralInfo::organization);
}
const char* speech_model_info_basename(const speech_model_info* info) {
  return text_or_null(info, &speech::GeneralInfo::basename);
}
const char* speech_model_info_size_label(const speech_model_info* info) {
  return text_or_null(info, &speech::GeneralInfo::size_label);
}
const char* speech_model_info_finetune(const speech_model_info* info) {
  return info ? optional_text(info->info->general.finetune) : nullptr;
}
const char* speech_model_info_version(const speech_model_info* info) {
  return info ? optional_text(info->info->general.version) : nullptr;
}
const char* speech_model_info_license(const speech_model_info* info) {
  return text_or_null(info, &speech::GeneralInfo::license);
}
const char* speech_model_info_weight_type(const speech_model_info* info) {
  return text_or_null(info, &speech::GeneralInfo::weight_type);
}

// All three pointers are checked before either output is written, so a failure leaves both outputs
// untouched.
int32_t speech_model_info_source(const speech_model_info* info, const char** repository, const char** revision) {
  return guarded([&] {
    if (!info) throw_null("info");
    if (!repository) throw_null("repository");
    if (!revision) throw_null("revision");
    *repository = info->info->general.repo_url.c_str();
    *revision = info->info->general.revision.c_str();
  });
}

uint64_t speech_model_info_file_bytes(const speech_model_info* info) { return info ? info->info->file_bytes : 0; }
uint64_t speech_model_info_weight_bytes(const speech_model_info* info) { return info ? info->info->weight_bytes : 0; }
const char* speech_model_info_device(const speech_model_info* info) {
  return info ? optional_text(info->device) : nullptr;
}
int32_t speech_model_info_incremental(const speech_model_info* info) {
  return info && info->info->description.incremental ? 1 : 0;
}
size_t speech_model_info_language_count(const speech_model_info* info) {
  return info ? info->info->languages.size() : 0;
}
const char* speech_model_info_language(const speech_model_info* info, size_t index) {
  if (!info || index >= info->info->languages.size()) return nullptr;
  return info->info->languages[index].c_str();
}
// Counts the handle's own copy: a voice added to the model after its info was taken shows up only
// in a newly fetched info.
size_t speech_model_info_voice_count(const speech_model_info* info) { return info ? info->voices.size() : 0; }
const char* speech_model_info_voice_name(const speech_model_info* info, size_t index) {
  const auto* v = voice_at(info, index);
  return v ? v->name.c_str() : nullptr;
}
const char* speech_model_info_voice_language(const speech_model_info* info, size_t index) {
  const auto* v = voice_at(info, index);
  return v ? v->language.c_str() : nullptr;
}
const char* speech_model_info_voice_gender(const speech_model_info* info, size_t index) {
  const auto* v = voice_at(info, index);
  return v ? v->gender.c_str() : nullptr;
}
const char* speech_model_info_voice_description(const speech_model_info* info, size_t index) {
  const auto* v = voice_at(info, index);
  return v ? v->description.c_str() : nullptr;
}
int32_t speech_model_info_takes_voice_files(const speech_model_info* info) {
  return info && info->info->family.takes_voice_files() ? 1 : 0;
}
// Null means a null handle or a model that makes no voice files; for one that does, read_file_info
// has made sure the codec is not empty.
const char* speech_model_info_voice_codec(const speech_model_info* info) {
  if (!info || !info->info->family.takes_voice_files()) return nullptr;
  return info->info->description.voice_codec.c_str();
}
int32_t speech_model_info_voice_recordings(const speech_model_info* info) {
  return info && info->info->description.voice_recordings ? 1 : 0;
}
uint64_t speech_model_info_max_text_tokens(const speech_model_info* info) {
  return info ? info->info->description.max_text_tokens : 0;
}
size_t speech_model_info_meta_count(const speech_model_info* info) {
  return info ? static_cast<size_t>(info->info->file->key_count()) : 0;
}
const char* speech_model_info_meta_key(const speech_model_info* info, size_t index) {
  return meta_slot(info, index, true);
}
const char* speech_model_info_meta_value(const speech_model_info* info, size_t index) {
  return meta_slot(info, index, false);
}

int32_t speech_count_tokens(const speech_model_info* info, const char* text, size_t* n_tokens) {
  return guarded([&] {
    if (!info) throw_null("info");
    if (!text) throw_null("text", "text");
    if (!n_tokens) throw_null("n_tokens");
    const speech::FileInfo& f = *info->info;
    // A description may leave count_tokens unset, so it is tested before the call; *n_tokens is
    // not written in that case.
    if (!f.description.count_tokens) {
      throw ApiError(SPEECH_UNSUPPORTED, f.general.name + " is a model of speech " + speech::task_name(f.family.task) +
                                             " and has no text to count");
    }
    *n_tokens = f.description.count_tokens(text);
  });
}

int32_t speech_option_count(void) { return speech::option_vocabulary_size; }
const char* speech_option_name(int32_t id) { return speech::option_name(id); }
int32_t speech_option_type(int32_t id) { return speech::option_type(id); }

size_t speech_model_info_option_count(const speech_model_info* info) {
  return info ? info->info->description.options.size() : 0;
}
int32_t speech_model_info_option(const speech_model_info* info, size_t index) {
  if (!info || index >= info->info->description.options.size()) return 0;
  return info->info->description.options[index].id;
}

namespace {
// Null for a null handle as well as for an option the model does not take, so the getters below
// answer 0 or null in both cases without setting an error.
const speech::OptionDescription* described(const speech_model_info* info, int32_t id) {
  return info ? speech::find_option_description(*info->info, id) : nullptr;
}
}  // namespace

int32_t speech_model_takes_option(const speech_model_info* info, int32_t id) { return described(info, id) ? 1 : 0; }
int32_t speech_model_info_option_required(const speech_model_info* info, int32_t id) {
  const auto* d = described(info, id);
  return d && d->required ? 1 : 0;
}
int32_t speech_model_info_option_steers(const speech_model_info* info, int32_t id) {
  const auto* d = described(info, id);
  return d && d->steers ? 1 : 0;
}
int32_t speech_model_info_option_has_default(const speech_model_info* info, int32_t id) {
  const auto* d = described(info, id);
  return d && d->default_value ? 1 : 0;
}
size_t speech_model_info_option_choice_count(const speech_model_info* info, int32_t id) {
  const auto* d = described(info, id);
  return d ? speech::choices_of(*info, *d).size() : 0;
}
const char* speech_model_info_option_choice(const speech_model_info* info, int32_t id, size_t index) {
  const auto* d = described(info, id);
  if (!d) return nullptr;
  // These two getters use the same sources and order as choices_of, so the indexes agree with the
  // choice count. Their strings live in the handle or the file info, so the pointer stays valid
  // after the call.
  if (id == speech::option_voice) return speech_model_info_voice_name(info, index);
  if (id == speech::option_language) return speech_model_info_language(info, index);
  return index < d->choices.size() ? d->choices[index].c_str() : nullptr;
}

// The text given out belongs to the model's description and must not be freed by the caller.
// option_of has checked the option's type, not what the variant holds: a default stored as another
// type makes std::get throw, which comes back as SPEECH_INTERNAL.
int32_t speech_model_info_option_default_string(const speech_model_info* info, int32_t id, const char** value) {
  return guarded([&] {
    const auto& d = option_of(info, id, SPEECH_OPTION_STRING);
    if (!value) throw_null("value");
    if (!d.default_value) no_default(id);
    *value = std::get<std::string>(*d.default_value).c_str();
  });
}

int32_t speech_model_info_option_default_int(const speech_model_info* info, int32_t id, int64_t* value) {
  return guarded([&] {
    // Number types are not converted: asking here for a float option the model takes fails with
    // SPEECH_INVALID_ARGUMENT.
    const auto& d = option_of(info, id, SPEECH_OPTION_INT);
    if (!value) throw_null("value");
    if (!d.default_value) no_default(id);
    *value = std::get<int64_t>(*d.default_value);
  });
}

int32_t speech_model_info_option_default_float(const speech_model_info* info, int32_t id, double* value) {
  return guarded([&] {
    const auto& d = option_of(info, id, SPEECH_OPTION_FLOAT);
    if (!value) throw_null("value");
    if (!d.default_value) no_default(id);
    *value = std::get<double>(*d.default_value);
  });
}

int32_t speech_model_info_option_default_bool(const speech_model_info* info, int32_t id, int32_t* value) {
  return guarded([&] {
    const auto& d = option_of(info, id, SPEECH_OPTION_BOOL);
    if (!d.default_value) no_default(id);
    if (!value) throw_null("value");
    *value = std::get<bool>(*d.default_value) ? 1 : 0;
  });
}

// Bounds come back as the description holds them, so a side the JSON leaves out arrives here as an
// infinite or NaN number. The three outputs are written only after all checks have passed.
int32_t speech_model_info_option_range(const speech_model_info* info, int32_t id, double* minimum, double* maximum,
                                       int32_t* minimum_exclusive) {
  return guarded([&] {
    if (!info) throw_null("info");
    const int32_t type = speech_option_type(id);
    // The type is checked before the model: asking for the range of a text option gives
    // SPEECH_INVALID_ARGUMENT even when the model does not take that option.
    if (type != SPEECH_OPTION_INT && type != SPEECH_OPTION_FLOAT) {
      const char* name = speech_option_name(id);
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     "the option " + (name ? std::string(name) : std::to_string(id)) + " is not a number and has no range",
                     name ? std::optional<std::string>(name) : std::nullopt);
    }
    // The type passed is the option's own, so option_of can fail here only because the model does
    // not take the option.
    const auto& d = option_of(info, id, type);
    if (!minimum) throw_null("minimum");
    if (!maximum) throw_null("maximum");
    if (!minimum_exclusive) throw_null("minimum_exclusive");
    *minimum = d.minimum;
    *maximum = d.maximum;
    *minimum_exclusive = d.exclusive_minimum ? 1 : 0;
  });
}

}  // extern "C"

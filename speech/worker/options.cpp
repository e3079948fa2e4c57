/*
 * Turns option values from flag text or JSON into typed OptionSetting values, and carries those to
 * requests and back to text. Names and types come from the engine's option table through the
 * speech_option_ calls, so the lookups here scan that table and keep no copy. The option's type
 * picks the variant alternative on the way in; on the way out set_one and value_json pick by the
 * alternative held. Refused input throws std::invalid_argument with a sentence that names the
 * option.
 */
#include "speech/worker/options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "speech/worker/handles.h"

namespace speech::worker {

std::string option_name(int32_t id) {
  const char* name = speech_option_name(id);
  // An id without a name gives "", because a std::string must not be built from a null pointer.
  return name != nullptr ? name : "";
}

int32_t option_type(int32_t id) { return speech_option_type(id); }

std::string option_flag(int32_t id) {
  std::string flag = "--" + option_name(id);
  for (char& c : flag) {
    if (c == '_') c = '-';
  }
  return flag;
}

std::optional<int32_t> option_id_by_flag(std::string_view flag) {
  for (int32_t id : all_option_ids()) {
    // Whole flags are compared, dashes included, so "--max-seconds" matches max_seconds and
    // "--max_seconds" matches nothing.
    if (option_flag(id) == flag) return id;
  }
  return std::nullopt;
}

std::optional<int32_t> option_by_name(std::string_view name) {
  for (int32_t id : all_option_ids()) {
    if (option_name(id) == name) return id;
  }
  return std::nullopt;
}

std::string option_names() {
  const std::vector<int32_t> ids = all_option_ids();
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The separator goes before each name but the first, and the last one gets " and ": three
    // names read "a, b and c", two read "a and b".
    if (i > 0) out += i + 1 == ids.size() ? " and " : ", ";
    out += option_name(ids[i]);
  }
  return out;
}

std::vector<int32_t> all_option_ids() {
  std::vector<int32_t> ids;
  // Ids are the table's indices, 0 to the count less one, so this order is also the order the
  // lookups and option_names follow.
  for (int32_t i = 0; i < speech_option_count(); ++i) ids.push_back(i);
  return ids;
}

std::string option_metavar(int32_t id) {
  switch (option_type(id)) {
    case SPEECH_OPTION_STRING: return "TEXT";
    case SPEECH_OPTION_INT: return "INTEGER";
    case SPEECH_OPTION_FLOAT: return "NUMBER";
    // A boolean flag stands alone and so has no placeholder for a value.
    default: return "";
  }
}

std::string option_type_phrase(int32_t id) {
  switch (option_type(id)) {
    case SPEECH_OPTION_STRING: return "takes a string";
    case SPEECH_OPTION_INT: return "takes an integer";
    case SPEECH_OPTION_FLOAT: return "takes a number";
    default: return "takes true or false";
  }
}

// Reads an optional "-" and then digits only, so "+3", "3.0" and a lone "-" give nullopt. A text
// of the right form but out of range, such as 9223372036854775808, passes the digit loop and is
// refused by from_chars.
std::optional<int64_t> parse_int64(std::string_view text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_finite_double(std::string_view text) {
  // strtod would also take "inf", "nan", "0x10" and leading spaces; none of them gets past this
  // character set.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The end check refuses texts strtod reads only in part, such as "1e" or "1-2", and "." of which
  // it reads nothing. 1e999 overflows to infinity and fails the finite check.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

OptionSetting option_from_text(int32_t id, std::string_view text) {
  const std::string quoted_text = ", not \"" + std::string(text) + "\"";
  switch (option_type(id)) {
    case SPEECH_OPTION_STRING: return {id, std::string(text)};
    case SPEECH_OPTION_INT:
      if (const auto v = parse_int64(text)) return {id, *v};
      throw std::invalid_argument(option_flag(id) + " takes an integer" + quoted_text);
    case SPEECH_OPTION_FLOAT:
      if (const auto v = parse_finite_double(text)) return {id, *v};
      throw std::invalid_argument(option_flag(id) + " takes a number" + quoted_text);
    default:
      if (text == "true") return {id, true};
      if (text == "false") return {id, false};
      throw std::invalid_argument(option_flag(id) + " is true alone and takes true or false after =" + quoted_text);
  }
}

// Returns only when the JSON kind fits the option's type. Every other pairing, null included,
// falls through to the last throw, which shows the value cut short by json_excerpt.
OptionSetting option_from_json(int32_t id, const JsonValue& value) {
  const std::string name = option_name(id);
  const int32_t type = option_type(id);
  if (type == SPEECH_OPTION_STRING && value.kind == JsonValue::string) return {id, value.text};
  if (type == SPEECH_OPTION_BOOL && value.kind == JsonValue::boolean) return {id, value.flag};
  if (type == SPEECH_OPTION_INT && value.kind == JsonValue::number) {
    // Tested before parsing so that 1.0 or 1e2 is refused for its form, and only a true integer
    // text reaches the out-of-range sentence below.
    if (!value.is_integer()) {
      throw std::invalid_argument("\"" + name + "\" is " + value.text + "; " + name +
                                  " takes an integer, written without a fraction or an exponent");
    }
    if (const auto v = parse_int64(value.text)) return {id, *v};
    throw std::invalid_argument("\"" + name + "\" is " + value.text +
                                ", beyond the integers Vosquet reads; give a value the model takes");
  }
  if (type == SPEECH_OPTION_FLOAT && value.kind == JsonValue::number) {
    // An integer text is fine here: 2 becomes 2.0.
    if (const auto v = parse_finite_double(value.text)) return {id, *v};
    throw std::invalid_argument("\"" + name + "\" is " + value.text + ", beyond a finite number");
  }
  throw std::invalid_argument("\"" + name + "\" is " + json_excerpt(value) + "; " + name + " " + option_type_phrase(id));
}

namespace {

// Picks the engine's setter by the alternative the variant holds, not by looking the type up
// again, and hands each status to check_status.
void set_one(speech_request* request, const OptionSetting& v) {
  int32_t status = 0;
  if (const auto* s = std::get_if<std::string>(&v.value)) {
    status = speech_request_set_string(request, v.id, s->c_str());
  } else if (const auto* i = std::get_if<int64_t>(&v.value)) {
    status = speech_request_set_int(request, v.id, *i);
  } else if (const auto* d = std::get_if<double>(&v.value)) {
    status = speech_request_set_float(request, v.id, *d);
  } else {
    status = speech_request_set_bool(request, v.id, std::get<bool>(v.value) ? 1 : 0);
  }
  check_status(status);
}

std::string value_json(const OptionSetting& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) return json_quote(*s);
  if (const auto* i = std::get_if<int64_t>(&v.value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v.value)) return json_number(*d);
  return std::get<bool>(v.value) ? "true" : "false";
}

}  // namespace

// Works in two passes: first drops the values this model does not take, then sets the rest on a
// request made only to test them. A value the engine refuses thus shows up here, before a real
// request is built.
OptionSettings options_from_flags(speech_model* model, const OptionSettings& values) {
  const InfoPtr info = model_info(model);
  OptionSettings kept;
  for (const OptionSetting& v : values) {
    if (speech_model_takes_option(info.get(), v.id) > 0) kept.push_back(v);
  }
  const RequestPtr request = new_request(model);
  for (const OptionSetting& v : kept) set_one(request.get(), v);
  return kept;
}

// Filters nothing, unlike options_from_flags: each value goes to the request, whether or not its
// model takes it.
void apply_options(speech_request* request, const OptionSettings& values) {
  for (const OptionSetting& v : values) set_one(request, v);
}

void set_draft(speech_request* request, const speech_model* model, const std::string& text) {
  if (text.empty()) return;
  const InfoPtr info = model_info(model);
  const auto draft = option_by_name("draft");
  // A model without this option is passed over silently, so the caller need not ask first.
  if (draft && speech_model_takes_option(info.get(), *draft) > 0) {
    check_status(speech_request_set_string(request, *draft, text.c_str()));
  }
}

// The first matching value in the list decides, then the model's own default, then false. The
// default is read only after the model is known to take the option and to have one.
bool timestamps_on(const speech_model_info* info, const OptionSettings& values) {
  const auto id = option_by_name("timestamps");
  if (!id) return false;
  for (const OptionSetting& v : values) {
    if (v.id == *id) return std::get<bool>(v.value);
  }
  if (speech_model_takes_option(info, *id) > 0 && speech_model_info_option_has_default(info, *id) > 0) {
    int32_t value = 0;
    check_status(speech_model_info_option_default_bool(info, *id, &value));
    return value != 0;
  }
  return false;
}

OptionSettings merge_options(const OptionSettings& defaults, const OptionSettings& given) {
  OptionSettings out;
  for (const OptionSetting& d : defaults) {
    bool overridden = false;
    // A default goes out when its id is among the given values. With defaults seed=1, speed=1.0
    // and given speed=1.2 the result is seed=1, speed=1.2; repeats within the given list are kept.
    for (const OptionSetting& g : given) overridden = overridden || g.id == d.id;
    if (!overridden) out.push_back(d);
  }
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

// Writes members in list order without merging, so the list should hold an id once: parse_json
// refuses a name that appears twice.
std::string options_json(const OptionSettings& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += json_quote(option_name(values[i].id)) + ":" + value_json(values[i]);
  }
  return out + "}";
}

std::string options_text(const OptionSettings& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += option_flag(values[i].id);
    // A boolean takes its value after "=", as option_from_text's message tells the user; the other
    // types follow their flag after a space, strings quoted as in JSON.
    if (const auto* b = std::get_if<bool>(&values[i].value)) {
      out += *b ? "=true" : "=false";
    } else {
      out += " ";
      out += value_json(values[i]);
    }
  }
  return out;
}

}  // namespace speech::worker

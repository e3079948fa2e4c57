/*
 * Turns the JSON text of a speech request into a SpeechBody, or throws the openai::ApiError that
 * answers it. The text is parsed under fixed bounds, then each member is either kept as one of
 * four strings or converted to a worker option. The four strings are checked after that loop, so a
 * bad option is reported before a wrong model or an absent input. A voice name passes through
 * composed_text on its way into the options.
 */
#include "speech/server/speech_body.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <optional>
#include <stdexcept>

#include "speech/worker/json.h"

namespace speech::server {

using worker::json_quote;
using worker::JsonValue;

openai::ApiError model_not_served(const std::string& value, const std::string& served_name) {
  return {404,
          "The model " + json_quote(value) + " is not served here; this server serves " + json_quote(served_name) +
              ". Name it in \"model\" or leave \"model\" out.",
          "model", "model_not_found"};
}

openai::ApiError unknown_argument(const std::string& name, const std::string& known) {
  return bad_request("unknown_parameter", name,
                     "Unrecognized request argument supplied: " + name + ". Vosquet takes " + known + ".");
}

namespace {

// A request names a model, a text and a few options. A text of a megabyte is hours of speech;
// one far longer would cost its tokenising seconds before the model could say it is too long.
constexpr worker::JsonBounds kSpeechBodyBounds{size_t{1} << 20, 256, 8};

}  // namespace

SpeechBody read_speech_body(const std::string& text, const std::string& served_name) {
  JsonValue body;
  try {
    body = worker::parse_json(text, kSpeechBodyBounds);
  } catch (const std::invalid_argument& e) {
    throw openai::ApiError{400, "The body cannot be read as JSON: " + std::string(e.what()) + ". Send one JSON object.",
                           "", ""};
  }
  if (body.kind != JsonValue::object) {
    throw openai::ApiError{400, "The body is not a JSON object. Send one JSON object.", "", ""};
  }
  // Optionals tell an absent member from an empty one: "input": "" gets past the check for a
  // missing input below.
  std::optional<std::string> model, input, format, stream;
  SpeechBody out;
  for (const auto& [key, value] : body.members) {
    // A null member counts as not given, even under an unknown key; "input": null therefore ends
    // as a missing input.
    if (value.kind == JsonValue::null) continue;
    std::optional<std::string>* slot = key == "model"             ? &model
                                       : key == "input"           ? &input
                                       : key == "response_format" ? &format
                                       : key == "stream_format"   ? &stream
                                                                  : nullptr;
    if (slot != nullptr) {
      if (value.kind != JsonValue::string) {
        throw bad_request("invalid_type", key,
                          "\"" + key + "\" is " + worker::json_excerpt(value) + "; give it as a string.");
      }
      // If a key came twice, its first string would stay; options are appended instead.
      if (!*slot) *slot = value.text;
      continue;
    }
    const std::optional<int32_t> id = worker::option_by_name(key);
    if (!id) {
      throw unknown_argument(key, "model, input, response_format, stream_format and the options " +
                                      worker::option_names());
    }
    try {
      out.options.push_back(worker::option_from_json(*id, value));
    } catch (const std::invalid_argument& e) {
      throw bad_request("invalid_type", key, std::string(e.what()) + ".");
    }
    // The page keeps a voice's name composed; a client may send it decomposed.
    if (auto* voice = std::get_if<std::string>(&out.options.back().value); voice != nullptr && key == "voice") {
      // The pointer reaches into the element just appended, so the option is changed in place.
      // With no composed form the name stays as sent.
      if (std::optional<std::string> composed = composed_text(*voice)) *voice = std::move(*composed);
    }
  }
  if (model && *model != served_name) throw model_not_served(*model, served_name);
  if (!input) throw bad_request("missing_required_parameter", "input", "The request has no \"input\"; it is required.");
  out.input = *input;
  if (format) {
    if (*format != "wav" && *format != "pcm") {
      throw bad_request("unsupported_value", "response_format",
                        "The response_format " + json_quote(*format) +
                            " is not supported; Vosquet answers with \"wav\" or \"pcm\".");
    }
    out.response_format = *format;
  }
  if (stream) {
    if (*stream != "audio" && *stream != "sse") {
      throw bad_request("unsupported_value", "stream_format",
                        "The stream_format " + json_quote(*stream) + " is not supported; give \"audio\" or \"sse\".");
    }
    out.sse = *stream == "sse";
  }
  // This has to follow both assignments, since the default counts too: "stream_format": "sse"
  // alone is refused because response_format is still "wav".
  if (out.sse && out.response_format != "pcm") {
    throw bad_request("unsupported_value", "response_format",
                      "stream_format \"sse\" carries \"pcm\" audio; give \"response_format\": \"pcm\" with it.");
  }
  return out;
}

std::optional<std::string> composed_text(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString given = icu::UnicodeString::fromUTF8(text);
  std::string out;
  // Bytes that are not UTF-8 come back as U+FFFD: such a text is left as it is.
  if (given.isBogus() || given.toUTF8String(out) != text) return std::nullopt;
  // toUTF8String appends, so the copy from the round trip above has to go first. That check
  // catches a lone byte FF, for example, which comes back as EF BF BD.
  out.clear();
  // An "e" followed by U+0301, bytes 65 CC 81, comes out as the single letter C3 A9.
  nfc->normalize(given, status).toUTF8String(out);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace speech::server

/*
 * Builds the newline-ended JSON lines sent to the speech worker and decodes the lines that come
 * back. The writers join their text by hand, keys in alphabetical order, with the caller's strings
 * passed through QuoteJson. The decoder finds members through one case-blind lookup, leaves an
 * absent or null member at its default, and gives up on the whole line at the first known member
 * of a wrong type.
 */
#include "desktop/infrastructure/asr/wire.h"

#include <nlohmann/json.hpp>

#include "core/support/base64.h"
#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::asr {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The member of that name, matched without regard to case; the last one wins, as in the
// decoders the worker's other clients use.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Just the key is lowered, so the name passed in must already be lower case.
    if (Lower(it.key()) == name) found = &it.value();
  }
  return found;
}

// False means the member is there with a wrong type; an absent or null one leaves out untouched
// and counts as success.
bool String(const nlohmann::json& object, std::string_view name, std::string& out) {
  const auto* v = Member(object, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

std::string QuoteJson(std::string_view text) {
  // Working on code points lets U+2028, three bytes in UTF-8, be matched as one value.
  const std::u32string cps = support::DecodeUtf8(support::ToValidUtf8(text));
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (char32_t c : cps) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == U'<' || c == U'>' || c == U'&' || c == 0x2028 || c == 0x2029) {
          out += "\\u";
          // Highest nibble first: '<' is 0x3C and gives 0, 0, 3, c. The values that get here fit
          // in 16 bits, so no surrogate pair is needed.
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        } else {
          support::AppendUtf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// The Base64 alphabet holds nothing that JSON must escape, so the audio goes in without QuoteJson.
std::string ChunkLine(const std::string& id, std::string_view pcm16) {
  return "{\"id\":" + QuoteJson(id) + ",\"pcm\":\"" + support::Base64Encode(pcm16) + "\",\"seq\":0,\"type\":\"chunk\"}\n";
}

std::string TranscribeLine(const std::string& id, const std::string& draft, const std::string& prompt) {
  std::string line = "{";
  // An empty draft leaves the member out, while an empty prompt is still sent as "".
  if (!draft.empty()) line += "\"draft\":" + QuoteJson(draft) + ",";
  line += "\"id\":" + QuoteJson(id) + ",\"prompt\":" + QuoteJson(prompt) + ",\"sample_rate\":16000,\"type\":\"transcribe\"}\n";
  return line;
}

std::string CancelLine(const std::string& id) { return "{\"id\":" + QuoteJson(id) + ",\"type\":\"cancel\"}\n"; }

std::optional<Message> DecodeMessage(std::string_view line) {
  auto parsed = support::ParseJson(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  Message m;
  std::string id;
  if (!String(j, "type", m.Type) || !String(j, "text", m.Text) || !String(j, "stop", m.Stop)) return std::nullopt;
  // ID stays unset for an absent or null member, which keeps that apart from an empty string.
  if (const auto* v = Member(j, "id"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    m.ID = v->get<std::string>();
  }
  if (const auto* v = Member(j, "protocol"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return std::nullopt;
    m.Protocol = v->get<std::int64_t>();
  }
  if (const auto* v = Member(j, "capabilities"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& c : *v) {
      if (!c.is_string()) return std::nullopt;
      m.Capabilities.push_back(c.get<std::string>());
    }
  }
  if (const auto* model = Member(j, "model"); model != nullptr && !model->is_null()) {
    if (!model->is_object()) return std::nullopt;
    // A model without options is accepted; one malformed option discards the message with the
    // options already collected.
    if (const auto* options = Member(*model, "options"); options != nullptr && !options->is_null()) {
      if (!options->is_array()) return std::nullopt;
      for (const auto& o : *options) {
        if (!o.is_object()) return std::nullopt;
        WorkerOption opt;
        if (!String(o, "name", opt.Name) || !String(o, "type", opt.Type)) return std::nullopt;
        if (const auto* s = Member(o, "steers"); s != nullptr && !s->is_null()) {
          if (!s->is_boolean()) return std::nullopt;
          opt.Steers = s->get<bool>();
        }
        m.Options.push_back(std::move(opt));
      }
    }
  }
  return m;
}

}  // namespace tovami::asr

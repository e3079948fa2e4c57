/*
 * The code converts chat messages, their parts and their tool calls to and from JSON, loads media
 * into parts, and puts a message history in order. Reading is lenient about missing or mistyped
 * fields but strict about unknown part types, bad base64 and the pairing of the tool role with a
 * tool call. Message conversion builds on the part and tool call conversions, and an error in a
 * part ends the whole conversion. Normalize works on complete histories and makes sure that each
 * tool result follows an assistant message that announced its call.
 */
#include "telvano/message.h"

#include <fstream>
#include <set>
#include <sstream>

#include "core/support/base64.h"
#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::telvano {
namespace {

// The types that FromJson accepts. Part::ToJson spells out the same names in its branches, so a
// new type has to be added in both places.
const std::set<std::string>& PartTypes() {
  static const std::set<std::string> types = {"text", "reasoning", "image", "audio", "video", "provider_data"};
  return types;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const Json* Field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  return support::FindKey(object, key);
}

// A value of the wrong type reads like a missing one, so the readers below need no type checks of
// their own for strings.
std::string FieldStr(const Json& object, std::string_view key) {
  const Json* v = Field(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// The pieces are joined without a separator: "no " and "picture" give "no picture".
std::string JoinType(const std::vector<Part>& parts, std::string_view type) {
  std::string out;
  for (const auto& p : parts) {
    if (p.Type == type) out += p.Text;
  }
  return out;
}

}  // namespace

Part TextPart(std::string text) {
  Part p;
  p.Type = "text";
  p.Text = std::move(text);
  return p;
}

Message UserText(std::string text) {
  Message m;
  m.Role = "user";
  m.Parts.push_back(TextPart(std::move(text)));
  return m;
}

Result<std::string> Part::Base64Data() const {
  // Absent data is an error, but data that is present and empty encodes to an empty string.
  if (!Data) return support::Fail(support::NewError("this " + Type + " has no inline data"));
  return support::Base64Encode(*Data);
}

Result<std::string> Part::DataURL() const {
  // An address takes priority, even when the part also holds bytes.
  if (!URL.empty()) return URL;
  auto b = Base64Data();
  if (!b) return b;
  return "data:" + MediaType + ";base64," + *b;
}

// Writes just the fields that belong to the type; a text part with a stray URL loses it.
Result<Json> Part::ToJson() const {
  Json out = Json::object();
  out["type"] = Type;
  if (Type == "text" || Type == "reasoning") {
    out["text"] = Text;
  } else if (Type == "image" || Type == "audio" || Type == "video") {
    out["media_type"] = MediaType;
    if (Data) out["data"] = support::Base64Encode(*Data);
    if (!URL.empty()) out["url"] = URL;
  } else if (Type == "provider_data") {
    out["api_format"] = APIFormat;
    // Without a payload this writes null, which FromJson reads back as no payload because it
    // accepts objects alone.
    out["payload"] = Payload ? *Payload : Json();
  } else {
    return support::Fail(support::NewError("unknown message part type: " + support::Quote(Type)));
  }
  return out;
}

Result<Part> Part::FromJson(const Json& v) {
  Part p;
  p.Type = FieldStr(v, "type");
  p.Text = FieldStr(v, "text");
  p.MediaType = FieldStr(v, "media_type");
  p.URL = FieldStr(v, "url");
  p.APIFormat = FieldStr(v, "api_format");
  if (const Json* payload = Field(v, "payload"); payload != nullptr && payload->is_object()) p.Payload = *payload;
  // A missing type arrives here as an empty string and is refused as well. The check precedes the
  // decoding of data, so a part with both problems reports its type.
  if (!PartTypes().count(p.Type)) {
    return support::Fail(support::NewError("unknown message part type: " + support::Quote(p.Type)));
  }
  if (const Json* data = Field(v, "data"); data != nullptr && data->is_string()) {
    auto bytes = DecodeMediaBase64(data->get_ref<const std::string&>());
    if (!bytes) return support::Fail(bytes.error());
    p.Data = std::move(*bytes);
  }
  return p;
}

Result<Json> ToolCall::Args() const {
  // A call without arguments may carry an empty string, which is not valid JSON, so it is read as
  // an empty object.
  if (Arguments.empty()) return Json::object();
  return DecodeJson(Arguments);
}

Json ToolCall::ToJson() const {
  // Written as a record: members in field order.
  Json out = Json::object();
  out["id"] = ID;
  out["name"] = Name;
  // The arguments stay a string, unparsed, so even malformed ones are kept exactly as they
  // arrived.
  out["arguments"] = Arguments;
  if (Metadata.is_object() && !Metadata.empty()) out["metadata"] = Metadata;
  return out;
}

std::string ToolCall::MarshalJSON() const {
  // Joined by hand so that the members come out as id, name, arguments, metadata, whatever order
  // the Json type keeps. Each value goes through JsonText, which supplies the quotes and escapes.
  std::string out = "{\"id\":" + JsonText(Json(ID)) + ",\"name\":" + JsonText(Json(Name)) +
                    ",\"arguments\":" + JsonText(Json(Arguments));
  if (Metadata.is_object() && !Metadata.empty()) out += ",\"metadata\":" + JsonText(Metadata);
  return out + "}";
}

ToolCall ToolCall::FromJson(const Json& v) {
  ToolCall c;
  c.ID = FieldStr(v, "id");
  c.Name = FieldStr(v, "name");
  c.Arguments = FieldStr(v, "arguments");
  if (const Json* m = Field(v, "metadata"); m != nullptr && m->is_object()) c.Metadata = *m;
  return c;
}

// Supplies a schema for an object without properties when none was set. ToJson writes null in that
// case, so the difference between unset and empty is preserved there.
Json Tool::Schema() const {
  if (Parameters) return *Parameters;
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

Json Tool::ToJson() const {
  Json out{{"name", Name}, {"description", Description}, {"parameters", Parameters ? *Parameters : Json()}};
  if (Strict) out["strict"] = true;
  return out;
}

Json Citation::ToJson() const {
  Json out{{"url", URL}};
  if (!Title.empty()) out["title"] = Title;
  if (!CitedText.empty()) out["cited_text"] = CitedText;
  return out;
}

Json BuiltinToolCall::ToJson() const {
  Json out{{"name", Name}, {"input", Input}, {"output", Output}};
  if (!ID.empty()) out["id"] = ID;
  return out;
}

Err Message::Validate() const {
  // The two sides must agree: a tool message needs a call, and a message of another role must not
  // have one. Reading, writing and Normalize all rely on this check.
  if ((Role == "tool") != (Call != nullptr)) {
    return support::NewError("tool_call is required for tool messages and only allowed on them");
  }
  return nullptr;
}

std::string Message::Text() const { return JoinType(Parts, "text"); }
std::string Message::Reasoning() const { return JoinType(Parts, "reasoning"); }

Result<Json> Message::ToJson() const {
  if (Err err = Validate()) return support::Fail(err);
  Json out = Json::object();
  out["role"] = Role;
  // A lone text part is shortened to a plain string, which FromJson turns back into the same
  // single part. With no parts at all, content is left out.
  if (Parts.size() == 1 && Parts[0].Type == "text") {
    out["content"] = Parts[0].Text;
  } else if (!Parts.empty()) {
    Json list = Json::array();
    for (const auto& p : Parts) {
      auto j = p.ToJson();
      if (!j) return j;
      list.push_back(std::move(*j));
    }
    out["content"] = std::move(list);
  }
  if (!ToolCalls.empty()) {
    Json calls = Json::array();
    for (const auto& c : ToolCalls) calls.push_back(c.ToJson());
    out["tool_calls"] = std::move(calls);
  }
  if (Call) out["tool_call"] = Call->ToJson();
  if (IsError) out["is_error"] = true;
  return out;
}

Result<std::string> Message::MarshalJSON() const {
  // Runs first because it validates the message and converts the parts. The call objects are then
  // written again through their own MarshalJSON to keep their member order.
  auto j = ToJson();
  if (!j) return support::Fail(j.error());
  // Sorted members: content, is_error, role, tool_call, tool_calls.
  std::string out = "{";
  auto add = [&](const char* key, const std::string& text) {
    // A length above 1 means that a member already follows the opening brace, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    out += JsonText(Json(key)) + ":" + text;
  };
  if (j->contains("content")) add("content", JsonText((*j)["content"]));
  if (IsError) add("is_error", "true");
  add("role", JsonText(Json(Role)));
  if (Call) add("tool_call", Call->MarshalJSON());
  if (!ToolCalls.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < ToolCalls.size(); ++i) list += (i ? "," : "") + ToolCalls[i].MarshalJSON();
    add("tool_calls", list + "]");
  }
  return out + "}";
}

Result<Message> Message::FromJson(const Json& v) {
  Message m;
  m.Role = FieldStr(v, "role");
  const Json* content = Field(v, "content");
  if (content != nullptr && content->is_string()) {
    // Null content is treated like missing content and leaves the message without parts, as on an
    // assistant message that holds just tool calls.
    m.Parts.push_back(TextPart(content->get<std::string>()));
  } else if (content != nullptr && !content->is_null()) {
    if (!content->is_array()) return support::Fail(support::NewError("message content must be a string or a list of parts"));
    for (const auto& e : *content) {
      auto p = Part::FromJson(e);
      if (!p) return support::Fail(p.error());
      m.Parts.push_back(std::move(*p));
    }
  }
  if (const Json* calls = Field(v, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const auto& c : *calls) m.ToolCalls.push_back(ToolCall::FromJson(c));
  }
  if (const Json* call = Field(v, "tool_call"); call != nullptr && call->is_object()) {
    m.Call = std::make_shared<ToolCall>(ToolCall::FromJson(*call));
  }
  if (const Json* e = Field(v, "is_error"); e != nullptr && e->is_boolean()) m.IsError = e->get<bool>();
  // Checked last, once both the role and the call have been read.
  if (Err err = m.Validate()) return support::Fail(err);
  return m;
}

Result<std::string> DecodeMediaBase64(std::string_view text) {
  // Line breaks are refused before the decoder sees the text, so wrapped base64 is an error
  // whatever the decoder itself tolerates.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return support::Fail(support::NewError("invalid base64 media data"));
  }
  return support::Base64Decode(text);
}

std::string MediaTypeForExtension(std::string_view ext) {
  // The common registrations; the system's own table is not consulted.
  static const std::map<std::string, std::string> table = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},   {"svg", "image/svg+xml"}, {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"heic", "image/heic"}, {"avif", "image/avif"}, {"ico", "image/x-icon"},
      {"wav", "audio/wav"},   {"mp3", "audio/mpeg"},  {"ogg", "audio/ogg"},   {"flac", "audio/flac"},
      {"aac", "audio/aac"},   {"m4a", "audio/mp4"},   {"aiff", "audio/aiff"}, {"aif", "audio/aiff"},
      {"opus", "audio/opus"}, {"weba", "audio/webm"}, {"mp4", "video/mp4"},   {"webm", "video/webm"},
      {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"},
      {"mpeg", "video/mpeg"}, {"mpg", "video/mpeg"},  {"3gp", "video/3gpp"},  {"pdf", "application/pdf"},
  };
  // The extension comes without its dot. "PNG" misses on the first lookup and is found as "png" on
  // the second; an unknown one gives an empty string.
  auto it = table.find(std::string(ext));
  if (it == table.end()) it = table.find(Lower(ext));
  return it == table.end() ? "" : it->second;
}

namespace {

Result<std::string> GuessMediaType(const std::string& source, const std::string& path) {
  auto slash = path.find_last_of("/\\");
  auto dot = path.find_last_of('.');
  std::string type;
  // The dot must come after the last slash. In "/v1.2/pic" it belongs to a directory, so there is
  // no extension and the caller must name the type.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    type = MediaTypeForExtension(path.substr(dot + 1));
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  }
  if (type.empty()) {
    return support::Fail(support::NewError("cannot guess the media type of " + support::Quote(source) +
                                           "; pass media_type explicitly"));
  }
  return type;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<Part> LoadMediaBytes(const std::string& kind, std::string_view bytes, const std::string& media_type) {
  if (kind != "image" && kind != "audio" && kind != "video") {
    return support::Fail(support::NewError("unknown media kind " + support::Quote(kind)));
  }
  // Raw bytes come without a name or address, so there is nothing to guess the type from.
  if (media_type.empty()) return support::Fail(support::NewError("media_type is required for raw " + kind + " bytes"));
  Part p;
  p.Type = kind;
  p.MediaType = media_type;
  p.Data = std::string(bytes);
  return p;
}

// Accepts a data URL, a remote address or a file path. Data URLs and files end up as bytes in the
// part, while a remote address is stored without being fetched. An explicit media_type spares the
// last two the guess from the extension.
Result<Part> LoadMedia(const std::string& kind, const std::string& source, const std::string& media_type) {
  if (kind != "image" && kind != "audio" && kind != "video") {
    return support::Fail(support::NewError("unknown media kind " + support::Quote(kind)));
  }
  Part p;
  p.Type = kind;
  p.MediaType = media_type;
  if (StartsWith(source, "data:")) {
    auto comma = source.find(',');
    // The header starts after the five characters of "data:". With "image/png;base64" before the
    // comma, cutting the seven characters of ";base64" leaves "image/png", which replaces the
    // media_type argument.
    std::string header = source.substr(5, comma == std::string::npos ? std::string::npos : comma - 5);
    if (header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0) header.resize(header.size() - 7);
    p.MediaType = header;
    if (comma == std::string::npos) {
      p.Data = std::string();
      return p;
    }
    auto bytes = DecodeMediaBase64(std::string_view(source).substr(comma + 1));
    if (!bytes) return support::Fail(support::Wrap("invalid base64 " + kind + " data URL", bytes.error()));
    p.Data = std::move(*bytes);
    return p;
  }
  std::string path;
  if (StartsWith(source, "http://") || StartsWith(source, "https://") || StartsWith(source, "gs://")) {
    p.URL = source;
    auto scheme = source.find("://");
    // The search starts behind "://" so that a dot in the host is not taken for an extension. An
    // address without a path leaves path empty, and media_type is then required.
    auto start = source.find('/', scheme + 3);
    path = start == std::string::npos ? "" : source.substr(start);
    // With "/a.png?v=1.2" the last dot would suggest the extension "2"; cutting at the question
    // mark leaves "/a.png".
    path = path.substr(0, path.find_first_of("?#"));
  } else {
    // Binary mode keeps the bytes unchanged on systems that translate line endings.
    std::ifstream in(source, std::ios::binary);
    if (!in) return support::Fail(support::NewError("cannot read media file " + support::Quote(source)));
    std::ostringstream all;
    all << in.rdbuf();
    p.Data = all.str();
    path = source;
  }
  if (p.MediaType.empty()) {
    auto type = GuessMediaType(source, path);
    if (!type) return support::Fail(type.error());
    p.MediaType = *type;
  }
  return p;
}

Result<std::vector<Message>> Normalize(const std::vector<Message>& messages) {
  // Ids are collected in message order, so a call announced later in the history does not count
  // for an earlier result.
  std::set<std::string> announced;
  std::vector<Message> out;
  for (const auto& in : messages) {
    if (Err err = in.Validate()) return support::Fail(err);
    Message m = in;  // its own copy of the call list
    if (m.Role == "assistant") {
      for (const auto& c : m.ToolCalls) announced.insert(c.ID);
    }
    if (m.Call && !announced.count(m.Call->ID)) {
      announced.insert(m.Call->ID);
      // Steps back over the run of tool results at the end to find the turn they answer. After
      // user, assistant, tool the index goes from 3 to 2, and the missing call joins the assistant
      // at 1. After a lone user message it stays 1, and a new assistant message is inserted there,
      // just before the result.
      std::size_t i = out.size();
      while (i > 0 && out[i - 1].Role == "tool") --i;
      if (i > 0 && out[i - 1].Role == "assistant") {
        out[i - 1].ToolCalls.push_back(*m.Call);
      } else {
        Message a;
        a.Role = "assistant";
        a.ToolCalls.push_back(*m.Call);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), std::move(a));
      }
    }
    out.push_back(std::move(m));
  }
  // Empty assistant messages are removed in a second pass because the first may still have given
  // them a call.
  std::vector<Message> kept;
  for (auto& m : out) {
    if (m.Role == "assistant" && m.Parts.empty() && m.ToolCalls.empty()) continue;
    kept.push_back(std::move(m));
  }
  return kept;
}

}  // namespace tovami::telvano

// Function tools, built-in tools and the tool choice of each format.
#include "core/support/text.h"
#include "telvano/wire.h"

namespace tovami::telvano {
namespace {

// One message serves two cases: a kind the format does not know, and a known kind with settings it
// cannot express. The parameter does not hide the namespace of the same name, because lookup
// before :: ignores variables.
Err NoTool(const std::string& format, const std::string& kind) {
  return Failure(kind::kUnsupportedFeature,
                 "the " + support::Quote(format) + " API format does not support " + kind + " or its settings");
}

// Leaves out empty fields and adds no type, because callers place that differently: "chat" nests
// these fields under approximate, while the others put type beside them.
Json LocationFields(const UserLocation& l) {
  Json out = Json::object();
  if (!l.City.empty()) out["city"] = l.City;
  if (!l.Region.empty()) out["region"] = l.Region;
  if (!l.Country.empty()) out["country"] = l.Country;
  if (!l.Timezone.empty()) out["timezone"] = l.Timezone;
  return out;
}

// A MaxUses of 0 counts as unset here, but a Location counts even if all its fields are empty.
bool HasSettings(const BuiltinTool& t) {
  return (t.MaxUses && *t.MaxUses != 0) || !t.AllowedDomains.empty() || !t.BlockedDomains.empty() || t.Location;
}

// Unlike HasSettings, this tests only for presence, so a MaxUses of 0 is sent as max_uses 0.
// Location is left to the caller.
void MessagesSettings(const BuiltinTool& t, Json& out) {
  if (t.MaxUses) out["max_uses"] = *t.MaxUses;
  if (!t.AllowedDomains.empty()) out["allowed_domains"] = t.AllowedDomains;
  if (!t.BlockedDomains.empty()) out["blocked_domains"] = t.BlockedDomains;
}

}  // namespace

// Sorts the "tools" option into functions and built-in tools; a null result means success. A list
// of one type replaces its output vector, while a mixed list is appended item by item. If a mixed
// list fails, the items before the bad one have already been added, so callers must discard both
// vectors on error.
Err SplitTools(const Options& options, std::vector<Tool>& tools, std::vector<BuiltinTool>& builtins) {
  auto it = options.find("tools");
  if (it == options.end()) return nullptr;
  const OptionValue& v = it->second;
  if (auto* list = std::get_if<std::vector<Tool>>(&v)) {
    tools = *list;
    return nullptr;
  }
  if (auto* list = std::get_if<std::vector<BuiltinTool>>(&v)) {
    builtins = *list;
    return nullptr;
  }
  auto refuse_json = [](const Json& j) { return support::NewError("invalid tool type " + std::string(j.type_name())); };
  if (auto* list = std::get_if<std::vector<ToolItem>>(&v)) {
    for (const auto& item : *list) {
      if (auto* t = std::get_if<Tool>(&item)) tools.push_back(*t);
      else if (auto* b = std::get_if<BuiltinTool>(&item)) builtins.push_back(*b);
      else return refuse_json(std::get<Json>(item));
    }
    return nullptr;
  }
  // JSON null and an empty array both mean no tools. A non-empty array is refused by the type of
  // its first element: [1] gives "invalid tool type number". Other JSON values fall through to the
  // general error.
  if (auto* j = std::get_if<Json>(&v)) {
    if (j->is_null()) return nullptr;
    if (j->is_array()) {
      if (!j->empty()) return refuse_json((*j)[0]);
      return nullptr;
    }
  }
  return support::NewError("tools must be []Tool, []BuiltinTool or []any");
}

// Each supported pair of format and kind returns from its own branch. Whatever matches none of
// them, including a kind whose settings failed a condition, reaches the refusal at the end.
Result<Json> WireFormat::BuiltinToolJson(const BuiltinTool& t) const {
  if (t.Kind == "native") {
    // A native definition is already in the shape of one format, so it is copied only for that
    // format and refused for the others.
    if (t.APIFormat == Format) return CloneValue(t.Definition);
    return support::Fail(NoTool(Format, t.Kind));
  }
  if (Format == "chat" && t.Kind == "web_search") {
    if ((t.MaxUses && *t.MaxUses != 0) || !t.AllowedDomains.empty() || !t.BlockedDomains.empty()) {
      return support::Fail(NoTool(Format, t.Kind));
    }
    // This is the value of web_search_options, not an entry of the tools list; AddTools stores it
    // accordingly. It is an empty object when no location is given.
    Json out = Json::object();
    if (t.Location) out["user_location"] = {{"type", "approximate"}, {"approximate", LocationFields(*t.Location)}};
    return out;
  }
  if (Format == "responses") {
    if (t.Kind == "web_search") {
      // A MaxUses that is present is refused even when it is 0, unlike in the "chat" branch above.
      if (t.MaxUses || !t.BlockedDomains.empty()) return support::Fail(NoTool(Format, t.Kind));
      Json out = {{"type", "web_search"}};
      if (!t.AllowedDomains.empty()) out["filters"] = {{"allowed_domains", t.AllowedDomains}};
      if (t.Location) {
        Json loc = LocationFields(*t.Location);
        loc["type"] = "approximate";
        out["user_location"] = std::move(loc);
      }
      return out;
    }
    if (t.Kind == "code_execution") return Json{{"type", "code_interpreter"}, {"container", {{"type", "auto"}}}};
    if (t.Kind == "image_generation") return Json{{"type", "image_generation"}};
  }
  if (Format == "messages") {
    if (t.Kind == "web_search") {
      Json out = {{"type", "web_search_20260209"}, {"name", "web_search"}};
      MessagesSettings(t, out);
      if (t.Location) {
        Json loc = LocationFields(*t.Location);
        loc["type"] = "approximate";
        out["user_location"] = std::move(loc);
      }
      return out;
    }
    if (t.Kind == "web_fetch") {
      Json out = {{"type", "web_fetch_20260209"}, {"name", "web_fetch"}};
      MessagesSettings(t, out);
      return out;
    }
    if (t.Kind == "code_execution") return Json{{"type", "code_execution_20260521"}, {"name", "code_execution"}};
  }
  if (Format == "gemini") {
    // With any setting present the condition fails and control drops to the refusal at the end, so
    // settings are not lost silently.
    if (t.Kind == "web_search" && !HasSettings(t)) return Json{{"googleSearch", Json::object()}};
    if (t.Kind == "web_fetch" && !HasSettings(t)) return Json{{"urlContext", Json::object()}};
    if (t.Kind == "code_execution") return Json{{"codeExecution", Json::object()}};
  }
  return support::Fail(NoTool(Format, t.Kind));
}

// Writes the tools and then the tool choice into body. Functions come before built-in tools in the
// list. On an error body may already hold some of these fields, so it must not be sent.
Err WireFormat::AddTools(Json& body, const Options& o, const std::vector<Tool>& tools,
                         const std::vector<BuiltinTool>& builtins) const {
  Json list = Json::array();
  // Used by the last branch of the loop, which gathers its functions into a single list entry: two
  // functions give one functionDeclarations array of length two.
  Json declarations = Json::array();
  for (const auto& t : tools) {
    if (Format == "chat") {
      Json fn = {{"name", t.Name}, {"description", t.Description}, {"parameters", t.Schema()}};
      if (t.Strict) fn["strict"] = true;
      list.push_back({{"type", "function"}, {"function", std::move(fn)}});
    } else if (Format == "responses") {
      list.push_back({{"type", "function"}, {"name", t.Name}, {"description", t.Description}, {"parameters", t.Schema()},
                      {"strict", t.Strict}});
    } else if (Format == "messages") {
      Json e = {{"name", t.Name}, {"description", t.Description}, {"input_schema", t.Schema()}};
      if (t.Strict) e["strict"] = true;
      list.push_back(std::move(e));
    } else {
      // Strict mode has no counterpart here, so it is refused. "responses" sends the flag either
      // way, and the other two send it only when it is true.
      if (t.Strict) return Failure(kind::kUnsupportedFeature, "the gemini API format has no strict tool mode");
      declarations.push_back({{"name", t.Name}, {"description", t.Description}, {"parametersJsonSchema", t.Schema()}});
    }
  }
  if (!declarations.empty()) list.push_back({{"functionDeclarations", std::move(declarations)}});
  for (const auto& b : builtins) {
    auto j = BuiltinToolJson(b);
    if (!j) return j.error();
    // This search is a field of the body, not a tool. If it is the only one requested, the list
    // stays empty and no tools field is written.
    if (Format == "chat" && b.Kind == "web_search") {
      body["web_search_options"] = std::move(*j);
      continue;
    }
    if (Format == "responses" && b.Kind == "web_search") body["include"] = Json::array({"web_search_call.action.sources"});
    list.push_back(std::move(*j));
  }
  if (!list.empty()) body["tools"] = std::move(list);

  auto choice_it = o.find("tool_choice");
  bool has_choice = choice_it != o.end();
  const Tool* forced = has_choice ? std::get_if<Tool>(&choice_it->second) : nullptr;
  // A tool without a name cannot be forced. It is then handled through its JSON form in choice,
  // like other unnamed choices.
  if (forced != nullptr && forced->Name.empty()) forced = nullptr;
  Json choice;  // the choice as JSON when it is not a named tool
  if (has_choice) {
    if (auto* j = std::get_if<Json>(&choice_it->second)) choice = *j;
    else if (auto* t = std::get_if<Tool>(&choice_it->second)) choice = t->ToJson();
  }
  if (Format == "chat" && has_choice) {
    body["tool_choice"] = forced ? Json{{"type", "function"}, {"function", {{"name", forced->Name}}}} : choice;
  } else if (Format == "responses" && has_choice) {
    body["tool_choice"] = forced ? Json{{"type", "function"}, {"name", forced->Name}} : choice;
  } else if (Format == "gemini" && has_choice) {
    Json g = Json::object();
    if (forced) {
      g["mode"] = "ANY";
      g["allowedFunctionNames"] = Json::array({forced->Name});
    } else if (choice.is_string()) {
      // "required" maps to "ANY"; other strings are only upper-cased, so "auto" becomes "AUTO".
      std::string mode = choice.get<std::string>();
      g["mode"] = mode == "required" ? "ANY" : support::ToUpperSimple(mode);
    } else {
      g["mode"] = "";
    }
    body["toolConfig"] = {{"functionCallingConfig", std::move(g)}};
  } else if (Format == "messages" && (has_choice || o.count("parallel_tool_calls"))) {
    // Starting from auto lets parallel_tool_calls work without a tool_choice: false alone gives
    // {"type":"auto","disable_parallel_tool_use":true}. A string other than "none" or "required"
    // also stays auto.
    Json t = {{"type", "auto"}};
    bool none = choice.is_string() && choice == "none";
    if (forced) t = {{"type", "tool"}, {"name", forced->Name}};
    else if (none) t = {{"type", "none"}};
    else if (choice.is_string() && choice == "required") t = {{"type", "any"}};
    // With "none" no tool can be called, so the flag is neither sent nor checked for its type.
    if (o.count("parallel_tool_calls") && !none) {
      const Json* p = OptionJson(o, "parallel_tool_calls");
      if (p == nullptr || !p->is_boolean()) return support::NewError("parallel_tool_calls must be a bool");
      // The target field has the opposite meaning, hence the negation.
      t["disable_parallel_tool_use"] = !p->get<bool>();
    }
    body["tool_choice"] = std::move(t);
  }
  return nullptr;
}

}  // namespace tovami::telvano

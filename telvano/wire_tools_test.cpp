/*
 * Checks how tool options become request JSON in four wire formats: chat, responses, messages and
 * gemini. Each table row passes one set of options through the Tools helper, which builds a
 * one-turn request and reduces the outcome to a string, and compares that with the expected text.
 * Successes and refusals share the table, since a failure comes back as its message behind an
 * "error:" prefix. The comparison is of whole strings, so key order, array order and omitted
 * fields all count.
 */
#include <gtest/gtest.h>

#include "telvano/wire.h"

namespace tovami::telvano {
namespace {

Tool Fn(std::string name, bool strict = false) {
  Tool t;
  t.Name = std::move(name);
  t.Strict = strict;
  return t;
}
BuiltinTool Builtin(std::string kind) {
  BuiltinTool b;
  b.Kind = std::move(kind);
  return b;
}

// The body without its model and turns, or the failure's message.
std::string Tools(const std::string& format, Options o) {
  auto r = WireFormat(format, "").Build({"m", {UserText("hi")}, std::move(o), nullptr}, false);
  // The error has to be returned before the body is read. A body here starts with "{", so the
  // prefix keeps the two outcomes apart.
  if (!r) return "error:" + r.error()->Message();
  Json body = r->Body;
  // The list spans the formats, so a body need not hold every key named here. What remains comes
  // from the options: messages with no options must reduce to "{}".
  for (const char* k : {"model", "messages", "input", "contents", "max_tokens"}) body.erase(k);
  return JsonText(body);
}

TEST(BuildTools, FunctionAndBuiltinToolsPerFormat) {
  // Only the city is set, and chat's expected output has just that, so empty location fields are
  // left out. Gemini takes a plain web_search but refuses this one because of its location.
  BuiltinTool located = Builtin("web_search");
  located.Location = UserLocation{"Paris", "", "", ""};
  // An explicit 0 is not the same as no limit set: chat accepts it and writes empty search
  // options, messages sends "max_uses":0, and responses refuses it although it takes a plain
  // web_search.
  BuiltinTool zero = Builtin("web_search");
  zero.MaxUses = 0;
  // Copied from the zero case, so it carries both the limit of 0 and the blocked domain into the
  // messages row.
  BuiltinTool blocked = zero;
  blocked.BlockedDomains = {"x.com"};
  BuiltinTool three = Builtin("web_search");
  three.MaxUses = 3;
  // The allowed domain appears in none of the expected outputs: the formats that take
  // code_execution drop it without an error.
  BuiltinTool code = Builtin("code_execution");
  code.AllowedDomains = {"a"};
  // A native tool is bound to the format it names. Responses emits its definition as given, while
  // messages refuses it.
  BuiltinTool native = Builtin("native");
  native.APIFormat = "responses";
  native.Definition = {{"type", "mcp"}, {"server_label", "s"}};
  // Its own schema replaces the default of an object with empty properties, which the tools
  // without parameters get.
  Tool with_params = Fn("g");
  with_params.Parameters = Json{{"type", "object"}};
  struct Case {
    std::string format;
    OptionValue tools;
    std::string want;
  };
  // Function tools come out ahead of built-in ones whatever their input order: responses gets
  // web_search, then f, and writes f first. Gemini also gathers a and b into one
  // functionDeclarations entry, though web_search stood between them. A null option counts as no
  // tools, but a string or an object item is an error.
  std::vector<Case> cases = {
      {"chat", std::vector<ToolItem>{located, Fn("f", true)},
       R"({"tools":[{"function":{"description":"","name":"f","parameters":{"properties":{},"type":"object"},"strict":true},"type":"function"}],)"
       R"("web_search_options":{"user_location":{"approximate":{"city":"Paris"},"type":"approximate"}}})"},
      {"chat", std::vector<BuiltinTool>{zero}, R"({"web_search_options":{}})"},
      {"chat", std::vector<BuiltinTool>{three}, R"(error:the "chat" API format does not support web_search or its settings)"},
      {"chat", std::vector<BuiltinTool>{code}, R"(error:the "chat" API format does not support code_execution or its settings)"},
      {"responses", std::vector<ToolItem>{Builtin("web_search"), Fn("f"), code, Builtin("image_generation"), native},
       R"({"include":["web_search_call.action.sources"],"tools":[{"description":"","name":"f","parameters":{"properties":{},"type":"object"},"strict":false,"type":"function"},)"
       R"({"type":"web_search"},{"container":{"type":"auto"},"type":"code_interpreter"},{"type":"image_generation"},{"server_label":"s","type":"mcp"}]})"},
      {"responses", std::vector<BuiltinTool>{zero}, R"(error:the "responses" API format does not support web_search or its settings)"},
      {"messages", std::vector<ToolItem>{blocked, code, Builtin("web_fetch"), with_params},
       R"({"tools":[{"description":"","input_schema":{"type":"object"},"name":"g"},)"
       R"({"blocked_domains":["x.com"],"max_uses":0,"name":"web_search","type":"web_search_20260209"},)"
       R"({"name":"code_execution","type":"code_execution_20260521"},{"name":"web_fetch","type":"web_fetch_20260209"}]})"},
      {"messages", std::vector<BuiltinTool>{native}, R"(error:the "messages" API format does not support native or its settings)"},
      {"messages", std::vector<BuiltinTool>{Builtin("image_generation")},
       R"(error:the "messages" API format does not support image_generation or its settings)"},
      {"gemini", std::vector<ToolItem>{Fn("a"), Builtin("web_search"), Fn("b"), Builtin("web_fetch"), code},
       R"({"tools":[{"functionDeclarations":[{"description":"","name":"a","parametersJsonSchema":{"properties":{},"type":"object"}},)"
       R"({"description":"","name":"b","parametersJsonSchema":{"properties":{},"type":"object"}}]},{"googleSearch":{}},{"urlContext":{}},{"codeExecution":{}}]})"},
      {"gemini", std::vector<Tool>{Fn("a", true)}, "error:the gemini API format has no strict tool mode"},
      {"gemini", std::vector<BuiltinTool>{located}, R"(error:the "gemini" API format does not support web_search or its settings)"},
      {"chat", Json("x"), "error:tools must be []Tool, []BuiltinTool or []any"},
      {"chat", std::vector<ToolItem>{Fn("a"), Json::object()}, "error:invalid tool type object"},
      {"chat", Json(), "{}"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports all failing rows, each marked with
  // its format and expected text.
  for (const auto& c : cases) EXPECT_EQ(Tools(c.format, {{"tools", c.tools}}), c.want) << c.format << " " << c.want;
}

TEST(BuildTools, ToolChoicePerFormat) {
  struct Case {
    std::string format;
    Options o;
    std::string want;
  };
  // A tool given as the choice contributes only its name. In messages, parallel_tool_calls is
  // folded into tool_choice: false alone yields type "auto" with parallel use disabled. With
  // "none" the flag isn't even checked, so "x" passes there but fails beside "auto".
  std::vector<Case> cases = {
      {"chat", {{"tool_choice", Fn("f")}}, R"({"tool_choice":{"function":{"name":"f"},"type":"function"}})"},
      {"chat", {{"tool_choice", Json("required")}}, R"({"tool_choice":"required"})"},
      {"responses", {{"tool_choice", Fn("f")}}, R"({"tool_choice":{"name":"f","type":"function"}})"},
      {"responses", {{"tool_choice", Json("none")}}, R"({"tool_choice":"none"})"},
      {"gemini", {{"tool_choice", Json("required")}}, R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {"gemini", {{"tool_choice", Json("auto")}}, R"({"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
      {"gemini", {{"tool_choice", Fn("f")}},
       R"({"toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["f"],"mode":"ANY"}}})"},
      {"gemini", {{"tool_choice", Json(3)}}, R"({"toolConfig":{"functionCallingConfig":{"mode":""}}})"},
      {"messages", {{"parallel_tool_calls", Json(false)}}, R"({"tool_choice":{"disable_parallel_tool_use":true,"type":"auto"}})"},
      {"messages", {{"tool_choice", Json("none")}, {"parallel_tool_calls", Json("x")}}, R"({"tool_choice":{"type":"none"}})"},
      {"messages", {{"tool_choice", Json("auto")}, {"parallel_tool_calls", Json("x")}}, "error:parallel_tool_calls must be a bool"},
      {"messages", {{"tool_choice", Json("required")}}, R"({"tool_choice":{"type":"any"}})"},
      {"messages", {{"tool_choice", Fn("f")}}, R"({"tool_choice":{"name":"f","type":"tool"}})"},
      {"messages", {}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tools(c.format, c.o), c.want) << c.format << " " << c.want;
}

}  // namespace
}  // namespace tovami::telvano

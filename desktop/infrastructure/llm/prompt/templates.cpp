/*
 * Turns two recipe documents into chat requests for spelling selection, formatting and
 * translation. Selected decodes both documents once, runs the lexicon over the selection examples
 * to build the opening turns, and hands everything to an immutable SelectedTemplates. Each request
 * then starts from those stored parts and adds the user's text as the last turn. Formatting picks
 * its wording by the script of the text, translation by the target language. A malformed recipe
 * stops loading, and an unsupported scene or target is returned as an error before a request is
 * built.
 */
#include "desktop/infrastructure/llm/prompt/templates.h"

#include <algorithm>

#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::llm::prompt {

using support::Fail;
using support::ObjectReader;

namespace {

// ordered_json keeps keys in insertion order, so the model sees the fields in the order the caller
// set them. The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would
// throw.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ReadExamples(ObjectReader& rd, std::string_view key, std::vector<FormatExample>& out) {
  rd.Objects(key, [&](ObjectReader& one) {
    FormatExample e;
    one.Field("source", e.Source);
    one.Field("output", e.Output);
    out.push_back(std::move(e));
  });
}

// Calls each for every entry of an optional table and stops at the first error. An absent or null
// table counts as empty and succeeds; another non-object value fails, so "format": [] gives
// "format: want an object".
support::Err ReadTable(const support::Json& json, std::string_view key,
                       const std::function<support::Err(const std::string&, const support::Json&)>& each) {
  const auto* table = support::FindKey(json, key);
  if (table == nullptr || table->is_null()) return nullptr;
  if (!table->is_object()) return support::NewError(std::string(key) + ": want an object");
  for (auto it = table->begin(); it != table->end(); ++it) {
    if (auto err = each(it.key(), it.value())) return err;
  }
  return nullptr;
}

support::Err NotObject(const std::string& where, const support::Json& v) {
  return v.is_object() ? nullptr : support::NewError(where + ": want an object");
}

std::string Quote(std::string_view s) { return support::Quote(s); }

// Other modes, such as "smart", get no punctuation instructions in the prompt at all.
bool PunctuationSection(std::string_view mode) { return mode == "full" || mode == "omit" || mode == "spaces"; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

support::Result<SelectionRecipe> DecodeSelectionRecipe(std::string_view text) {
  auto json = support::ParseJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail(support::NewError("selection recipe: want an object"));
  SelectionRecipe r;
  ObjectReader rd(*json, support::Decoding::kLenient, "selection recipe");
  rd.Field("selectionSystem", r.System);
  rd.Objects("selectionExamples", [&](ObjectReader& one) {
    SelectionExample e;
    one.Field("scene", e.Scene);
    one.Field("source", e.Source);
    one.Field("choice", e.Choice);
    one.Field("expectHypotheses", e.Expect);
    r.Examples.push_back(std::move(e));
  });
  // Field errors surface here, so this check must come before the second pass, which relies on the
  // examples having been read.
  if (auto err = rd.Finish()) return Fail(err);
  // The context tables, read apart because the reader has no field for a string table.
  const auto* list = support::FindKey(*json, "selectionExamples");
  // List element i fills r.Examples[i], so the first pass must have appended one example per
  // element in the same order.
  for (std::size_t i = 0; list != nullptr && list->is_array() && i < list->size(); ++i) {
    const auto* ctx = support::FindKey((*list)[i], "context");
    // An example without a context keeps its empty map, which is valid.
    if (ctx == nullptr || ctx->is_null()) continue;
    if (!ctx->is_object()) return Fail(support::NewError("selection recipe: context: want an object"));
    for (auto it = ctx->begin(); it != ctx->end(); ++it) {
      if (!it.value().is_string()) return Fail(support::NewError("selection recipe: context: want strings"));
      r.Examples[i].Context[it.key()] = it.value().get<std::string>();
    }
  }
  return r;
}

// Decodes the plain fields first, then the three keyed tables, whose keys are route, scene and
// target names and so can't be listed as fixed fields. Absent keys leave their members empty, and
// a missing translation is reported only when it is requested.
support::Result<FormatRecipe> DecodeFormatRecipe(std::string_view text) {
  auto json = support::ParseJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail(support::NewError("format recipe: want an object"));
  FormatRecipe r;
  ObjectReader rd(*json, support::Decoding::kLenient, "format recipe");
  ReadExamples(rd, "editingExamples", r.EditingExamples);
  rd.Field("formatSystem", r.System);
  rd.Field("formatSystemHan", r.SystemHan);
  rd.Field("formatRules", r.Rules);
  rd.Field("formatRulesHan", r.RulesHan);
  rd.Field("prosePolicy", r.ProsePolicy);
  rd.Field("prosePolicyHan", r.ProsePolicyHan);
  rd.Field("punctuationRule", r.Punctuation);
  rd.Field("punctuationRuleHan", r.PunctuationHan);
  rd.Field("contextRules", r.ContextRules);
  rd.Field("contextRulesHan", r.ContextRulesHan);
  rd.Field("outputRule", r.Output);
  rd.Field("outputRuleHan", r.OutputHan);
  if (auto err = rd.Finish()) return Fail(err);
  if (auto err = ReadTable(*json, "routeInstructions", [&](const std::string& k, const support::Json& v) -> support::Err {
        // Errors carry the path of the bad entry, for example "routeInstructions.han: want a
        // string".
        if (!v.is_string()) return support::NewError("routeInstructions." + k + ": want a string");
        r.Routes[k] = v.get<std::string>();
        return nullptr;
      })) {
    return Fail(err);
  }
  if (auto err = ReadTable(*json, "format", [&](const std::string& k, const support::Json& v) -> support::Err {
        if (auto e = NotObject("format." + k, v)) return e;
        SceneRecipe s;
        ObjectReader one(v, support::Decoding::kLenient, "format." + k);
        one.Field("instruction", s.Instruction);
        one.Field("instructionHan", s.InstructionHan);
        // The scene is stored before Finish reports. That is harmless to callers, since an error
        // makes the whole decode return Fail and r is dropped.
        r.Scenes[k] = std::move(s);
        return one.Finish();
      })) {
    return Fail(err);
  }
  if (auto err = ReadTable(*json, "translate", [&](const std::string& k, const support::Json& v) -> support::Err {
        if (auto e = NotObject("translate." + k, v)) return e;
        TranslateTargetRecipe t;
        ObjectReader one(v, support::Decoding::kLenient, "translate." + k);
        one.Field("system", t.System);
        one.Field("rules", t.Rules);
        one.Field("route", t.Route);
        ReadExamples(one, "editingExamples", t.EditingExamples);
        if (auto e = one.Finish()) return e;
        if (auto e = ReadTable(v, "scenes", [&](const std::string& scene, const support::Json& list) -> support::Err {
              if (!list.is_array()) return support::NewError("translate." + k + ".scenes." + scene + ": want a list");
              // Creates the entry even when the list is empty, so a reader of Scenes has to test
              // for an empty list as well as a missing key.
              auto& out = t.Scenes[scene];
              for (const auto& item : list) {
                if (auto ne = NotObject("translate." + k + ".scenes." + scene, item)) return ne;
                FormatExample ex;
                ObjectReader er(item, support::Decoding::kLenient, "translate." + k + ".scenes." + scene);
                er.Field("source", ex.Source);
                er.Field("output", ex.Output);
                if (auto fe = er.Finish()) return fe;
                out.push_back(std::move(ex));
              }
              return nullptr;
            })) {
          return e;
        }
        r.Translate[k] = std::move(t);
        return nullptr;
      })) {
    return Fail(err);
  }
  return r;
}

std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Used both for the worked examples at load time and for the live request, so the model meets the
// real input in exactly the shape it was shown. A change to a key or its order here changes both
// together.
std::string SelectionText(const domain::SpellingPreparation& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["source"] = p.Source;
  nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.Context) ctx[k] = v;  // std::map: sorted
  j["context"] = std::move(ctx);
  j["scene"] = p.Scene;
  // With nothing unknown the key stays and holds null, not an empty value.
  if (p.Unknown.empty()) {
    j["unknownChineseCharacters"] = nullptr;
  } else {
    j["unknownChineseCharacters"] = p.Unknown;
  }
  nlohmann::ordered_json hyps = nlohmann::ordered_json::array();
  for (const auto& h : p.Hypotheses) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["id"] = h.ID;
    one["sourceSpan"] = h.Source;
    one["candidateSpellings"] = h.Candidates;
    one["status"] = h.Status;
    one["kind"] = h.Kind;
    hyps.push_back(std::move(one));
  }
  j["hypotheses"] = std::move(hyps);
  return Dump(j);
}

support::Result<std::shared_ptr<const SelectedTemplates>> Selected(const domain::SpellingLexicon& lexicon,
                                                                  std::string_view selection_doc,
                                                                  std::string_view format_doc) {
  auto selection = DecodeSelectionRecipe(selection_doc);
  if (!selection) return Fail(selection.error());
  auto format = DecodeFormatRecipe(format_doc);
  if (!format) return Fail(format.error());
  std::vector<Message> turns{{"system", selection->System}};
  for (const auto& ex : selection->Examples) {
    domain::SpellingContext ctx(ex.Context.begin(), ex.Context.end());
    auto prep = domain::Prepare(lexicon, ex.Source, ctx, ex.Scene);
    // The answers below are derived from the hypotheses found, so a lexicon change that finds more
    // or fewer than the recipe expects would silently teach different answers. Loading fails
    // instead: an example expecting 3 that yields 1 stops here.
    if (static_cast<int>(prep.Hypotheses.size()) != ex.Expect) {
      return Fail(support::NewError("selector example producer coverage changed"));
    }
    nlohmann::json answer = nlohmann::json::object();
    for (const auto& h : prep.Hypotheses) {
      // Replacing needs both the example's choice and a unique hypothesis. Under "replaceUnique",
      // a non-unique e0 and a unique e1 give {"e0":"keep","e1":"replace"}; under any other choice
      // both are "keep".
      answer[h.ID] = ex.Choice == "replaceUnique" && h.Status == "unique" ? "replace" : "keep";
    }
    turns.push_back({"user", SelectionText(prep)});
    turns.push_back({"assistant", JsonText(answer)});
  }
  return std::make_shared<const SelectedTemplates>(std::move(turns), std::move(*format));
}

ChatRequest SelectedTemplates::Selection(const domain::SpellingPreparation& p) const {
  // Works on a copy, because the stored opening turns are shared by all later requests.
  std::vector<Message> turns = selection_;
  turns.push_back({"user", SelectionText(p)});
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& h : p.Hypotheses) {
    // The schema itself forbids replacing a hypothesis that isn't unique, which matches the
    // answers in the worked examples.
    nlohmann::json allowed = h.Status == "unique" ? nlohmann::json::array({"keep", "replace"})
                                                  : nlohmann::json::array({"keep"});
    properties[h.ID] = {{"type", "string"}, {"enum", std::move(allowed)}};
    required.push_back(h.ID);
  }
  ChatRequest r = Chat(std::move(turns), 128);
  // With every ID required and additional properties refused, a conforming answer holds exactly
  // one decision per hypothesis. No hypotheses means an empty object.
  r.ResponseFormat = nlohmann::json{
      {"type", "json_object"},
      {"schema",
       {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
        {"additionalProperties", false}}}};
  return r;
}

std::pair<bool, bool> Profile(std::string_view text) {
  bool han = false, latin = false;
  for (char32_t cp : support::DecodeUtf8(text)) {
    // The lower bound leaves out code points below U+3400 even where IsHan would accept them, so a
    // text holding only 〇 (U+3007) has no Han. Such characters don't count against a text either:
    // ⺀我们 is still Han through its other two characters.
    if (cp >= 0x3400 && support::IsHan(cp)) han = true;
    else if (support::IsLatin(cp)) latin = true;
  }
  return {han, latin};
}

// A text with neither script, such as "12, 34.", is "mixed" just like one with both. Callers
// therefore can't read "mixed" as proof that Han or Latin is present.
std::string Route(std::string_view text) {
  auto [han, latin] = Profile(text);
  if (han && !latin) return "han";
  if (latin && !han) return "latin";
  return "mixed";
}

// Matches on the source alone; the output's script plays no part. The recipe's order is kept.
std::vector<FormatExample> ScriptExamples(const std::vector<FormatExample>& examples, std::string_view route) {
  std::vector<FormatExample> out;
  for (const auto& e : examples) {
    if (Route(e.Source) == route) out.push_back(e);
  }
  return out;
}

// Adds 128 to the count, then holds the result between 256 and 2048. A count of 100 gives 228 and
// is raised to 256, 200 gives 328, and 2000 gives 2128 and is cut to 2048. The floor applies up to
// 128 and the cap is reached at 1920.
std::int64_t FormatBudget(std::int64_t n) { return std::min<std::int64_t>(std::max<std::int64_t>(n + 128, 256), 2048); }

std::string FormatText(std::string_view text) { return "<source>" + std::string(text) + "</source>"; }

std::string FormatInput(std::string_view text, const domain::RewriteContext& context) {
  // Emptiness is tested on the bounded copy, so a context of nothing but white space adds no block
  // and the turn is the plain source element.
  domain::RewriteContext b = context.Bounded();
  if (b.Empty()) return FormatText(text);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!b.Screen.empty()) j["screen"] = b.Screen;
  if (!b.Before.empty()) j["before_cursor"] = b.Before;
  if (!b.After.empty()) j["after_cursor"] = b.After;
  if (!b.History.empty()) j["history"] = b.History;
  const std::string escaped = support::EscapeMarkup(Dump(j));
  return "<context>\n" + escaped + "\n</context>\n\n" + FormatText(text);
}

namespace {

// "search" is formatted as "chat"; the scene must then be one of the recipe's.
support::Result<std::string> CheckScene(const FormatRecipe& recipe, std::string_view scene) {
  // Callers must go on with the returned name, not their own argument. That way "search" finds the
  // recipe entries of "chat" and yields an identical request.
  std::string s = scene == "search" ? "chat" : std::string(scene);
  if (!recipe.Scenes.count(s)) return Fail(support::NewError("unsupported formatting scene " + Quote(s)));
  return s;
}

// Returns an empty string for a missing key; operator[] isn't available on a const map and would
// otherwise insert one.
std::string Lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

// Builds the sections in a fixed order, joined by blank lines. Takes the scene as it stands,
// without the "search" mapping or an error: an unknown scene yields a "# Scene" heading with
// nothing below it. Format checks the scene first.
std::string SelectedTemplates::SystemPrompt(std::string_view route, std::string_view scene,
                                            std::string_view punctuation) const {
  const FormatRecipe& f = format_;
  // "latin" and "mixed" share the general wording; only a purely Han text gets the Han variants.
  const bool han = route == "han";
  const SceneRecipe* sc = nullptr;
  if (auto it = f.Scenes.find(std::string(scene)); it != f.Scenes.end()) sc = &it->second;
  std::vector<std::string> parts;
  parts.push_back(han ? f.SystemHan : f.System);
  parts.push_back(han ? f.RulesHan : f.Rules);
  parts.push_back("# Scene\n\n" + (sc ? (han ? sc->InstructionHan : sc->Instruction) : std::string()));
  // The list scene leaves out the prose policy, here and in the translation prompt.
  if (scene != "list") parts.push_back(han ? f.ProsePolicyHan : f.ProsePolicy);
  parts.push_back(Lookup(f.Routes, std::string(route)));
  parts.push_back("# Context\n\n" + (han ? f.ContextRulesHan : f.ContextRules));
  if (PunctuationSection(punctuation)) parts.push_back("# Punctuation\n\n" + (han ? f.PunctuationHan : f.Punctuation));
  // A mixed text sees every editing example, while the other routes see just those whose source
  // has the same script.
  std::vector<FormatExample> examples = route == "mixed" ? f.EditingExamples : ScriptExamples(f.EditingExamples, route);
  std::vector<std::string> shown;
  for (const auto& e : examples) {
    shown.push_back(han ? "原文：" + e.Source + "\n输出：" + e.Output : "Input: " + e.Source + "\nOutput: " + e.Output);
  }
  parts.push_back("# Examples\n\n" + Join(shown, "\n\n"));
  parts.push_back("# Output\n\n" + (han ? f.OutputHan : f.Output));
  return Join(parts, "\n\n");
}

support::Result<ChatRequest> SelectedTemplates::Format(std::string_view text, std::string_view scene,
                                                      std::string_view punctuation,
                                                      const domain::RewriteContext& context) const {
  auto s = CheckScene(format_, scene);
  if (!s) return Fail(s.error());
  // The route comes from the text alone, so Latin words in the surrounding context don't turn a
  // Han text into a mixed one.
  std::vector<Message> turns{{"system", SystemPrompt(Route(text), *s, punctuation)},
                             {"user", FormatInput(text, context)}};
  // The budget counts code points, not bytes. Six Han characters count as 6 although they take 18
  // bytes in UTF-8.
  return Chat(std::move(turns), FormatBudget(static_cast<std::int64_t>(support::CodePointCount(text))));
}

std::string SelectedTemplates::TranslationSystemPrompt(std::string_view scene, std::string_view punctuation,
                                                       std::string_view target) const {
  const FormatRecipe& f = format_;
  // The wording follows the target here, not the source: English text going to zh-CN gets the Han
  // instructions, and Chinese text going to "en" gets the general ones.
  const bool han = target == "zh-CN";
  TranslateTargetRecipe t;
  if (auto it = f.Translate.find(std::string(target)); it != f.Translate.end()) t = it->second;
  std::string instruction;
  if (auto it = f.Scenes.find(std::string(scene)); it != f.Scenes.end()) {
    instruction = han ? it->second.InstructionHan : it->second.Instruction;
  }
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Splits the rules at line feeds. "a\nb" gives "a" and "b"; a final line feed gives one more,
  // empty line, which is why pos may equal the size. Empty rules add no line at all.
  while (pos <= t.Rules.size() && !t.Rules.empty()) {
    std::size_t lf = t.Rules.find('\n', pos);
    lines.push_back(t.Rules.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  lines.push_back(instruction);
  if (scene != "list") lines.push_back(han ? f.ProsePolicyHan : f.ProsePolicy);
  lines.push_back(t.Route);
  if (PunctuationSection(punctuation)) lines.push_back(han ? f.PunctuationHan : f.Punctuation);
  return t.System + "\n\n<rules>\n" + Join(lines, "\n") + "\n</rules>\n\n# Context\n\n" +
         (han ? f.ContextRulesHan : f.ContextRules);
}

support::Result<ChatRequest> SelectedTemplates::FormatTranslation(std::string_view text, std::string_view scene,
                                                                 std::string_view punctuation,
                                                                 std::string_view target,
                                                                 const domain::RewriteContext& context) const {
  // The checks run from general to specific, so each failure has its own message: an unknown
  // language, a known one without a recipe, then a recipe without examples for this scene.
  if (!domain::TranslationLanguage(target).Known()) {
    return Fail(support::NewError("unsupported translation target " + Quote(target)));
  }
  auto s = CheckScene(format_, scene);
  if (!s) return Fail(s.error());
  auto it = format_.Translate.find(std::string(target));
  if (it == format_.Translate.end()) {
    return Fail(support::NewError("missing translation recipe for " + Quote(target)));
  }
  const TranslateTargetRecipe& t = it->second;
  auto ex = t.Scenes.find(*s);
  if (ex == t.Scenes.end() || ex->second.empty()) {
    return Fail(support::NewError("missing translation examples for " + *s + "/" + std::string(target)));
  }
  std::vector<Message> turns{{"system", TranslationSystemPrompt(*s, punctuation, target)}};
  // The examples for the list scene come last, right before the real input, so the editing
  // examples go first and are turned into one-item lists to fit the expected form. In other scenes
  // the scene's examples lead and the editing answers stay as written.
  const bool list = *s == "list";
  const auto& first = list ? t.EditingExamples : ex->second;
  const auto& second = list ? ex->second : t.EditingExamples;
  for (const auto& e : first) {
    turns.push_back({"user", FormatText(e.Source)});
    turns.push_back({"assistant", list ? "1. " + e.Output : e.Output});
  }
  for (const auto& e : second) {
    turns.push_back({"user", FormatText(e.Source)});
    turns.push_back({"assistant", e.Output});
  }
  turns.push_back({"user", FormatInput(text, context)});
  // The count is doubled to leave room for a translation longer than its source: 100 code points
  // give 2 * 100 + 128 = 328, where Format would allow 256. The cap is reached at 960 code points.
  return Chat(std::move(turns), FormatBudget(2 * static_cast<std::int64_t>(support::CodePointCount(text))));
}

}  // namespace tovami::llm::prompt

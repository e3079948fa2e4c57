// Model choice by preferred families and version numbers, and reading a provider's model list.
#include <algorithm>
#include <charconv>
#include <regex>

#include "core/support/text.h"
#include "desktop/infrastructure/cloudpolish/service.h"

namespace tovami::cloudpolish {
namespace {

using Family = std::vector<std::string>;

// Families are listed in order of preference, and an id has to contain every term of a family. For
// google "flash-lite" stands before "flash" because "flash" also matches the lite ids.
const std::map<std::string, std::vector<Family>>& PreferredFamilies() {
  static const std::map<std::string, std::vector<Family>> table = {
      {"chatgpt", {{"luna"}, {"mini"}}},
      {"openai", {{"luna"}, {"mini"}}},
      {"openai-compatible", {{"luna"}, {"mini"}}},
      {"anthropic", {{"haiku"}}},
      {"anthropic-compatible", {{"haiku"}}},
      {"google", {{"flash-lite"}, {"flash"}}},
      {"deepseek", {{"flash"}, {"deepseek-chat"}}},
      {"openrouter",
       {{"openai/", "luna"}, {"anthropic/", "haiku"}, {"deepseek/", "flash"}, {"google/", "flash-lite"}}},
  };
  return table;
}

// Matched as plain substrings, so "exp" also rules out "experimental" and any other id with those
// letters in a row.
const std::vector<std::string>& ExcludedModelWords() {
  static const std::vector<std::string> words = {"preview", "exp",        "realtime", "audio",  "tts",
                                                 "image",   "transcribe", "embed",    "search", "vision"};
  return words;
}

// Dates and long build numbers are not versions.
const std::regex& VersionNoise() {
  // The date form is needed beside the long-number form: without it "2025-04-14" would lose only
  // 2025 and leave 4 and 14 looking like version parts.
  static const std::regex re("[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{4,}");
  return re;
}

}  // namespace

// The id must already be in lower case, since the words and terms are and the search is exact. An
// exclusion beats any family match.
bool Matches(std::string_view lower_id, const std::vector<std::string>& family) {
  for (const auto& w : ExcludedModelWords()) {
    if (lower_id.find(w) != std::string_view::npos) return false;
  }
  for (const auto& term : family) {
    if (lower_id.find(term) == std::string_view::npos) return false;
  }
  return true;
}

// Collects the runs of digits left after the noise is removed: "name-4.1-mini-2025-04-14" gives
// {4, 1}, and an id without digits gives an empty list.
std::vector<std::int64_t> Version(std::string_view id) {
  std::string rest = std::regex_replace(std::string(id), VersionNoise(), "");
  std::vector<std::int64_t> out;
  std::u32string text = support::DecodeUtf8(rest);
  std::u32string run;
  auto flush = [&] {
    if (run.empty()) return;
    std::string ascii;
    bool plain = true;
    for (char32_t c : run) {
      if (c > 0x7f) plain = false;
      ascii.push_back(static_cast<char>(c));
    }
    std::int64_t v = 0;
    // A run with non-ASCII digits, or one from_chars cannot read, counts as 0 instead of being
    // dropped, so the numbers after it keep their position. The narrowed characters in `ascii` are
    // then ignored.
    if (!plain || std::from_chars(ascii.data(), ascii.data() + ascii.size(), v).ec != std::errc()) v = 0;
    out.push_back(v);
    run.clear();
  };
  for (char32_t c : text) {
    // Code points from 128 to 255, such as a superscript two, do not count as digits and end the
    // run.
    bool digit = (c >= U'0' && c <= U'9') || (c >= 256 && support::IsDigit(c));
    if (digit) run.push_back(c);
    else flush();
  }
  // A number at the very end of the id has no following character to close it.
  flush();
  return out;
}

// Compares number by number, then prefers the longer version, so 4.1 beats 4. With equal versions
// the shorter id wins: "m-4" beats "m-4-2025-01-01". Two ids of equal version and length are not
// newer either way.
bool Newer(std::string_view a, std::string_view b) {
  auto va = Version(a), vb = Version(b);
  for (std::size_t i = 0; i < va.size() && i < vb.size(); ++i) {
    if (va[i] != vb[i]) return va[i] > vb[i];
  }
  if (va.size() != vb.size()) return va.size() > vb.size();
  return a.size() < b.size();
}

std::string DefaultModel(const std::string& provider, const std::vector<std::string>& ids) {
  auto it = PreferredFamilies().find(provider);
  if (it == PreferredFamilies().end()) return "";
  for (const auto& family : it->second) {
    // Points into `ids`, so the id is returned in the provider's own spelling although matching
    // used lower case.
    const std::string* best = nullptr;
    for (const auto& id : ids) {
      if (!Matches(support::ToLowerSimple(id), family)) continue;
      // Newer is strict, so on a full tie the id listed first stays.
      if (best == nullptr || Newer(id, *best)) best = &id;
    }
    // The first family with a match ends the search, even if a later family has a higher version:
    // google's "m-2.0-flash-lite" is chosen over "m-2.5-flash".
    if (best != nullptr) return *best;
  }
  return "";
}

telvano::ProviderSpec CodexSpec(std::string api_base) {
  telvano::ProviderSpec s;
  s.Name = "codex";
  s.APIBase = std::move(api_base);
  s.ModelsPath = "/models";
  s.Formats = {"responses"};
  return s;
}

// An unexpected outer shape gives an empty list, and an unusable entry is skipped without losing
// the rest.
std::vector<ModelInfo> ParseCodexModels(const nlohmann::json& body) {
  std::vector<ModelInfo> out;
  if (!body.is_object()) return out;
  auto models = body.find("models");
  if (models == body.end() || !models->is_array()) return out;
  for (const auto& item : *models) {
    if (!item.is_object()) continue;
    auto slug = item.find("slug");
    if (slug == item.end() || !slug->is_string() || slug->get<std::string>().empty()) continue;
    auto vis = item.find("visibility");
    // Only the exact text "hide" drops a model; a missing or non-text visibility keeps it.
    if (vis != item.end() && vis->is_string() && vis->get<std::string>() == "hide") continue;
    ModelInfo m;
    m.ID = slug->get<std::string>();
    auto name = item.find("display_name");
    if (name != item.end() && name->is_string()) m.DisplayName = name->get<std::string>();
    m.Raw = item;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ModelInfo> ParseModelList(const nlohmann::json& body) {
  std::vector<ModelInfo> out;
  if (!body.is_object()) return out;
  // Reads one list shape: the array's name, the field holding the id, and a prefix to cut, so
  // "models/m-2.5-flash" becomes "m-2.5-flash".
  auto read = [&](const char* list, const char* key, std::string_view strip) {
    auto items = body.find(list);
    if (items == body.end() || !items->is_array()) return;
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto id = item.find(key);
      if (id == item.end() || !id->is_string()) continue;
      ModelInfo m;
      m.ID = id->get<std::string>();
      if (!strip.empty() && m.ID.starts_with(strip)) m.ID.erase(0, strip.size());
      for (const char* k : {"display_name", "displayName", "name"}) {
        auto n = item.find(k);
        // The field already used as the id is not taken as the display name too. The string_view
        // makes this a comparison of text and not of pointers.
        if (n != item.end() && n->is_string() && k != std::string_view(key)) {
          m.DisplayName = n->get<std::string>();
          break;
        }
      }
      m.Raw = item;
      out.push_back(std::move(m));
    }
  };
  read("data", "id", "");
  // Tried only when "data" gave no usable entry, so the two shapes are never mixed.
  if (out.empty()) read("models", "name", "models/");
  return out;
}

support::Result<std::vector<ModelInfo>> ProviderModels(const support::Context& ctx, telvano::Provider& provider) {
  const auto& row = provider.TableRow();
  // Providers that page their list (Anthropic, Google) go through the client's paged listing;
  // one page would cut the list short.
  if (provider.Name != "codex" && row.ModelsPath != "-") {
    auto listed = provider.ListModels(ctx);
    if (!listed) return support::Fail(listed.error());
    std::vector<ModelInfo> out;
    for (auto& m : *listed) out.push_back({std::move(m.ID), std::move(m.DisplayName), std::move(m.Raw)});
    return out;
  }
  telvano::HTTPRequest request;
  // An empty path and the "-" marker both fall back to "/models", so the marker is never sent as a
  // path.
  request.Path = row.ModelsPath.empty() || row.ModelsPath == "-" ? "/models" : row.ModelsPath;
  bool codex = provider.Name == "codex";
  if (codex) request.Params["client_version"] = "1.0.0";
  telvano::Headers headers;
  if (provider.Name == "anthropic") headers["Anthropic-Version"] = {"2023-06-01"};
  auto response = provider.Request(ctx, "GET", "", &headers, nullptr, request, false);
  if (!response) return support::Fail(response.error());
  auto body = telvano::DecodeJson(response->Body);
  if (!body) {
    // For codex an unreadable body counts as an empty list, while for other providers it is an
    // error that keeps the parse failure as its cause.
    if (codex) return std::vector<ModelInfo>{};
    auto e = std::make_shared<telvano::Error>();
    e->Kind = telvano::kind::kAPIResponse;
    e->Msg = "model list is not JSON: " + support::MessageOf(body.error());
    e->CauseErr = body.error();
    return support::Fail(e);
  }
  return codex ? ParseCodexModels(*body) : ParseModelList(*body);
}

}  // namespace tovami::cloudpolish

#include "core/contracts/contracts.h"

#include <algorithm>
#include <array>

#include "core/support/json.h"

namespace tovami::contracts {
namespace {

void PutIdentity(Json& out, const Identity& identity) {
  out["session_id"] = identity.SessionID;
  out["generation"] = identity.Generation;
}

template <typename T>
void PutUnlessEmpty(Json& out, const char* key, const T& value) {
  if (value != T{}) out[key] = value;
}

void PutTextUnlessEmpty(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

}  // namespace

bool EventKind::Known() const {
  static const std::array<const EventKind*, 7> kAll = {
      &kSessionState, &kError, &kAudioLevel, &kDraftReplaced,
      &kRewriteStarted, &kCorrectionReady, &kCommitResult};
  return std::any_of(kAll.begin(), kAll.end(), [this](const EventKind* k) { return *k == *this; });
}

bool CommitOutcome::Known() const {
  return *this == kApplied || *this == kCopied || *this == kNotApplied || *this == kUnknown;
}

Json ToJson(const Identity& identity) {
  Json out = Json::object();
  PutIdentity(out, identity);
  return out;
}

Json ToJson(const Envelope& envelope) {
  Json out = Json::object();
  out["version"] = envelope.Version;
  PutIdentity(out, envelope.Identity);
  out["sequence"] = envelope.Sequence;
  out["kind"] = envelope.Kind.Text();
  PutUnlessEmpty(out, "revision", envelope.Revision);
  return out;
}

Json ToJson(const Event& event) {
  Json out = ToJson(event.Envelope);
  PutTextUnlessEmpty(out, "state", event.State.Text());
  PutTextUnlessEmpty(out, "text", event.Text);
  PutTextUnlessEmpty(out, "raw", event.Raw);
  PutTextUnlessEmpty(out, "source", event.Source);
  PutTextUnlessEmpty(out, "rewrite", event.Rewrite);
  PutTextUnlessEmpty(out, "scene", event.Scene);
  PutUnlessEmpty(out, "level", event.Level);
  PutTextUnlessEmpty(out, "outcome", event.Outcome.Text());
  PutUnlessEmpty(out, "no_input", event.NoInput);
  PutTextUnlessEmpty(out, "error", event.Error.Text());
  PutTextUnlessEmpty(out, "detail", event.Detail);
  out["at_ms"] = event.AtMs;
  return out;
}

Json ToJson(const Draft& draft) {
  Json out = Json::object();
  PutIdentity(out, draft.Identity);
  out["revision"] = draft.Revision;
  out["text"] = draft.Text;
  out["final"] = draft.Final;
  Json candidates = Json::array();
  for (const auto& c : draft.Candidates) candidates.push_back(Json(domain::ToJson(c)));
  out["candidates"] = std::move(candidates);
  if (!draft.Segments.empty()) out["segments"] = draft.Segments;
  PutTextUnlessEmpty(out, "tail", draft.Tail);
  return out;
}

Json ToJson(const KeyboardRankRequest& request) {
  Json out = Json::object();
  PutIdentity(out, request.Identity);
  PutUnlessEmpty(out, "allowCompletion", request.AllowCompletion);
  out["revision"] = request.Revision;
  PutTextUnlessEmpty(out, "preedit", request.Preedit);
  out["input"] = request.Input;
  out["before"] = request.Before;
  Json candidates = Json::array();
  for (const auto& c : request.Candidates) candidates.push_back(Json(domain::ToJson(c)));
  out["candidates"] = std::move(candidates);
  return out;
}

Json ToJson(const KeyboardRankResult& result) {
  Json out = Json::object();
  if (result.Completion) out["completion"] = Json(domain::ToJson(*result.Completion));
  PutIdentity(out, result.Identity);
  out["revision"] = result.Revision;
  Json candidates = Json::array();
  for (const auto& c : result.Candidates) candidates.push_back(Json(domain::ToJson(c)));
  out["candidates"] = std::move(candidates);
  out["template"] = result.Template;
  out["decision"] = result.Decision;
  return out;
}

namespace {

// Decodes each element of an array member with `decode`; the first failure is kept.
template <typename T, typename Decode>
support::Err DecodeList(const nlohmann::json& list, const char* key, std::vector<T>& out,
                        Decode decode) {
  if (list.is_null()) return nullptr;
  if (!list.is_array()) return support::NewError(std::string(key) + ": want an array");
  for (const auto& item : list) {
    auto decoded = decode(item);
    if (!decoded) return support::Wrap(key, decoded.error());
    out.push_back(std::move(*decoded));
  }
  return nullptr;
}

}  // namespace

support::Result<KeyboardRankRequest> KeyboardRankRequestFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return support::Fail(support::NewError("keyboard rank request: want an object"));
  KeyboardRankRequest out;
  nlohmann::json candidates;
  support::ObjectReader r(json, support::Decoding::kLenient, "keyboard rank request");
  r.Field("session_id", out.Identity.SessionID);
  r.Field("generation", out.Identity.Generation);
  r.Field("allowCompletion", out.AllowCompletion);
  r.Field("revision", out.Revision);
  r.Field("preedit", out.Preedit);
  r.Field("input", out.Input);
  r.Field("before", out.Before);
  r.Field("candidates", candidates);
  if (auto err = r.Finish()) return support::Fail(err);
  if (auto err = DecodeList(candidates, "candidates", out.Candidates,
                            [](const nlohmann::json& j) { return domain::KeyboardCandidateFromJson(j); })) {
    return support::Fail(support::Wrap("keyboard rank request", err));
  }
  return out;
}

support::Result<KeyboardRankResult> KeyboardRankResultFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return support::Fail(support::NewError("keyboard rank result: want an object"));
  KeyboardRankResult out;
  nlohmann::json completion;
  nlohmann::json candidates;
  support::ObjectReader r(json, support::Decoding::kLenient, "keyboard rank result");
  r.Field("completion", completion);
  r.Field("session_id", out.Identity.SessionID);
  r.Field("generation", out.Identity.Generation);
  r.Field("revision", out.Revision);
  r.Field("candidates", candidates);
  r.Field("template", out.Template);
  r.Field("decision", out.Decision);
  if (auto err = r.Finish()) return support::Fail(err);
  if (!completion.is_null()) {
    auto c = domain::KeyboardCompletionFromJson(completion);
    if (!c) return support::Fail(support::Wrap("keyboard rank result: completion", c.error()));
    out.Completion = std::move(*c);
  }
  if (auto err = DecodeList(candidates, "candidates", out.Candidates,
                            [](const nlohmann::json& j) { return domain::RankedCandidateFromJson(j); })) {
    return support::Fail(support::Wrap("keyboard rank result", err));
  }
  return out;
}

}  // namespace tovami::contracts

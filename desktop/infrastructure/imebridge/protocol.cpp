#include "desktop/infrastructure/imebridge/protocol.h"

#include "core/support/json.h"

namespace tovami::imebridge {

using OJson = nlohmann::ordered_json;

std::string DumpSafe(const OJson& value) { return support::SafeDump(value); }

std::string Encode(const Message& m) {
  OJson out = OJson::object();
  if (!m.RankingReason.empty()) out["rankingReason"] = m.RankingReason;
  if (m.EligibleCount) out["eligibleCount"] = *m.EligibleCount;
  if (m.RankRequest) out["rankRequest"] = contracts::ToJson(*m.RankRequest);
  if (m.RankResult) out["rankResult"] = contracts::ToJson(*m.RankResult);
  if (!m.Capabilities.empty()) out["capabilities"] = m.Capabilities;
  if (m.Request != 0) out["request"] = m.Request;
  if (m.VocabularyRevision != 0) out["vocabularyRevision"] = m.VocabularyRevision;
  if (m.Terms) {
    OJson terms = OJson::array();
    for (const auto& t : *m.Terms) terms.push_back(OJson{{"id", t.ID}, {"text", t.Text}, {"reading", t.Reading}});
    out["terms"] = std::move(terms);
  }
  if (!m.Status.empty()) out["status"] = m.Status;
  if (!m.Build.empty()) out["build"] = m.Build;
  if (m.Protocol != 0) out["protocol"] = m.Protocol;
  out["op"] = m.Op;
  out["activation"] = m.Activation;
  if (!m.Session.empty()) out["session"] = m.Session;
  if (!m.Client.empty()) out["client"] = m.Client;
  out["text"] = m.Text;
  if (m.Revision != 0) out["revision"] = m.Revision;
  return DumpSafe(out);
}

support::Result<Message> Decode(std::string_view line) {
  auto parsed = support::ParseJson(line, kMaxLineBytes);
  if (!parsed) return support::Fail(parsed.error());
  const support::Json& json = *parsed;
  if (!json.is_object()) return support::Fail(support::NewError("a message must be a JSON object"));
  Message m;
  support::Json eligible, rank_request, rank_result, terms;
  support::ObjectReader r(json, support::Decoding::kLenient, "message");
  r.Field("rankingReason", m.RankingReason);
  r.Field("eligibleCount", eligible);
  r.Field("rankRequest", rank_request);
  r.Field("rankResult", rank_result);
  r.Field("capabilities", m.Capabilities);
  r.Field("request", m.Request);
  r.Field("vocabularyRevision", m.VocabularyRevision);
  r.Field("terms", terms);
  r.Field("status", m.Status);
  r.Field("build", m.Build);
  r.Field("protocol", m.Protocol);
  r.Field("op", m.Op);
  r.Field("activation", m.Activation);
  r.Field("session", m.Session);
  r.Field("client", m.Client);
  r.Field("text", m.Text);
  r.Field("revision", m.Revision);
  if (auto err = r.Finish()) return support::Fail(err);
  if (!eligible.is_null()) {
    if (!eligible.is_number_unsigned() && !(eligible.is_number_integer() && eligible.get<std::int64_t>() >= 0)) {
      return support::Fail(support::NewError("message: eligibleCount: want an unsigned integer"));
    }
    m.EligibleCount = eligible.get<std::uint64_t>();
  }
  if (!rank_request.is_null()) {
    auto req = contracts::KeyboardRankRequestFromJson(rank_request);
    if (!req) return support::Fail(req.error());
    m.RankRequest = std::move(*req);
  }
  if (!rank_result.is_null()) {
    auto res = contracts::KeyboardRankResultFromJson(rank_result);
    if (!res) return support::Fail(res.error());
    m.RankResult = std::move(*res);
  }
  if (!terms.is_null()) {
    if (!terms.is_array()) return support::Fail(support::NewError("message: terms: want an array"));
    std::vector<domain::KeyboardTerm> list;
    for (const auto& item : terms) {
      if (!item.is_object()) return support::Fail(support::NewError("message: terms: want objects"));
      domain::KeyboardTerm t;
      support::ObjectReader tr(item, support::Decoding::kLenient, "term");
      tr.Field("id", t.ID);
      tr.Field("text", t.Text);
      tr.Field("reading", t.Reading);
      if (auto err = tr.Finish()) return support::Fail(err);
      list.push_back(std::move(t));
    }
    m.Terms = std::move(list);
  }
  return m;
}

}  // namespace tovami::imebridge

/*
 * Sends single days of usage to the account server and stores the ledger those days come from.
 * Client::Report validates everything locally, sends the day with a PUT and accepts the answer
 * only if it covers what was sent. Store reads and writes the ledger as versioned JSON and refuses
 * a file that breaks its rules instead of repairing it. Day::Valid is the shared gate: Report
 * applies it to the day sent and to the echo, and Store::Load to the recorded days.
 */
#include "desktop/infrastructure/usageupload/usageupload.h"

#include <chrono>

#include "desktop/infrastructure/storeformat/storeformat.h"
#include "platform/key_protection.h"
#include "platform/stored_files.h"

namespace tovami::usageupload {

// Each error is a function-local static, built on the first call. Later calls return the same
// object, so callers can compare a result with it directly.
#define TOVAMI_FIXED_ERROR(name, text)                       \
  const support::Err& name() {                               \
    static const support::Err err = support::NewError(text); \
    return err;                                              \
  }
TOVAMI_FIXED_ERROR(ErrPayload, "usage_upload_payload")
TOVAMI_FIXED_ERROR(ErrAuthorization, "usage_upload_authorization")
TOVAMI_FIXED_ERROR(ErrHTTP, "usage_upload_http")
TOVAMI_FIXED_ERROR(ErrStore, "usage_upload_store")
#undef TOVAMI_FIXED_ERROR

namespace {

// A ledger holds a few years of days at most; far larger files are not ours.
constexpr std::int64_t kMaxLedgerBytes = 16 << 20;

bool RealDate(const std::string& d) {
  // The length is checked first because the fixed positions are read next, and the digits are
  // checked before stoi, which would throw on other text.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  auto num = [&](int at, int n) { return std::stoi(d.substr(at, n)); };
  std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)}, std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                  std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  return ymd.ok();
}

nlohmann::ordered_json DayJson(const Day& d) {
  nlohmann::ordered_json o;
  o["date"] = d.Date;
  o["visited"] = d.Visited;
  o["sessions"] = d.Sessions;
  o["speechMs"] = d.SpeechMs;
  o["words"] = d.Words;
  return o;
}

// A field that is absent leaves its default, so missing counts read as 0. A missing date stays
// empty, which Valid refuses later where it is applied. A non-null result means failure.
support::Err ReadDay(const support::Json& j, Day& d) {
  support::ObjectReader r(j, support::Decoding::kLenient, "day");
  r.Field("date", d.Date);
  r.Field("visited", d.Visited);
  r.Field("sessions", d.Sessions);
  r.Field("speechMs", d.SpeechMs);
  r.Field("words", d.Words);
  return r.Finish();
}

accounthttp::Failures Failures() { return {ErrPayload(), ErrAuthorization(), ErrHTTP()}; }

}  // namespace

bool Day::Valid() const {
  if (!RealDate(Date)) return false;
  if (Sessions < 0 || SpeechMs < 0 || Words < 0) return false;
  // The limits themselves are allowed. 86400000 is the number of milliseconds in 24 hours, 24 * 60
  // * 60 * 1000.
  if (Sessions > 10000 || SpeechMs > 86400000 || Words > 1000000) return false;
  // A day with any count above 0 must be marked visited; an unvisited day with 1 word is invalid.
  return Visited || (Sessions == 0 && SpeechMs == 0 && Words == 0);
}

support::Result<Client> Client::New(std::string_view origin, std::shared_ptr<platform::HttpClient> http) {
  auto o = accounthttp::ParseOrigin(origin, /*loopback_http=*/true);
  if (!o) return support::Fail(ErrPayload());
  return Client(*o, accounthttp::TransportOr(std::move(http)));
}

support::Result<Day> Client::Report(const support::Context& ctx, const Session& session, const std::string& source,
                                    const Day& day) const {
  if (source.size() != 32) return support::Fail(ErrPayload());
  // The session must have been issued by the very origin this client talks to; otherwise its
  // credentials would go to a different server. This and the other argument checks run before any
  // request is made.
  if (!session.Valid() || session.Issuer != origin_) return support::Fail(ErrAuthorization());
  if (!day.Valid()) return support::Fail(ErrPayload());
  nlohmann::ordered_json body;
  body["sourceId"] = source;
  body["productSlug"] = "tovami";
  body["date"] = day.Date;
  body["visited"] = day.Visited;
  body["sessions"] = day.Sessions;
  body["speechMs"] = day.SpeechMs;
  body["words"] = day.Words;
  auto text = storeformat::EncodeSafe(body);
  if (!text) return support::Fail(ErrPayload());
  auto data = accounthttp::Call(ctx, *http_, Failures(), origin_, session, "PUT", "/api/v1/usage", *text, Limit);
  if (!data) return support::Fail(data.error());
  Day echo;
  std::string product;
  support::ObjectReader r(*data, support::Decoding::kLenient, "usage");
  r.Field("date", echo.Date);
  r.Field("visited", echo.Visited);
  r.Field("sessions", echo.Sessions);
  r.Field("speechMs", echo.SpeechMs);
  r.Field("words", echo.Words);
  r.Field("productSlug", product);
  // Finish returns an error or null, so a non-null result is the failing case here.
  if (r.Finish() || !data->is_object()) return support::Fail(ErrPayload());
  // The echo may hold more than was sent but not less. For a day sent with 2 sessions and 40
  // words, an echo of 3 and 55 is accepted and returned, while one of 2 and 39 fails. Likewise an
  // unvisited day may come back visited, but not the other way round.
  if (product != "tovami" || !echo.Valid() || echo.Date != day.Date || (day.Visited && !echo.Visited) ||
      echo.Sessions < day.Sessions || echo.SpeechMs < day.SpeechMs || echo.Words < day.Words) {
    return support::Fail(ErrPayload());
  }
  return echo;
}

support::Result<Ledger> Store::Load() const {
  auto text = platform::ReadCapped(Path, kMaxLedgerBytes);
  if (!text) {
    if (!platform::IsNotFound(text.error())) return support::Fail(text.error());
    // 16 random bytes become the 32 hex characters that Report and the check below require. The id
    // exists only in the returned ledger: unless the caller saves it, the next load makes a
    // different one.
    auto source = platform::SecureRandom(16);
    if (!source) return support::Fail(source.error());
    Ledger fresh;
    fresh.Source = storeformat::Hex(*source);
    return fresh;
  }
  if (static_cast<std::int64_t>(text->size()) > kMaxLedgerBytes) return support::Fail(ErrStore());
  auto json = support::ParseJson(*text);
  if (!json || !json->is_object()) return support::Fail(ErrStore());
  Ledger l;
  // The struct's default is 1, which would let a file without a version pass; 0 makes the check
  // below refuse it.
  l.Version = 0;
  support::Json days, acked;
  support::ObjectReader r(*json, support::Decoding::kLenient, "ledger");
  r.Field("version", l.Version);
  r.Field("account", l.Account);
  r.Field("source", l.Source);
  r.Field("days", days);
  r.Field("acked", acked);
  if (r.Finish()) return support::Fail(ErrStore());
  if (l.Version != 1 || l.Source.size() != 32 || !storeformat::IsHex(l.Source)) return support::Fail(ErrStore());
  // Both maps are read by the same loop, but only recorded days must be valid and stand under
  // their own date. Acknowledged copies need only decode, since they serve for comparison.
  for (auto [json_map, out, check] : {std::tuple{&days, &l.Days, true}, std::tuple{&acked, &l.Acked, false}}) {
    // A missing or null map leaves the ledger's map empty.
    if (json_map->is_null()) continue;
    if (!json_map->is_object()) return support::Fail(ErrStore());
    for (auto it = json_map->begin(); it != json_map->end(); ++it) {
      Day d;
      if (ReadDay(it.value(), d)) return support::Fail(ErrStore());
      if (check && (!d.Valid() || d.Date != it.key())) return support::Fail(ErrStore());
      (*out)[it.key()] = d;
    }
  }
  return l;
}

support::Err Store::Save(const Ledger& ledger) const {
  nlohmann::ordered_json o;
  // The constant is written whatever ledger.Version holds, because Load accepts no other value.
  o["version"] = 1;
  o["account"] = ledger.Account;
  o["source"] = ledger.Source;
  for (auto [key, map] : {std::pair{"days", &ledger.Days}, std::pair{"acked", &ledger.Acked}}) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [date, day] : *map) m[date] = DayJson(day);
    o[key] = std::move(m);
  }
  auto text = storeformat::EncodeSafe(o);
  // An encoding failure returns here, before the existing file is replaced.
  if (!text) return text.error();
  // Flushed with its folder, as the other stores are.
  return platform::WriteReplacing(Path, *text);
}

}  // namespace tovami::usageupload

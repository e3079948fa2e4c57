/*
 * Turns notification data into JSON and back for two uses: talking to the account server and
 * keeping the ledger file. Client checks its arguments before a request goes out, then decodes the
 * answer leniently, so the server may add fields, and a page must also pass ValidatePage. Store
 * does the reverse of trusting its file: decoding is strict, and ValidateLedger runs both before a
 * save and after a load. The small readers are shared by both sides, so a change to a button or
 * time key affects the wire and the file together.
 */
#include "desktop/infrastructure/productnotifications/productnotifications.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/support/text.h"
#include "platform/key_protection.h"
#include "platform/stored_files.h"

namespace tovami::productnotifications {

namespace {

using OJson = nlohmann::ordered_json;
using support::Decoding;
using support::ObjectReader;

// The order is payload, authorization, HTTP status; accounthttp::Call picks from these, so a 401
// surfaces as ErrAuthorization and a 302 as an error that unwraps to ErrHTTP.
accounthttp::Failures Failures() { return {ErrPayload(), ErrAuthorization(), ErrHTTP()}; }

// Writes null rather than leaving the key out, so a stored record has the same keys whether or not
// the time is set.
OJson TimeOrNull(const std::optional<Time>& t) { return t ? OJson(storeformat::FormatTime(*t)) : OJson(nullptr); }

// Reads a time that may be null or absent.
void OptionalTime(ObjectReader& r, std::string_view key, std::optional<Time>& out, support::Err& err) {
  std::string text;
  r.Field(key, text);
  // An empty string counts as no time as well, and out keeps whatever it held.
  if (text.empty()) return;
  auto t = storeformat::ParseTime(text);
  if (!t) {
    // The reader knows nothing of a malformed time, so it travels in err and callers must test err
    // as well as Finish. The first error wins.
    if (!err) err = t.error();
    return;
  }
  out = *t;
}

void ReadButton(ObjectReader& r, Button& b) {
  r.Field("id", b.ID);
  r.Field("label", b.Label);
  r.Field("action", b.Action);
  r.Field("url", b.URL);
}

OJson ButtonJson(const Button& b) {
  OJson o;
  o["id"] = b.ID;
  o["label"] = b.Label;
  o["action"] = b.Action;
  // A dismiss button therefore has three keys, and reading it back leaves URL empty.
  if (!b.URL.empty()) o["url"] = b.URL;
  return o;
}

void ReadReceipt(ObjectReader& r, Receipt& out, support::Err& err) {
  OptionalTime(r, "receivedAt", out.ReceivedAt, err);
  OptionalTime(r, "readAt", out.ReadAt, err);
  OptionalTime(r, "dismissedAt", out.DismissedAt, err);
  r.Field("actionIds", out.ActionIDs);
}

void ReadMessage(ObjectReader& r, Message& m, support::Err& err) {
  r.Field("id", m.ID);
  r.Field("productSlug", m.ProductSlug);
  r.Field("title", m.Title);
  r.Field("body", m.Body);
  r.Objects("buttons", [&](ObjectReader& b) {
    // Added first and filled in place. The reference from back() is used only inside this
    // callback, since the next emplace_back may move the elements.
    m.Buttons.emplace_back();
    ReadButton(b, m.Buttons.back());
  });
  OptionalTime(r, "expiresAt", m.ExpiresAt, err);
  std::optional<Time> published;
  OptionalTime(r, "publishedAt", published, err);
  // Without a publishedAt the member keeps its default value, which ValidateMessage refuses.
  if (published) m.PublishedAt = *published;
  r.Object("receipt", [&](ObjectReader& rc) { ReadReceipt(rc, m.Receipt, err); });
}

}  // namespace

// Does not validate; Save does that first. Keys come out in the order they are assigned here, and
// records in the map's sorted order, so equal ledgers give equal text.
support::Result<std::string> EncodeLedger(const Ledger& l) {
  OJson records = OJson::object();
  for (const auto& [key, r] : l.Records) {
    OJson o;
    o["account"] = r.Account;
    o["messageId"] = r.MessageID;
    o["nativeId"] = r.NativeID;
    OJson buttons = OJson::array();
    for (const Button& b : r.Buttons) buttons.push_back(ButtonJson(b));
    o["buttons"] = r.Buttons.empty() ? OJson(nullptr) : buttons;
    o["hosts"] = r.Hosts.empty() ? OJson(nullptr) : OJson(r.Hosts);
    o["expiresAt"] = TimeOrNull(r.ExpiresAt);
    o["reservedAt"] = storeformat::FormatTime(r.ReservedAt);
    o["submittedAt"] = TimeOrNull(r.SubmittedAt);
    o["receiptPending"] = r.ReceiptPending;
    o["dismissed"] = r.Dismissed;
    records[key] = std::move(o);
  }
  OJson doc;
  // Written as a constant, not from l.Schema; Save has already refused a ledger with any other
  // schema.
  doc["schema"] = 1;
  doc["records"] = std::move(records);
  return storeformat::EncodeSafe(doc);
}

support::Result<Ledger> DecodeLedger(std::string_view text) {
  // Refuses text that goes on after the document, such as a ledger followed by a second object.
  if (storeformat::CheckTrailing(text) != storeformat::Trailing::kNone) return support::Fail(ErrStore());
  auto json = support::ParseJson(text);
  if (!json || !json->is_object()) return support::Fail(ErrStore());
  Ledger l;
  // Clears the default of 1, so that a 1 can come only from the document.
  l.Schema = 0;
  support::Err err;
  // Kept as raw JSON because its keys are notification ids, not fixed field names a strict reader
  // could check.
  support::Json records;
  ObjectReader r(*json, Decoding::kStrict, "ledger");
  r.Field("schema", l.Schema);
  r.Field("records", records);
  if (r.Finish() || !records.is_object()) return support::Fail(ErrStore());
  for (auto it = records.begin(); it != records.end(); ++it) {
    Record rec;
    ObjectReader rr(it.value(), Decoding::kStrict, "record");
    rr.Field("account", rec.Account);
    rr.Field("messageId", rec.MessageID);
    rr.Field("nativeId", rec.NativeID);
    rr.Objects("buttons", [&](ObjectReader& b) {
      rec.Buttons.emplace_back();
      ReadButton(b, rec.Buttons.back());
    });
    rr.Field("hosts", rec.Hosts);
    OptionalTime(rr, "expiresAt", rec.ExpiresAt, err);
    std::optional<Time> reserved;
    OptionalTime(rr, "reservedAt", reserved, err);
    if (reserved) rec.ReservedAt = *reserved;
    OptionalTime(rr, "submittedAt", rec.SubmittedAt, err);
    rr.Field("receiptPending", rec.ReceiptPending);
    rr.Field("dismissed", rec.Dismissed);
    // Returning at the first bad record also means err is still empty whenever a new record
    // starts.
    if (rr.Finish() || err) return support::Fail(ErrStore());
    // Keeps the key as found instead of rebuilding it from the record, which lets ValidateLedger
    // catch a record filed under the wrong one.
    l.Records[it.key()] = std::move(rec);
  }
  if (ValidateLedger(l)) return support::Fail(ErrStore());
  return l;
}

support::Result<Client> Client::New(std::string_view origin, std::shared_ptr<platform::HttpClient> http) {
  auto o = accounthttp::ParseOrigin(origin, /*loopback_http=*/false);
  if (!o) return support::Fail(ErrPayload());
  // Both requests dereference http_, and the caller may pass none, so TransportOr has to supply a
  // usable client.
  return Client(*o, accounthttp::TransportOr(std::move(http)));
}

support::Result<Page> Client::Inbox(const support::Context& ctx, const accounthttp::Session& session,
                                    const std::string& cursor) const {
  // An empty cursor asks for the first page. Anything else must be valid, because it goes into the
  // query unescaped.
  if (!cursor.empty() && !ValidCursor(cursor)) return support::Fail(ErrPayload());
  // Letters, digits, "_" and "-" need no form encoding.
  std::string query = cursor.empty() ? "" : "cursor=" + cursor + "&";
  // Cursor c-1 gives cursor=c-1&limit=20&productSlug=tovami. ValidatePage refuses 21 items, so
  // raising the limit means changing that rule too.
  query += "limit=20&productSlug=tovami";
  auto data = accounthttp::Call(ctx, *http_, Failures(), origin_, session, "GET", "/api/v1/notifications?" + query,
                                std::nullopt);
  if (!data) return support::Fail(data.error());
  // Presence is checked by hand because the defaults would hide a gap: a missing nextCursor would
  // look like the last page, a missing enabled like false.
  for (const char* key : {"items", "allowedActionHosts", "enabled", "nextCursor"}) {
    if (support::FindKey(*data, key) == nullptr) return support::Fail(ErrPayload());
  }
  const support::Json* items = support::FindKey(*data, "items");
  const support::Json* hosts = support::FindKey(*data, "allowedActionHosts");
  const support::Json* next = support::FindKey(*data, "nextCursor");
  if (!items->is_array() || !hosts->is_array() || !(next->is_string() || next->is_null())) {
    return support::Fail(ErrPayload());
  }
  Page page;
  support::Err err;
  ObjectReader r(*data, Decoding::kLenient, "page");
  r.Objects("items", [&](ObjectReader& m) {
    page.Items.emplace_back();
    ReadMessage(m, page.Items.back(), err);
  });
  r.Field("allowedActionHosts", page.AllowedActionHosts);
  r.Field("enabled", page.Enabled);
  if (next->is_string()) page.NextCursor = next->get<std::string>();
  // err collects time errors from all items, so one malformed time refuses the page.
  if (r.Finish() || err) return support::Fail(ErrPayload());
  if (support::Err invalid = ValidatePage(page, Now())) return support::Fail(invalid);
  return page;
}

support::Result<Receipt> Client::SendReceipt(const support::Context& ctx, const accounthttp::Session& session,
                                             const std::string& message_id, const std::string& event,
                                             const std::string& action_id) const {
  if (!ValidMessageID(message_id)) return support::Fail(ErrPayload());
  // An action id is required for the action event and forbidden for the other three.
  if (event == "action") {
    if (!ValidActionID(action_id)) return support::Fail(ErrPayload());
  } else if (event == "received" || event == "read" || event == "dismissed") {
    if (!action_id.empty()) return support::Fail(ErrPayload());
  } else {
    return support::Fail(ErrPayload());
  }
  // For action and button id open this yields
  // {"productSlug":"tovami","event":"action","actionId":"open"}.
  OJson body;
  body["productSlug"] = "tovami";
  body["event"] = event;
  if (!action_id.empty()) body["actionId"] = action_id;
  auto text = storeformat::EncodeSafe(body);
  if (!text) return support::Fail(ErrPayload());
  // A UUID needs no escaping as a path segment.
  auto data = accounthttp::Call(ctx, *http_, Failures(), origin_, session, "POST",
                                "/api/v1/notifications/" + message_id + "/receipt", *text);
  if (!data) return support::Fail(data.error());
  Receipt receipt;
  support::Err err;
  ObjectReader r(*data, Decoding::kLenient, "receipt");
  // Here the receipt is the whole data object, while an inbox message nests it under its own key.
  ReadReceipt(r, receipt, err);
  if (r.Finish() || err) return support::Fail(ErrPayload());
  return receipt;
}

support::Result<Ledger> Store::Load() const {
  auto info = platform::Inspect(Path);
  if (!info) return support::Fail(ErrStore());
  // No file is the normal first start and not an error.
  if (info->kind == platform::FileKind::kMissing) return Ledger{};
  // Only a regular file is read; a symbolic link is refused, even one that leads to a good ledger.
  if (info->kind != platform::FileKind::kRegular || info->size > kMaxLedgerBytes) return support::Fail(ErrStore());
  auto text = platform::ReadCapped(Path, kMaxLedgerBytes);
  // The file may grow after Inspect, so the length is checked again on what was actually read.
  if (!text || static_cast<std::int64_t>(text->size()) > kMaxLedgerBytes) return support::Fail(ErrStore());
  return DecodeLedger(*text);
}

support::Err Store::Save(const Ledger& ledger) const {
  if (Path.empty() || ValidateLedger(ledger)) return ErrStore();
  auto text = EncodeLedger(ledger);
  // The same limit as in Load, so a save cannot leave a file that the next load refuses for its
  // size.
  if (!text || static_cast<std::int64_t>(text->size()) > kMaxLedgerBytes) return ErrStore();
  auto info = platform::Inspect(Path);
  if (!info) return ErrStore();
  // Checked before writing, so a link or directory at the path is left as it is.
  if (info->kind != platform::FileKind::kMissing && info->kind != platform::FileKind::kRegular) return ErrStore();
  platform::WriteOptions options;
  options.temp_prefix = ".product-notifications-";
  if (platform::WriteReplacing(Path, *text, options)) return ErrStore();
  return nullptr;
}

}  // namespace tovami::productnotifications

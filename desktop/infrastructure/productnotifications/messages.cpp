/*
 * Decides whether a page of messages or a stored ledger may be used, and derives the hashed keys
 * that records go by. `ValidatePage` checks the limits and the host list, then passes each item to
 * `ValidateMessage`, which sends links to `ValidateURL`. `ValidateLedger` builds a message from
 * each record to put its buttons through the same rules. A null error means accepted; refusals
 * give one fixed error for payloads and another for the store, without saying which rule failed.
 */
#include "desktop/infrastructure/productnotifications/messages.h"

#include <openssl/sha.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/support/text.h"
#include "platform/ip_address.h"
#include "platform/url.h"

namespace tovami::productnotifications {

// Each use defines a function that builds its error at the first call and then returns a reference
// to that same object.
#define TOVAMI_FIXED_ERROR(name, text)                       \
  const support::Err& name() {                               \
    static const support::Err err = support::NewError(text); \
    return err;                                              \
  }
TOVAMI_FIXED_ERROR(ErrPayload, "product_notification_payload")
TOVAMI_FIXED_ERROR(ErrStore, "product_notification_store")
TOVAMI_FIXED_ERROR(ErrAuthorization, "product_notification_authorization")
TOVAMI_FIXED_ERROR(ErrHTTP, "product_notification_http")
TOVAMI_FIXED_ERROR(ErrDeferred, "product_notification_deferred")
TOVAMI_FIXED_ERROR(ErrStale, "product_notification_stale")
TOVAMI_FIXED_ERROR(ErrOpen, "product_notification_open")
#undef TOVAMI_FIXED_ERROR

namespace {

std::string Sha256Hex(std::string_view input) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // The high four bits come first, so byte 0xA5 gives "a5" and a digest gives 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool IsIPAddress(const std::string& host) {
  std::string bare = host;
  // Brackets are stripped so that "[::1]" is tested as "::1".
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return platform::IsIpAddress(bare);
}

}  // namespace

bool Session::Valid() const {
  return !Issuer.empty() && !Subject.empty() && Subject.size() <= 512 && !Token.empty() &&
         Token.find_first_of(" \t\r\n") == std::string::npos;
}

std::string Session::Key() const {
  std::string input = Issuer;
  // The zero byte keeps the fields apart: without it "ab" with "c" and "a" with "bc" would give
  // the same key. The token is left out, so a new token does not change the key.
  input.push_back('\0');
  input += Subject;
  input.push_back('\0');
  input += "tovami";
  return Sha256Hex(input);
}

bool Handled(const Receipt& r) { return r.ReceivedAt || r.ReadAt || r.DismissedAt || !r.ActionIDs.empty(); }

bool ValidMessageID(std::string_view text) {
  // Checks the 8-4-4-4-12 shape in either letter case, but not the version digits of a UUID.
  static const std::regex re("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
  return std::regex_match(text.begin(), text.end(), re);
}

bool ValidActionID(std::string_view text) {
  static const std::regex re("^[A-Za-z0-9_-]{1,32}$");
  return std::regex_match(text.begin(), text.end(), re);
}

bool ValidCursor(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Accepts lower-case DNS names of two labels or more, such as "a-1.example.com". Upper case is
// refused rather than folded, so listed hosts can be compared byte for byte; `ValidateURL` lowers
// the URL's host before it calls this.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  if (IsIPAddress(std::string(host))) return false;
  if (host.back() == '.') return false;
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    // Empty labels are kept here, so "a..b" gives three labels and is refused by the loop below.
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return false;
  std::string_view last = labels.back();
  for (std::string_view banned : {"localhost", "local", "internal", "lan", "home"}) {
    if (last == banned) return false;
  }
  // The last label needs a letter, which refuses names that end in a number even when they are not
  // complete IP addresses.
  if (std::none_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

bool ValidText(std::string_view text, std::size_t max, bool multiline) {
  if (text.empty() || !support::IsValidUtf8(text)) return false;
  std::u32string cps = support::DecodeUtf8(text);
  // The limit counts code points, not bytes, so a two-byte "é" counts once. Decoding comes after
  // the validity check above.
  if (cps.size() > max) return false;
  for (char32_t c : cps) {
    // Covers the ASCII controls, DEL and the range 0x80 to 0x9F. Multi-line text may still hold
    // tabs and line breaks.
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control && !(multiline && (c == '\t' || c == '\n' || c == '\r'))) return false;
  }
  return true;
}

support::Err ValidateURL(std::string_view url, const std::vector<std::string>& hosts) {
  // Tested on the raw text before parsing, because some URL parsers read a backslash as a slash or
  // drop line breaks.
  if (url.empty() || url.size() > 2048 || url.find_first_of("\r\n\t\\") != std::string_view::npos) {
    return ErrPayload();
  }
  // Without a default scheme, only absolute URLs parse; the check below keeps only https.
  auto u = platform::Url::Parse(std::string(url));
  if (!u) return ErrPayload();
  const std::string scheme = u->Get(platform::UrlPart::kScheme).value_or("");
  if (scheme != "https") return ErrPayload();
  // An opaque form ("https:host") has no "//" authority.
  std::string_view rest = url.substr(std::min(url.size(), scheme.size() + 1));
  if (rest.substr(0, 2) != "//") return ErrPayload();
  if (u->Get(platform::UrlPart::kUser) || u->Get(platform::UrlPart::kPassword)) return ErrPayload();
  // In that example the slash is found at 13, and 13 - 2 gives the 11 characters "example.com".
  // With no such sign the count stays huge and `substr` takes the rest.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (authority.find('@') != std::string_view::npos) return ErrPayload();
  if (auto port = u->Get(platform::UrlPart::kPort); port && *port != "443") return ErrPayload();
  std::string host = support::ToLowerSimple(u->Get(platform::UrlPart::kHost).value_or(""));
  if (!ValidHost(host)) return ErrPayload();
  // The match is exact: a listed "example.com" does not admit "a.example.com".
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return ErrPayload();
  return nullptr;
}

support::Err ValidateMessage(const std::vector<std::string>& hosts, support::WallTime now, const Message& m) {
  if (!ValidMessageID(m.ID) || m.ProductSlug != "tovami" || !ValidText(m.Title, 120, false) ||
      !ValidText(m.Body, 2000, true)) {
    return ErrPayload();
  }
  // A message may be dated up to 60 seconds ahead of `now`, which allows for clocks that differ a
  // little.
  if (m.PublishedAt.IsZero() || storeformat::ToWall(m.PublishedAt) > now + std::chrono::seconds(60)) return ErrPayload();
  if (m.Buttons.size() > 2) return ErrPayload();
  // An expiry equal to the publication time is refused, but one that has already passed is not
  // refused here.
  if (m.ExpiresAt && (m.ExpiresAt->IsZero() || storeformat::ToWall(*m.ExpiresAt) <= storeformat::ToWall(m.PublishedAt))) {
    return ErrPayload();
  }
  // Used twice: to refuse two buttons with one ID, and further down to check that the receipt
  // names only buttons of this message.
  std::set<std::string> ids;
  for (const Button& b : m.Buttons) {
    if (!ValidActionID(b.ID) || !ids.insert(b.ID).second || !ValidText(b.Label, 40, false)) return ErrPayload();
    if (b.Action == "dismiss") {
      // A link on a dismiss button is refused outright, since it would not go through
      // `ValidateURL`.
      if (!b.URL.empty()) return ErrPayload();
    } else if (b.Action == "open_url") {
      if (ValidateURL(b.URL, hosts)) return ErrPayload();
    } else {
      return ErrPayload();
    }
  }
  if (m.Receipt.ActionIDs.size() > 2) return ErrPayload();
  for (const std::string& id : m.Receipt.ActionIDs) {
    if (!ids.contains(id)) return ErrPayload();
  }
  return nullptr;
}

support::Err ValidatePage(const Page& page, support::WallTime now) {
  if (page.Items.size() > 20 || page.AllowedActionHosts.size() > 128) return ErrPayload();
  if (page.NextCursor && !ValidCursor(*page.NextCursor)) return ErrPayload();
  // The hosts are checked before the messages, whose links are then judged against this list.
  for (const std::string& h : page.AllowedActionHosts) {
    if (!ValidHost(h)) return ErrPayload();
  }
  std::set<std::string> ids;
  for (const Message& m : page.Items) {
    // One repeated ID, like one bad message, refuses the whole page.
    if (!ids.insert(m.ID).second) return ErrPayload();
    if (ValidateMessage(page.AllowedActionHosts, now, m)) return ErrPayload();
  }
  return nullptr;
}

support::Err ValidateLedger(const Ledger& ledger) {
  if (ledger.Schema != 1 || ledger.Records.size() > 4096) return ErrStore();
  for (const auto& [key, r] : ledger.Records) {
    if (r.Account.size() != 64 || !ValidMessageID(r.MessageID)) return ErrStore();
    // The key is computed again from the record's own fields, so a record filed under another key,
    // or edited since, is refused.
    if (r.NativeID != key || key != NativeID(r.Account, r.MessageID)) return ErrStore();
    if (r.ReservedAt.IsZero() || r.Buttons.size() > 2 || r.Hosts.size() > 128) return ErrStore();
    Message m;
    m.ID = r.MessageID;
    m.ProductSlug = "tovami";
    // The fixed title and body always pass, and `ReservedAt` serves as both publication time and
    // `now`, so in effect this call tests the buttons.
    m.Title = "ledger";
    m.Body = "ledger";
    m.Buttons = r.Buttons;
    m.PublishedAt = r.ReservedAt;
    if (ValidateMessage(r.Hosts, storeformat::ToWall(r.ReservedAt), m)) return ErrStore();
    // `ValidateURL` looks only at hosts that a button uses; this loop covers the others too.
    for (const std::string& h : r.Hosts) {
      if (!ValidHost(h)) return ErrStore();
    }
  }
  return nullptr;
}

std::string NativeID(std::string_view account, std::string_view message_id) {
  std::string input(account);
  input.push_back('\0');
  input += message_id;
  // The prefix has 15 characters and the digest 64, so each ID is 79 characters long.
  return "tovami.product." + Sha256Hex(input);
}

}  // namespace tovami::productnotifications

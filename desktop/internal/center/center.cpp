/*
 * Turns a JSON deployment profile into a checked Profile and gives it a stable identity. Parse
 * decodes and then validates; Encode writes the fields back in one fixed order, and Fingerprint
 * hashes that text, so layout, key order and unknown keys of the source document do not count.
 * Standard compares fingerprints with the reference document. The URL checks run from
 * ValidCenterURL through CheckHttpUrl to LoopbackHost, which judges addresses by their parsed
 * bytes.
 */
#include "desktop/internal/center/center.h"

#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/support/json.h"
#include "platform/url.h"

namespace tovami::center {
namespace {

// Placeholders for the deployment's origins; one line, keys in the fingerprint's order.
constexpr std::string_view kDocument =
    R"({"url":"https://api.tovami.example","authMode":"oidc","issuer":"https://id.tovami.example",)"
    R"("clientID":"tovami-desktop","resource":"https://api.tovami.example",)"
    R"("scopes":["openid","profile","offline_access","tovami.sync","waitlist:join"],)"
    R"("entitlement":"tovami.sync.hosted"})";
// A copy of its own, so that Standard never follows the active one.
constexpr std::string_view kStandardDocument =
    R"({"url":"https://api.tovami.example","authMode":"oidc","issuer":"https://id.tovami.example",)"
    R"("clientID":"tovami-desktop","resource":"https://api.tovami.example",)"
    R"("scopes":["openid","profile","offline_access","tovami.sync","waitlist:join"],)"
    R"("entitlement":"tovami.sync.hosted"})";

support::Result<Profile> Decode(std::string_view document) {
  auto json = support::ParseJson(document);
  if (!json) return support::Fail(json.error());
  if (!json->is_object()) return support::Fail(support::NewError("center profile must be a JSON object"));
  Profile p;
  support::ObjectReader r(*json, support::Decoding::kLenient);
  r.Field("url", p.URL);
  r.Field("authMode", p.AuthMode);
  r.Field("issuer", p.Issuer);
  r.Field("clientID", p.ClientID);
  r.Field("resource", p.Resource);
  // Missing and null both leave Scopes absent, while [] gives an empty list. Encode writes absent
  // scopes as null, so this keeps a decoded encoding equal to its source.
  if (const support::Json* s = support::FindKey(*json, "scopes"); s != nullptr && !s->is_null()) {
    std::vector<std::string> scopes;
    r.Field("scopes", scopes);
    p.Scopes = std::move(scopes);
  }
  r.Field("entitlement", p.Entitlement);
  // The fields above are not checked one by one; a wrong type, such as a number for the url,
  // surfaces here.
  if (support::Err e = r.Finish()) return support::Fail(e);
  return p;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes exactly four decimal parts and nothing after them. Short forms such as "127.1" and leading
// zeros, which some parsers read as octal, are refused. On failure `out` may be partly written.
bool ParseIPv4(std::string_view s, unsigned char out[4]) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && std::isdigit(static_cast<unsigned char>(s[n]))) v = v * 10 + (s[n++] - '0');
    // The scan above takes up to four digits, so "1270" arrives with n == 4 and is refused, while
    // v cannot pass 9999.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    out[i] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Sixteen bytes of an IPv6 text (with "::" and an optional IPv4 tail).
bool ParseIPv6(std::string_view s, unsigned char out[16]) {
  // `b` collects the written bytes without a hole, n counts them, and gap is the index where "::"
  // stood, or -1 without one.
  unsigned char b[16] = {};
  int n = 0, gap = -1;
  if (s.substr(0, 2) == "::") {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (n == 16) return false;
    std::size_t len = 0;
    unsigned v = 0;
    // A fifth digit is read only so that a group that is too long can be refused below.
    while (len < s.size() && len < 5 && std::isxdigit(static_cast<unsigned char>(s[len]))) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[len])));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++len;
    }
    // The digits just read belong to an IPv4 tail. s has not been advanced yet, so ParseIPv4 reads
    // them again as decimal and the hex value in v is dropped.
    if (len < s.size() && s[len] == '.') {
      // The tail fills four bytes, so at most twelve may be taken already.
      if (n > 12) return false;
      unsigned char v4[4];
      if (!ParseIPv4(s, v4)) return false;
      for (int i = 0; i < 4; ++i) b[n++] = v4[i];
      s = {};
      break;
    }
    if (len == 0 || len > 4) return false;
    b[n++] = static_cast<unsigned char>(v >> 8);
    b[n++] = static_cast<unsigned char>(v & 0xff);
    s.remove_prefix(len);
    if (s.empty()) break;
    if (s.front() != ':') return false;
    s.remove_prefix(1);
    // A second colon marks the gap, which may occur once; a single colon at the end, as in "1:",
    // is an error.
    if (!s.empty() && s.front() == ':') {
      if (gap >= 0) return false;
      gap = n;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;
    }
  }
  if (gap < 0 && n != 16) return false;
  if (gap >= 0) {
    // "::" has to stand for at least one group, so it cannot join sixteen written bytes.
    if (n == 16) return false;
    // Bytes after the gap move to the end. "1::2" gives n = 4 and gap = 2, so tail = 2: its last
    // two bytes land at 14 and 15, and 2 to 13 become zero.
    int tail = n - gap;
    for (int i = 0; i < tail; ++i) out[16 - tail + i] = b[gap + i];
    for (int i = 0; i < gap; ++i) out[i] = b[i];
    for (int i = gap; i < 16 - tail; ++i) out[i] = 0;
    return true;
  }
  for (int i = 0; i < 16; ++i) out[i] = b[i];
  return true;
}

}  // namespace

std::string_view ActiveDocument() { return kDocument; }
std::string_view StandardDocument() { return kStandardDocument; }

bool LoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  unsigned char v4[4];
  if (ParseIPv4(host, v4)) return v4[0] == 127;
  unsigned char v6[16];
  if (!ParseIPv6(host, v6)) return false;
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && v6[i] == 0;
  if (mapped && v6[10] == 0xff && v6[11] == 0xff) return v6[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (v6[i] != 0) return false;
  return v6[15] == 1;
}

support::Err CheckHttpUrl(const std::string& text) {
  auto u = platform::Url::Parse(text, {.AnyScheme = true});
  if (!u) return support::NewError("parse \"" + text + "\": not a URL with a host");
  const std::string scheme = u->Get(platform::UrlPart::kScheme).value_or("");  // lower case from the parser
  std::string host = u->Get(platform::UrlPart::kHost).value_or("");
  // An IPv6 host can come with its brackets, which LoopbackHost would not parse.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool userinfo = u->Get(platform::UrlPart::kUser).has_value();
  bool ok = !host.empty() && !userinfo && (scheme == "https" || (scheme == "http" && LoopbackHost(host)));
  if (!ok) return support::NewError("url must be https, or http to a loopback host");
  return nullptr;
}

bool ValidCenterURL(std::string_view text) {
  // A center URL is a base: no query or fragment, and written out whole ("https://…"), which
  // the parser alone would not insist on.
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  // Refuses control characters and spaces. The cast matters where char is signed: without it,
  // bytes from 0x80 up would be negative and refused as well.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  const std::size_t colon = text.find(':');
  // "https:a.example" has a colon but no "//" and stops here.
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return false;
  return CheckHttpUrl(std::string(text)) == nullptr;
}

// Reports the first failure only, in a fixed order: the center URL, then the mode, then the fields
// of that mode.
support::Err Validate(const Profile& p) {
  using support::NewError;
  if (!ValidCenterURL(p.URL)) return NewError("invalid center URL");
  if (p.AuthMode == "oidc") {
    if (!ValidCenterURL(p.Issuer) || !ValidCenterURL(p.Resource) || TrimSpace(p.ClientID).empty() ||
        TrimSpace(p.Entitlement).empty() || !p.Scopes || p.Scopes->empty())
      return NewError("incomplete center OIDC profile");
    bool openid = false;
    for (const std::string& s : *p.Scopes) {
      // OAuth sends scopes as one space-separated string, so "open id" would arrive as two scopes.
      if (s.empty() || TrimSpace(s) != s || s.find_first_of(" \t\r\n") != std::string::npos)
        return NewError("invalid OIDC scope");
      openid = openid || s == "openid";
    }
    if (!openid) return NewError("OIDC scopes require openid");
    return nullptr;
  }
  if (p.AuthMode == "device") {
    // Nothing is trimmed here, so an issuer of one space counts as set. An empty scope list passes
    // like an absent one, though their fingerprints differ.
    if (!p.Issuer.empty() || !p.ClientID.empty() || !p.Resource.empty() || !p.Entitlement.empty() ||
        (p.Scopes && !p.Scopes->empty()))
      return NewError("device center cannot contain OIDC settings");
    return nullptr;
  }
  return NewError("invalid center authentication mode");
}

support::Result<Profile> Parse(std::string_view document) {
  auto p = Decode(document);
  if (!p) return p;
  if (support::Err e = Validate(*p)) return support::Fail(e);
  return p;
}

std::string Encode(const Profile& p) {
  // The ordered type keeps insertion order, where the plain one would sort the keys. Changing the
  // order or names below changes every fingerprint, and with it the name of the stored sign-in.
  nlohmann::ordered_json j;
  j["url"] = p.URL;
  j["authMode"] = p.AuthMode;
  j["issuer"] = p.Issuer;
  j["clientID"] = p.ClientID;
  j["resource"] = p.Resource;
  j["scopes"] = p.Scopes ? nlohmann::ordered_json(*p.Scopes) : nlohmann::ordered_json();
  j["entitlement"] = p.Entitlement;
  return support::SafeDump(j);
}

std::string Fingerprint(const Profile& p) {
  std::string encoded = Encode(p);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, so the byte 0x0f becomes "0f" and each byte gives two digits.
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

bool Standard(const Profile& p) {
  auto standard = Decode(kStandardDocument);
  // The reference is compiled in, so a failure to decode it cannot come from user input and no
  // answer would be right.
  if (!standard) {
    std::fprintf(stderr, "embedded standard center profile is broken: %s\n",
                 support::MessageOf(standard.error()).c_str());
    std::abort();
  }
  return Fingerprint(p) == Fingerprint(*standard);
}

}  // namespace tovami::center

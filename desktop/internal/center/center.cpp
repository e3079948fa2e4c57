#include "desktop/internal/center/center.h"

#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/support/json.h"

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
  if (const support::Json* s = support::FindKey(*json, "scopes"); s != nullptr && !s->is_null()) {
    std::vector<std::string> scopes;
    r.Field("scopes", scopes);
    p.Scopes = std::move(scopes);
  }
  r.Field("entitlement", p.Entitlement);
  if (support::Err e = r.Finish()) return support::Fail(e);
  return p;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ParseIPv4(std::string_view s, unsigned char out[4]) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && std::isdigit(static_cast<unsigned char>(s[n]))) v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    out[i] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Sixteen bytes of an IPv6 text (with "::" and an optional IPv4 tail).
bool ParseIPv6(std::string_view s, unsigned char out[16]) {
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
    while (len < s.size() && len < 5 && std::isxdigit(static_cast<unsigned char>(s[len]))) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[len])));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++len;
    }
    if (len < s.size() && s[len] == '.') {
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
    if (n == 16) return false;
    int tail = n - gap;
    for (int i = 0; i < tail; ++i) out[16 - tail + i] = b[gap + i];
    for (int i = 0; i < gap; ++i) out[i] = b[i];
    for (int i = gap; i < 16 - tail; ++i) out[i] = 0;
    return true;
  }
  for (int i = 0; i < 16; ++i) out[i] = b[i];
  return true;
}

void EscapeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One well-formed sequence is copied; any other byte becomes U+FFFD on its own.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    bool ok = len != 0 && c >= 0xC2 && c <= 0xF4 && i + len <= s.size();
    unsigned cp = 0;
    if (ok) {
      cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (ok) {
      unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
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

bool ValidCenterURL(std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme += static_cast<char>(std::tolower(c));
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;  // opaque, or no authority
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    unsigned char v6[16];
    if (!ParseIPv6(host, v6)) return false;
  } else {
    std::size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme == "http") return LoopbackHost(host);
  return false;
}

support::Err Validate(const Profile& p) {
  using support::NewError;
  if (!ValidCenterURL(p.URL)) return NewError("invalid center URL");
  if (p.AuthMode == "oidc") {
    if (!ValidCenterURL(p.Issuer) || !ValidCenterURL(p.Resource) || TrimSpace(p.ClientID).empty() ||
        TrimSpace(p.Entitlement).empty() || !p.Scopes || p.Scopes->empty())
      return NewError("incomplete center OIDC profile");
    bool openid = false;
    for (const std::string& s : *p.Scopes) {
      if (s.empty() || TrimSpace(s) != s || s.find_first_of(" \t\r\n") != std::string::npos)
        return NewError("invalid OIDC scope");
      openid = openid || s == "openid";
    }
    if (!openid) return NewError("OIDC scopes require openid");
    return nullptr;
  }
  if (p.AuthMode == "device") {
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
  std::string out = "{\"url\":";
  EscapeString(out, p.URL);
  out += ",\"authMode\":";
  EscapeString(out, p.AuthMode);
  out += ",\"issuer\":";
  EscapeString(out, p.Issuer);
  out += ",\"clientID\":";
  EscapeString(out, p.ClientID);
  out += ",\"resource\":";
  EscapeString(out, p.Resource);
  out += ",\"scopes\":";
  if (!p.Scopes) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < p.Scopes->size(); ++i) {
      if (i > 0) out += ',';
      EscapeString(out, (*p.Scopes)[i]);
    }
    out += ']';
  }
  out += ",\"entitlement\":";
  EscapeString(out, p.Entitlement);
  out += '}';
  return out;
}

std::string Fingerprint(const Profile& p) {
  std::string encoded = Encode(p);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

bool Standard(const Profile& p) {
  auto standard = Decode(kStandardDocument);
  if (!standard) {
    std::fprintf(stderr, "embedded standard center profile is broken: %s\n",
                 support::MessageOf(standard.error()).c_str());
    std::abort();
  }
  return Fingerprint(p) == Fingerprint(*standard);
}

}  // namespace tovami::center

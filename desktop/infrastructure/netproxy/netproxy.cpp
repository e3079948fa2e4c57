/*
 * Decides which proxy, if any, a request to a URL goes through. Proxy asks the environment
 * variables first and turns to the system settings only when no proxy variable is set; those
 * settings come from a replaceable source and are cached for kCacheAge. An empty optional means a
 * direct connection, an error an unusable proxy address. Both routes compare hosts in the form
 * HostOf gives them and leave loopback hosts direct, but their exception lists follow different
 * matching rules.
 */
#include "desktop/infrastructure/netproxy/netproxy.h"

#include <cstdlib>
#include <mutex>

#include "core/support/text.h"
#include "platform/url.h"

namespace tovami::netproxy {
namespace {

struct Url {
  std::string scheme, host;
  int port = 0;
  bool ok = false;
};

Url ParseUrl(const std::string& text) {
  Url out;
  auto u = platform::Url::Parse(text, {.AnyScheme = true});
  if (!u) return out;
  out.scheme = u->Get(platform::UrlPart::kScheme).value_or("");
  out.host = u->Get(platform::UrlPart::kHost).value_or("");
  out.port = u->Port();
  // A text that parses but has no host counts as unusable, as does one that does not parse.
  out.ok = !out.host.empty();
  return out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A value of blanks counts as absent.
std::string FirstEnv(const char* upper, const char* lower) {
  std::string v(support::TrimSpace(Env(upper)));
  // The uppercase name wins; the lowercase one is read only when the first is unset or blank.
  return v.empty() ? std::string(support::TrimSpace(Env(lower))) : v;
}

// Accepts exactly four decimal parts of one to three digits, each at most 255. "1.2.3" fails for
// want of a dot and "1.2.3.4.5" at the final length check. On failure out may be partly written.
bool ParseIPv4(const std::string& s, unsigned char out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int v = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) v = v * 10 + (s[i++] - '0'), ++digits;
    // The loop above reads up to four digits so that an overlong part is seen here and refused.
    if (v > 255 || digits > 3) return false;
    out[part++] = static_cast<unsigned char>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Eight 16-bit groups of an IPv6 literal, with one "::" and a dotted IPv4 tail allowed.
bool ParseIPv6(const std::string& s, unsigned groups[8]) {
  // An empty side of "::" yields no groups, so "::1" has an empty head. A stray single colon
  // yields an empty group, which take refuses; a second "::" fails the same way.
  auto split = [](std::string_view part, std::vector<std::string>& out) {
    if (part.empty()) return;
    std::size_t start = 0;
    while (true) {
      auto colon = part.find(':', start);
      out.emplace_back(part.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  };
  std::vector<std::string> head, tail;
  auto gap = s.find("::");
  if (gap != std::string::npos) {
    split(std::string_view(s).substr(0, gap), head);
    split(std::string_view(s).substr(gap + 2), tail);
  } else {
    split(s, head);
  }
  std::vector<unsigned> values;
  // The dotted form is allowed only at the very end of the address: in the tail, or in the head
  // when there is no "::". It fills two groups.
  auto take = [&](std::vector<std::string>& parts, bool last) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& p = parts[i];
      unsigned char v4[4];
      if (last && i + 1 == parts.size() && p.find('.') != std::string::npos) {
        if (!ParseIPv4(p, v4)) return false;
        values.push_back(v4[0] << 8 | v4[1]);
        values.push_back(v4[2] << 8 | v4[3]);
        continue;
      }
      if (p.empty() || p.size() > 4) return false;
      unsigned v = 0;
      for (char c : p) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
      }
      values.push_back(v);
    }
    return true;
  };
  if (!take(head, gap == std::string::npos)) return false;
  std::size_t head_count = values.size();
  if (!take(tail, true)) return false;
  std::size_t tail_count = values.size() - head_count;
  // Without "::" all eight groups must be given. With it at most seven may be, so the gap stands
  // for at least one zero group.
  if (gap == std::string::npos ? values.size() != 8 : values.size() > 7) return false;
  for (int i = 0; i < 8; ++i) groups[i] = 0;
  for (std::size_t i = 0; i < head_count; ++i) groups[i] = values[i];
  // The tail is aligned to the right: for "fe80::1:2" the head fills group 0, the tail groups 6
  // and 7, and the rest stay zero.
  for (std::size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = values[head_count + i];
  return true;
}

// The facility's environment rule, read once per process as the HTTP client does.
struct Environment {
  std::string https, http, no_proxy;
};

const Environment& ProcessEnvironment() {
  // Initialized by the first call, also when threads race for it; later changes to these variables
  // are not seen here.
  static const Environment env{FirstEnv("HTTPS_PROXY", "https_proxy"), FirstEnv("HTTP_PROXY", "http_proxy"),
                               FirstEnv("NO_PROXY", "no_proxy")};
  return env;
}

// Tells whether a NO_PROXY list exempts the host. "corp.test" covers that host and its subdomains,
// ".corp.test" or "*.corp.test" only the subdomains, and "*" every host. The list is lowercased
// because the host arrives in lowercase from HostOf.
bool Excluded(const std::string& no_proxy, const std::string& host, int port) {
  std::string list = support::ToLowerSimple(no_proxy);
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string entry(support::TrimSpace(std::string_view(list).substr(start, comma - start)));
    // One past the end stops the loop after the last entry.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    int entry_port = 0;
    // A port is split off only at a lone colon, so a bare IPv6 address such as "::1" stays whole.
    // An entry without a port keeps 0 and matches on any port.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      entry_port = std::atoi(entry.c_str() + colon + 1);
      entry.resize(colon);
    }
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry_port != 0 && entry_port != port) continue;
    if (entry.front() == '*') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (entry.front() == '.') {
      if (host.size() > entry.size() && host.ends_with(entry)) return true;
      continue;
    }
    // The added dot keeps "corp.test" from matching "mycorp.test".
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

support::Result<std::optional<std::string>> FromEnvironment(const std::string& url) {
  const Environment& env = ProcessEnvironment();
  Url target = ParseUrl(url);
  std::string host = HostOf(url);
  // Any scheme other than https uses the HTTP_PROXY value.
  const std::string& proxy = target.scheme == "https" ? env.https : env.http;
  // Checked before the address is parsed, so a malformed proxy value does not fail requests that
  // would go direct anyway.
  if (proxy.empty() || host.empty() || IsLoopbackHost(host) || Excluded(env.no_proxy, host, target.port)) {
    return std::optional<std::string>();
  }
  std::string address = proxy;
  // A bare "proxy:8080" is taken as an http proxy.
  if (address.find("://") == std::string::npos) address = "http://" + address;
  Url parsed = ParseUrl(address);
  if (!parsed.ok || (parsed.scheme != "http" && parsed.scheme != "https" && parsed.scheme != "socks5" &&
                     parsed.scheme != "socks5h")) {
    return support::Fail(support::NewError("invalid proxy address " + support::Quote(proxy)));
  }
  return std::optional<std::string>(address);
}

struct Cache {
  std::mutex mu;
  std::function<Settings()> source;
  support::Clock* clock = nullptr;
  std::optional<Settings> settings;
  support::TimePoint read_at{};
};

Cache& TheCache() {
  // Never destroyed, so calls made while the process shuts down still find it.
  static Cache* cache = new Cache;
  return *cache;
}

}  // namespace

std::string HostOf(const std::string& url) {
  std::string host = support::ToLowerSimple(ParseUrl(url).host);
  // Takes the brackets and the zone off an IPv6 host: "[FE80::1%eth0]" becomes "fe80::1". The zone
  // is cut only when a colon shows the host to be IPv6.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos && host.find(':') != std::string::npos) host.resize(zone);
  return host;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char v4[4];
  // All of 127.x.x.x counts, not just the first address; the IPv6 test below accepts "::1" in any
  // spelling, as it compares the parsed groups.
  if (ParseIPv4(host, v4)) return v4[0] == 127;
  unsigned g[8];
  if (ParseIPv6(host, g)) {
    bool zero = true;
    for (int i = 0; i < 7; ++i) zero = zero && g[i] == 0;
    return zero && g[7] == 1;
  }
  return false;
}

std::optional<std::string> Settings::For(const std::string& url) const {
  std::string host = HostOf(url);
  if (host.empty() || IsLoopbackHost(host)) return std::nullopt;
  for (const auto& raw : Exceptions) {
    std::string e = support::ToLowerSimple(support::TrimSpace(raw));
    if (!e.empty() && e.front() == '*') e.erase(0, 1);
    if (e.empty()) continue;
    if (e.front() == '.') {
      // Unlike in Excluded, ".corp.test" covers "corp.test" itself too, while an entry without a
      // leading dot matches that one host and no subdomain.
      if (host == e.substr(1) || host.ends_with(e)) return std::nullopt;
    } else if (host == e) {
      return std::nullopt;
    }
  }
  return ParseUrl(url).scheme == "https" ? HTTPS : HTTP;
}

bool HasEnvironment() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (!support::TrimSpace(Env(name)).empty()) return true;
  }
  return false;
}

// Dropping the cached settings makes the next Proxy call that needs them ask the new source. The
// clock is kept as a pointer and must outlive its use; null means the real clock.
void SetSystemSource(std::function<Settings()> source, support::Clock* clock) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.source = std::move(source);
  c.clock = clock;
  c.settings.reset();
}

support::Result<std::optional<std::string>> Proxy(const std::string& url) {
  auto env = FromEnvironment(url);
  // An error and a found address both end the search; only an empty answer goes on.
  if (!env || *env) return env;
  // An empty answer can also mean that the environment wants this URL direct. With only HTTP_PROXY
  // set, an https URL goes direct and the system settings are not asked.
  if (HasEnvironment()) return std::optional<std::string>();
  Settings copy;
  {
    Cache& c = TheCache();
    std::lock_guard lock(c.mu);
    support::Clock& clock = c.clock != nullptr ? *c.clock : support::Clock::Real();
    support::TimePoint now = clock.Now();
    if (!c.settings || now - c.read_at > kCacheAge) {
      // This system offers no proxy settings of its own.
      c.settings = c.source ? c.source() : Settings{};
      c.read_at = now;
    }
    copy = *c.settings;
  }
  // Works on the copy, so matching the exceptions does not hold the lock.
  return copy.For(url);
}

std::function<std::string(const std::string& url)> Hook() {
  return [](const std::string& url) -> std::string {
    auto p = Proxy(url);
    // The hook can return only a string, and an empty one means direct. A host under the reserved
    // "invalid" domain does not resolve, so a bad proxy setting makes the request fail instead of
    // bypassing the proxy.
    if (!p) return "http://invalid-proxy-address.invalid:1";
    return p->value_or("");
  };
}

}  // namespace tovami::netproxy

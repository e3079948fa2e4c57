/*
 * Turns a deployment profile into the account service's configuration and portal address, and
 * builds the HTML page a browser shows after sign-in. The functions keep no state: each result
 * depends on its arguments and the constants and text catalog used here. The waitlist and the
 * portal both hang on the same center::Standard check, so a custom deployment loses the two
 * together. The page is joined from constant pieces with escaped texts between them, so a new text
 * must go through EscapeHTML as well.
 */
#include "desktop/bootstrap/account_config.h"

#include "core/support/text.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "platform/url.h"

namespace tovami::bootstrap {

account::Config CenterAccountConfig(const center::Profile& profile, account::Config base) {
  base.Disabled = profile.AuthMode == "device";
  base.DisableWaitlist = !center::Standard(profile);
  base.Entitlement = profile.Entitlement;
  base.Issuer = profile.Issuer;
  base.ClientID = profile.ClientID;
  base.Resource = profile.Resource;
  base.Scopes = profile.Scopes;
  return base;
}

std::string AccountPortal(const center::Profile& profile) {
  // Device mode is tested apart from the standard check, so a standard profile that signs in on a
  // device has no portal either.
  if (!center::Standard(profile) || profile.AuthMode == "device") return "";
  return PortalOf(profile.Issuer);
}

std::string PortalOf(std::string_view issuer) {
  if (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer) + "/account";
}

std::string IssuerHost(std::string_view issuer) {
  const auto url = platform::Url::Parse(std::string(support::TrimSpace(issuer)));
  if (!url) return "";
  std::string host = support::ToLowerSimple(url->Get(platform::UrlPart::kHost).value_or(""));
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input, so the "&" of an entity just written is not escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The piece ends inside the open lang attribute and kStyle starts with the quote that closes it,
// so the language must go exactly between them.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang=")";
constexpr std::string_view kStyle = R"(">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>)";
constexpr std::string_view kBodyStart = R"(</title>
<style>
:root { --canvas: #f7f5f0; --text: #1c1a17; --muted: #6b665d; --accent: #ffcc00; --accent-hover: #ffd633; --on-accent: #1c1a17; color-scheme: light dark; }
@media (prefers-color-scheme: dark) { :root { --canvas: #1c1a17; --text: #f4f1ea; --muted: #a8a196; } }
html, body { margin: 0; background: var(--canvas); color: var(--text); }
body { padding: 24px 16px; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif; }
main { max-width: 360px; margin: 0 auto; text-align: center; }
h1 { font-size: 22px; font-weight: 600; margin: 0 0 12px; }
p { color: var(--muted); margin: 0 0 24px; }
a.button { display: inline-block; padding: 10px 22px; border-radius: 8px; background: var(--accent); color: var(--on-accent); font-weight: 600; text-decoration: none; transition: background 120ms; }
a.button:hover { background: var(--accent-hover); }
a.button:focus-visible { outline: 2px solid var(--text); outline-offset: 2px; }
</style>
</head>
<body>
<main>
<h1>)";

}  // namespace

std::string CallbackPage(std::string_view language) {
  // The fallback is settled once, so the lang attribute and the catalog lookup agree on "en".
  std::string lang = language.empty() ? std::string("en") : std::string(language);
  const auto catalog = ui::copy::For(lang);
  const std::string title = EscapeHTML(catalog.Text(ui::copy::keys::AccCallbackTitle));
  std::string page;
  page += kHead;
  page += EscapeHTML(lang);
  page += kStyle;
  page += title;
  page += kBodyStart;
  page += title;
  page += "</h1>\n<p>";
  page += EscapeHTML(catalog.Text(ui::copy::keys::AccCallbackBody));
  page += "</p>\n<a class=\"button\" href=\"tovami://open\">";
  page += EscapeHTML(catalog.Text(ui::copy::keys::AccCallbackOpen));
  page += "</a>\n</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace tovami::bootstrap

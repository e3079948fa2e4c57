/*
 * Picks a scene from the application id, the kind of field and the site, and shapes the final text
 * for that scene. DecideScene tries its sources in a fixed order and stops at the first hit: the
 * user's override, a search field, the site tables, the application tables, then kChat.
 * NormalizeSite prepares the host both for the override keys of SceneKey and for the table
 * lookups, so a change there affects stored choices as well as built-in ones. The tables are built
 * on first use and only read afterwards.
 */
#include "core/domain/scene.h"

#include <unordered_map>
#include <utility>

#include "core/domain/utf8_chars.h"
#include "core/support/text.h"

namespace tovami::domain {

namespace {

using Table = std::unordered_map<std::string, Scene>;

// Exact host names (normalised: lower case, no "www.").
const Table& SiteTable() {
  // Built once, on the first call; initialisation of a local static is thread-safe. A new host
  // must be written in the form NormalizeSite returns, or the lookup cannot find it. If a host is
  // listed twice, emplace keeps the first scene.
  static const Table table = [] {
    Table t;
    for (const char* h : {
             // Web mail, international and Chinese, enterprise mail included.
             "mail.google.com", "outlook.live.com", "outlook.office.com",
             "outlook.office365.com", "mail.yahoo.com", "mail.proton.me", "app.fastmail.com",
             "mail.zoho.com", "mail.qq.com", "exmail.qq.com", "mail.163.com", "mail.126.com",
             "mail.sina.com.cn", "qiye.aliyun.com"}) {
      t.emplace(h, Scene::kEmail);
    }
    for (const char* h : {"app.slack.com", "teams.microsoft.com", "linear.app",
                          "app.asana.com", "trello.com"}) {
      t.emplace(h, Scene::kWork);
    }
    for (const char* h : {
             // AI assistants and chat models.
             "chatgpt.com", "chat.openai.com", "claude.ai", "gemini.google.com",
             "aistudio.google.com", "copilot.microsoft.com", "chat.deepseek.com",
             "kimi.moonshot.cn", "tongyi.aliyun.com", "yiyan.baidu.com", "doubao.com",
             "chat.mistral.ai", "grok.com", "poe.com", "perplexity.ai",
             // AI app builders.
             "v0.dev", "bolt.new", "lovable.dev",
             // Code hosts and playgrounds.
             "github.com", "gitlab.com", "codepen.io", "codesandbox.io", "replit.com"}) {
      t.emplace(h, Scene::kPrompt);
    }
    for (const char* h : {"google.com", "google.com.hk", "google.co.jp", "google.co.uk",
                          "google.de", "bing.com", "baidu.com", "duckduckgo.com",
                          "search.yahoo.com", "yandex.com", "sogou.com", "search.brave.com",
                          "ecosia.org"}) {
      t.emplace(h, Scene::kSearch);
    }
    return t;
  }();
  return table;
}

// Office suites and work platforms: matched on the host and on each parent domain.
const Table& WorkSuiteTable() {
  // To cover subdomains an entry needs at least two labels, because the walk in DecideScene does
  // not step up to a parent without a dot.
  static const Table table = [] {
    Table t;
    for (const char* h : {"feishu.cn", "larksuite.com", "notion.so", "atlassian.net"}) {
      t.emplace(h, Scene::kWork);
    }
    return t;
  }();
  return table;
}

// Ids are matched whole and with their case, since DecideScene looks them up without normalising:
// "com.microsoft.vscode" does not find "com.microsoft.VSCode".
const Table& AppTable() {
  static const Table table = [] {
    Table t;
    for (const char* a : {"com.apple.mail", "com.microsoft.Outlook", "com.readdle.SparkDesktop",
                          "com.readdle.smartemail-Mac", "com.mimestream.Mimestream",
                          "org.mozilla.thunderbird", "com.tencent.Foxmail",
                          "it.bloop.airmail2"}) {
      t.emplace(a, Scene::kEmail);
    }
    for (const char* a : {"com.tinyspeck.slackmacgap", "com.microsoft.teams2",
                          "com.microsoft.teams", "com.electron.lark", "com.alibaba.DingTalkMac",
                          "com.tencent.WeWorkMac", "us.zoom.xos"}) {
      t.emplace(a, Scene::kWork);
    }
    for (const char* a : {"com.tencent.xinWeChat", "com.tencent.qq", "com.tdesktop.Telegram",
                          "ru.keepcoder.Telegram", "net.whatsapp.WhatsApp", "com.hnc.Discord",
                          "com.apple.MobileSMS", "org.whispersystems.signal-desktop",
                          "jp.naver.line.mac"}) {
      t.emplace(a, Scene::kChat);
    }
    for (const char* a : {"com.microsoft.VSCode", "com.microsoft.VSCodeInsiders",
                          "com.todesktop.230313mzl4w4u92", "com.exafunction.windsurf",
                          "dev.zed.Zed", "com.apple.dt.Xcode", "com.google.android.studio",
                          "com.sublimetext.4", "com.google.antigravity", "com.apple.Terminal",
                          "com.googlecode.iterm2", "dev.warp.Warp-Stable",
                          "com.mitchellh.ghostty",  // GPU-accelerated terminal emulator
                          "com.termius.mac",
                          "com.anthropic.claudefordesktop",  // AI vendor's desktop chat
                          "com.openai.chat", "com.openai.codex", "ai.opencode.desktop",
                          "app.chatwise",
                          "com.kangfenmao.CherryStudio",  // desktop chat client for AI models
                          "ai.elementlabs.lmstudio"}) {
      t.emplace(a, Scene::kPrompt);
    }
    return t;
  }();
  return table;
}

// Tried in list order after the exact table, first match wins, so a longer prefix must stand
// before a shorter one that covers it. The closing dot ends the match at a whole label.
const std::vector<std::pair<std::string, Scene>>& AppPrefixTable() {
  static const std::vector<std::pair<std::string, Scene>> table = {
      {"com.jetbrains.", Scene::kPrompt}};
  return table;
}

}  // namespace

// A Scene can hold any text, so this compares it with each listed one; an empty or misspelt scene
// is not known.
bool Scene::Known() const {
  for (const Scene& s : AllScenes()) {
    if (s == *this) return true;
  }
  return false;
}

const std::vector<Scene>& AllScenes() {
  static const std::vector<Scene> all = {Scene::kChat,   Scene::kEmail,  Scene::kWork,
                                         Scene::kPrompt, Scene::kSearch, Scene::kList};
  return all;
}

// kList is a known scene but is refused here, so a stored "list" has no effect in DecideScene.
bool OverrideScene(const Scene& scene) { return scene.Known() && scene != Scene::kList; }

std::string NormalizeSite(std::string_view site) {
  if (!site.empty() && site.back() == '.') site.remove_suffix(1);
  std::string host = support::ToLowerSimple(site);
  if (host.size() >= 4 && host.compare(0, 4, "www.") == 0) host.erase(0, 4);
  return host;
}

std::string SceneKey(std::string_view app, const FieldKind& field, std::string_view site) {
  std::string value = NormalizeSite(site);
  if (value.empty()) value = std::string(app);
  if (value.empty()) return {};
  if (field == FieldKind::kSearch) return "search@" + value;
  return value;
}

SceneDecision DecideScene(std::string_view app, const FieldKind& field, std::string_view site,
                          const SceneOverrides& overrides) {
  std::string key = SceneKey(app, field, site);
  if (!key.empty()) {
    auto it = overrides.find(key);
    // A stored scene that may not be an override is passed over, not reported, and the built-in
    // rules below decide.
    if (it != overrides.end() && OverrideScene(it->second)) return {it->second, "user", key};
  }
  // Comes before the site lookup, so a search field on github.com gives kSearch and not the
  // kPrompt of its table entry.
  if (field == FieldKind::kSearch) return {Scene::kSearch, "field", "search"};
  std::string host = NormalizeSite(site);
  if (!host.empty()) {
    if (auto it = SiteTable().find(host); it != SiteTable().end()) {
      return {it->second, "site", host};
    }
    // A view into `host`, which must stay unchanged during the walk. For "a.b.larksuite.com" the
    // lookups are the whole host, "b.larksuite.com" and then "larksuite.com", which matches and
    // becomes the reported key.
    std::string_view candidate = host;
    while (true) {
      if (auto it = WorkSuiteTable().find(std::string(candidate)); it != WorkSuiteTable().end()) {
        return {it->second, "site", std::string(candidate)};
      }
      std::size_t dot = candidate.find('.');
      if (dot == std::string_view::npos) break;
      std::string_view parent = candidate.substr(dot + 1);
      // Stops before a bare top-level label: "notion.so.evil.com" is tried down to "evil.com",
      // finds nothing and leaves the application to decide.
      if (parent.find('.') == std::string_view::npos) break;
      candidate = parent;
    }
  }
  if (!app.empty()) {
    if (auto it = AppTable().find(std::string(app)); it != AppTable().end()) {
      return {it->second, "app", std::string(app)};
    }
    for (const auto& [prefix, scene] : AppPrefixTable()) {
      // substr clamps to the length of `app`, so an id shorter than the prefix simply fails to
      // match. The key reported is the prefix, not the full id.
      if (app.substr(0, prefix.size()) == prefix) return {scene, "app", prefix};
    }
  }
  return {Scene::kChat, "default", ""};
}

SceneDecision DecideScene(const SceneHints& hints, const SceneOverrides& overrides) {
  return DecideScene(hints.App, hints.Field, hints.Site, overrides);
}

std::string SceneKey(const SceneHints& hints) {
  return SceneKey(hints.App, hints.Field, hints.Site);
}

// Erasing an absent key changes nothing. The scene is not checked here; DecideScene filters with
// OverrideScene when it reads the map.
SceneOverrides WithScene(const SceneOverrides& overrides, const std::string& key,
                         const Scene& scene) {
  SceneOverrides copy = overrides;
  if (scene.empty()) {
    copy.erase(key);
  } else {
    copy[key] = scene;
  }
  return copy;
}

std::string FinishScene(const Scene& scene, std::string_view text) {
  if (scene != Scene::kSearch) return std::string(text);
  // Fields joined by one space: runs of white space collapse and the ends go.
  std::string out;
  bool pending_space = false;
  for (const internal::Utf8Char& c : internal::Utf8Chars(text)) {
    if (c.valid && support::IsWhiteSpace(c.cp)) {
      // A space is only noted here and written when a further character follows, so white space at
      // the start or end of `text` produces none.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // Copies the original bytes, so malformed UTF-8 passes through unchanged.
    out.append(text.substr(c.pos, c.size));
  }
  // Trailing sentence marks: 。 ． . ！ ! ？ ?
  static const std::u32string_view marks = U"\u3002\uFF0E.\uFF01!\uFF1F?";
  // Decoded again because the cut needs byte offsets in `out`, which differ from those in `text`
  // once spaces have collapsed.
  auto chars = internal::Utf8Chars(out);
  std::size_t cut = out.size();
  // Walks back over whole characters, so the cut cannot split a multi-byte mark. A malformed
  // character ends the walk, and text made up of marks alone leaves `cut` at 0.
  for (auto it = chars.rbegin();
       it != chars.rend() && it->valid && marks.find(it->cp) != std::u32string_view::npos; ++it) {
    cut = it->pos;
  }
  out.resize(cut);
  return out;
}

// The result is one of five scenes whatever comes in: kSearch, an empty scene and unknown text all
// give kChat.
Scene ModelScene(const Scene& scene) {
  if (scene == Scene::kChat || scene == Scene::kEmail || scene == Scene::kWork ||
      scene == Scene::kPrompt || scene == Scene::kList) {
    return scene;
  }
  return Scene::kChat;
}

}  // namespace tovami::domain

/*
 * Checks the scene rules through their public functions. A table of places runs through
 * DecideScene against one set of overrides and compares scene, source and key, so a right scene
 * found by the wrong rule still fails. The other tests cover key building and site normalisation,
 * copying of the override map, and the text and model steps at the end.
 */
#include "core/domain/scene.h"

#include <gtest/gtest.h>

namespace tovami::domain {
namespace {

TEST(Scene, Decide) {
  // Keys are written as SceneKey builds them. "novel" is no known scene, so com.apple.mail falls
  // through to the application table and gives kEmail with source "app".
  const SceneOverrides overrides = {
      {"mail.google.com", Scene::kWork},
      {"notion.so", Scene::kList},  // "list" cannot be an override: ignored
      {"com.apple.mail", Scene("novel")},
      {"com.tencent.xinWeChat", Scene::kEmail},
      {"search@github.com", Scene::kPrompt},
  };
  // The first three strings are the input and the last three the expected decision. Where an
  // application and a site are both given, the row shows which one wins.
  struct Case {
    std::string app, field, site;
    std::string scene, source, key;
  } cases[] = {
      // User overrides.
      {"", "", "mail.google.com", "work", "user", "mail.google.com"},
      {"", "", "WWW.Mail.Google.COM.", "work", "user", "mail.google.com"},
      {"", "", "notion.so", "work", "site", "notion.so"},
      {"com.apple.mail", "", "", "email", "app", "com.apple.mail"},
      // A search field: the plain key's override does not apply, the prefixed one does.
      {"com.tencent.xinWeChat", "search", "", "search", "field", "search"},
      {"", "search", "github.com", "prompt", "user", "search@github.com"},
      {"com.tencent.xinWeChat", "", "", "email", "user", "com.tencent.xinWeChat"},
      // Sites.
      {"", "", "outlook.office.com", "email", "site", "outlook.office.com"},
      {"", "", "www.google.com", "search", "site", "google.com"},
      {"", "", "google.co.jp", "search", "site", "google.co.jp"},
      {"", "", "chatgpt.com", "prompt", "site", "chatgpt.com"},
      {"", "", "app.slack.com", "work", "site", "app.slack.com"},
      {"", "", "sub.mail.google.com", "chat", "default", ""},  // exact table only
      {"", "", "team.feishu.cn", "work", "site", "feishu.cn"},
      {"", "", "a.b.larksuite.com", "work", "site", "larksuite.com"},
      {"", "", "acme.atlassian.net", "work", "site", "atlassian.net"},
      {"", "", "atlassian.net", "work", "site", "atlassian.net"},
      {"", "", "notion.so.evil.com", "chat", "default", ""},
      // A site that decides nothing leaves the application to decide.
      {"com.microsoft.VSCode", "", "example.org", "prompt", "app", "com.microsoft.VSCode"},
      // Applications.
      {"com.microsoft.teams2", "", "", "work", "app", "com.microsoft.teams2"},
      {"com.tdesktop.Telegram", "", "", "chat", "app", "com.tdesktop.Telegram"},
      {"com.openai.codex", "", "", "prompt", "app", "com.openai.codex"},
      {"com.jetbrains.goland", "", "", "prompt", "app", "com.jetbrains."},
      {"com.microsoft.vscode", "", "", "chat", "default", ""},  // case counts
      {"", "", "", "chat", "default", ""},
  };
  // The inputs are streamed into each message because all rows share these lines; without them a
  // failure would not tell which row broke.
  for (const Case& c : cases) {
    SceneDecision d = DecideScene(c.app, FieldKind(c.field), c.site, overrides);
    EXPECT_EQ(d.scene.Text(), c.scene) << c.app << " " << c.field << " " << c.site;
    EXPECT_EQ(d.source, c.source) << c.app << " " << c.field << " " << c.site;
    EXPECT_EQ(d.key, c.key) << c.app << " " << c.field << " " << c.site;
  }
}

TEST(Scene, Key) {
  EXPECT_EQ(SceneKey("", FieldKind(), ""), "");
  EXPECT_EQ(SceneKey("", FieldKind::kSearch, ""), "");
  // An application id keeps its case, while the site in the next check is lower-cased and replaces
  // the application.
  EXPECT_EQ(SceneKey("Com.Example.App", FieldKind(), ""), "Com.Example.App");
  EXPECT_EQ(SceneKey("com.app", FieldKind(), "WWW.Example.COM."), "example.com");
  EXPECT_EQ(SceneKey("com.app", FieldKind::kSearch, "example.com"), "search@example.com");
  EXPECT_EQ(SceneKey("com.app", FieldKind::kSearch, ""), "search@com.app");
  EXPECT_EQ(SceneKey(SceneHints{"com.app", FieldKind(), "Docs.Example.com"}), "docs.example.com");
  EXPECT_EQ(DecideScene(SceneHints{"", FieldKind(), "claude.ai"}, {}).scene, Scene::kPrompt);
  EXPECT_EQ(NormalizeSite("www.."), "");
  EXPECT_EQ(NormalizeSite("www."), "www");
  EXPECT_EQ(NormalizeSite("www"), "www");
  // Only one trailing dot is removed per call, so normalising this result again would change it.
  EXPECT_EQ(NormalizeSite("example.com.."), "example.com.");
}

TEST(Scene, WithScene) {
  const SceneOverrides base = {{"a", Scene::kChat}};
  SceneOverrides added = WithScene(base, "b", Scene::kWork);
  EXPECT_EQ(added.size(), 2u);
  EXPECT_EQ(base.size(), 1u);
  // An empty scene removes the entry. The count on the returned map shows that the key is gone,
  // not stored with an empty value.
  EXPECT_TRUE(WithScene(added, "a", Scene()).count("a") == 0);
  // Removing a key that is not there gives an equal map.
  EXPECT_EQ(WithScene(base, "zzz", Scene()), base);
}

TEST(Scene, FinishAndModel) {
  const std::string text = "  what is   go\xEF\xBC\x9F  ";
  // The escaped bytes are one multi-byte sentence mark. The white space after it is dropped first,
  // which leaves the mark last and open to the cut.
  EXPECT_EQ(FinishScene(Scene::kSearch, text), "what is go");
  EXPECT_EQ(FinishScene(Scene::kChat, text), text);
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The white space before it is a multi-byte character and still becomes a plain space; the five
  // marks after it all go.
  EXPECT_EQ(FinishScene(Scene::kSearch, "a\xE3\x80\x80" "b.!\xE3\x80\x82\xEF\xBC\x8E?"), "a b");
  // Text of nothing but marks ends up empty.
  EXPECT_EQ(FinishScene(Scene::kSearch, "...."), "");
  // kSearch is a known scene and still maps to kChat, unlike kList below.
  EXPECT_EQ(ModelScene(Scene::kSearch), Scene::kChat);
  EXPECT_EQ(ModelScene(Scene::kList), Scene::kList);
  EXPECT_EQ(ModelScene(Scene()), Scene::kChat);
  EXPECT_EQ(ModelScene(Scene("novel")), Scene::kChat);
  EXPECT_EQ(ModelScene(Scene::kEmail), Scene::kEmail);
  EXPECT_TRUE(Scene::kList.Known());
  // Scene names are compared with their case.
  EXPECT_FALSE(Scene("Chat").Known());
  EXPECT_EQ(AllScenes().size(), 6u);
}

}  // namespace
}  // namespace tovami::domain

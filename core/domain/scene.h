// Scenes, the built-in site and application tables, the decision rule, the key of
// a user's choice and the scene's last touch on the delivered text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/text_value.h"

namespace tovami::domain {

// "chat", "email", "work", "prompt", "search", "list".
class Scene : public TextValue<Scene> {
 public:
  using TextValue::TextValue;
  // True exactly for the six scenes of the list.
  bool Known() const;

  static const Scene kChat;
  static const Scene kEmail;
  static const Scene kWork;
  static const Scene kPrompt;
  static const Scene kSearch;
  static const Scene kList;
};

inline const Scene Scene::kChat{"chat"};
inline const Scene Scene::kEmail{"email"};
inline const Scene Scene::kWork{"work"};
inline const Scene Scene::kPrompt{"prompt"};
inline const Scene Scene::kSearch{"search"};
inline const Scene Scene::kList{"list"};

// The scene list in its order.
const std::vector<Scene>& AllScenes();
// Whether a user may store this scene as an override (the first five of the list).
bool OverrideScene(const Scene& scene);

// The kind of the target field as the text targets report it; "search" matters here.
class FieldKind : public TextValue<FieldKind> {
 public:
  using TextValue::TextValue;
  static const FieldKind kSearch;
};
inline const FieldKind FieldKind::kSearch{"search"};

struct SceneHints {
  std::string App;
  FieldKind Field;
  std::string Site;
};

// The user's choices: scene key to scene. Treated as immutable; `WithScene` makes a new one.
using SceneOverrides = std::map<std::string, Scene>;

struct SceneDecision {
  Scene scene;
  std::string source;  // "user", "field", "site", "app", "default"
  std::string key;
};

SceneDecision DecideScene(std::string_view app, const FieldKind& field, std::string_view site,
                          const SceneOverrides& overrides);
SceneDecision DecideScene(const SceneHints& hints, const SceneOverrides& overrides);
// The key of a user's choice for this place; empty without site and application.
std::string SceneKey(std::string_view app, const FieldKind& field, std::string_view site);
std::string SceneKey(const SceneHints& hints);
// A copy with `key` set to `scene`, or removed when `scene` is empty.
SceneOverrides WithScene(const SceneOverrides& overrides, const std::string& key,
                         const Scene& scene);
// For "search": white space runs become one space, the ends are trimmed and trailing
// sentence marks removed. Other scenes leave the text unchanged.
std::string FinishScene(const Scene& scene, std::string_view text);
// The scene told to the rewrite model: chat, email, work, prompt and list pass; others "chat".
Scene ModelScene(const Scene& scene);

// Site normalisation: one trailing dot removed, lower-cased, a leading "www." removed.
std::string NormalizeSite(std::string_view site);

}  // namespace tovami::domain

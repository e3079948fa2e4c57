/*
 * Turns the settings file into a Preferences record and back, repairs records and applies the
 * user's choice of keys. DecodePreferences parses the text, renames its keys to their declared
 * spelling through the KeySchema tables and reads them over the platform's defaults; judging the
 * values is left to Normalize. ToJson and EncodePreferences write the record in a fixed key order.
 * The Choose methods leave the record as it is when two of the three key roles would clash. A new
 * setting has to be added to its schema table, to ToJson and to the reading code.
 */
#include "core/application/preferences.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/support/text.h"

namespace tovami::application {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The declared keys of one object of the file, with the shape of nested objects (or of the
// elements of arrays of objects). A table of free keys has `table` set.
struct KeySchema {
  // A null schema means that the value is copied as it is, whatever its type. The string views
  // must point at text that outlives the table, as the literals below do.
  std::vector<std::pair<std::string_view, const KeySchema*>> keys;
  bool table = false;
};

const KeySchema kLimitsKeys{{{"count", nullptr}, {"bytes", nullptr}, {"itemBytes", nullptr}}};
const KeySchema kClipboardKeys{
    {{"enabled", nullptr}, {"filesEnabled", nullptr}, {"shortcut", nullptr}, {"limits", &kLimitsKeys}}};
// Describes one element: Canonical applies the schema to each item when the value is an array.
const KeySchema kClientKeys{{{"id", nullptr}, {"enabled", nullptr}, {"template", nullptr}}};
const KeySchema kActionKeys{{{"id", nullptr},
                             {"kind", nullptr},
                             {"clientId", nullptr},
                             {"template", nullptr},
                             {"shortcut", nullptr},
                             {"enabled", nullptr}}};
const KeySchema kSelectionKeys{{{"enabled", nullptr},
                                {"clients", &kClientKeys},
                                {"actions", &kActionKeys},
                                {"pausedUntil", nullptr},
                                {"disabledApps", nullptr},
                                {"disabledSites", nullptr}}};
const KeySchema kKeyboardKeys{{{"pageSize", nullptr},
                               {"candidateSize", nullptr},
                               {"appearance", nullptr},
                               {"accent", nullptr},
                               {"accentColor", nullptr},
                               {"textColor", nullptr},
                               {"emojiSuggestions", nullptr},
                               {"typoCorrection", nullptr},
                               {"neuralRanking", nullptr},
                               {"contextCursor", nullptr},
                               {"contextScreen", nullptr},
                               {"fuzzyPinyin", nullptr},
                               {"languageSwitch", nullptr}}};
// Without the flag, Canonical would find no declared key and drop every entry. The keys of such a
// table are data, not setting names, so their spelling is kept.
const KeySchema kTableKeys{{}, true};
// A key missing here is dropped before the reader runs, so its setting would stay at the default
// whatever the file says. The order of this list does not affect the written file, which follows
// ToJson.
const KeySchema kPreferencesKeys{{{"clipboard", &kClipboardKeys},
                                  {"selection", &kSelectionKeys},
                                  {"version", nullptr},
                                  {"uiLanguage", nullptr},
                                  {"onboardingCompleted", nullptr},
                                  {"holdKey", nullptr},
                                  {"secondHoldKey", nullptr},
                                  {"translateKey", nullptr},
                                  {"previousTranslateKey", nullptr},
                                  {"translateLanguage", nullptr},
                                  {"delivery", nullptr},
                                  {"sounds", nullptr},
                                  {"showDraft", nullptr},
                                  {"launchAtLogin", nullptr},
                                  {"microphone", nullptr},
                                  {"microphoneGain", nullptr},
                                  {"modelOverride", nullptr},
                                  {"checkUpdates", nullptr},
                                  {"autoInstallUpdates", nullptr},
                                  {"allowPrereleaseUpdates", nullptr},
                                  {"polish", nullptr},
                                  {"punctuation", nullptr},
                                  {"polishEngine", nullptr},
                                  {"cloudModel", nullptr},
                                  {"cloudReasoning", nullptr},
                                  {"matchApp", nullptr},
                                  {"sceneOverrides", &kTableKeys},
                                  {"contextCursor", nullptr},
                                  {"contextScreen", nullptr},
                                  {"contextHistory", nullptr},
                                  {"learnEdits", nullptr},
                                  {"keyboard", &kKeyboardKeys},
                                  {"accountIssuer", nullptr},
                                  {"accountSubject", nullptr},
                                  {"accountName", nullptr},
                                  {"accountEmail", nullptr},
                                  {"whatsNewSeen", nullptr}}};

// Compares code point by code point with simple case folding, so "HOLDKEY" matches "holdKey", as
// does a spelling with the Kelvin sign for K. Foldings that change the length do not match: "ß" is
// one code point and "ss" is two.
bool EqualFold(std::string_view a, std::string_view b) {
  std::u32string x = support::DecodeUtf8(a), y = support::DecodeUtf8(b);
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char32_t p, char32_t q) {
           return u_foldCase(static_cast<UChar32>(p), U_FOLD_CASE_DEFAULT) ==
                  u_foldCase(static_cast<UChar32>(q), U_FOLD_CASE_DEFAULT);
         });
}

// Tries an exact match before one that ignores case, so a correctly spelled key costs no decoding.
// The pointer leads into the schema's own vector; null means that the key is not declared.
const std::pair<std::string_view, const KeySchema*>* Declared(const KeySchema& schema, std::string_view key) {
  for (const auto& k : schema.keys) {
    if (k.first == key) return &k;
  }
  for (const auto& k : schema.keys) {
    if (EqualFold(k.first, key)) return &k;
  }
  return nullptr;
}

// The value with every key of a declared object renamed to its declared spelling, in
// document order, so that of several spellings of one key the last one wins; undeclared keys
// are dropped.
support::Json Canonical(const OrderedJson& value, const KeySchema* schema) {
  if (schema == nullptr) return support::Json(value);
  if (value.is_array()) {
    support::Json out = support::Json::array();
    for (const OrderedJson& item : value) out.push_back(Canonical(item, schema));
    return out;
  }
  // A scalar where an object is declared passes through unchanged, so the reader still meets the
  // wrong type and can report it.
  if (!value.is_object() || schema->table) return support::Json(value);
  support::Json out = support::Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Assigning under the declared name lets a later spelling overwrite an earlier one:
    // {"holdKey": "a", "HoldKey": "b"} becomes holdKey = "b".
    if (const auto* k = Declared(*schema, it.key())) out[std::string(k->first)] = Canonical(it.value(), k->second);
  }
  return out;
}

std::string Trimmed(std::string_view text) { return std::string(support::TrimSpace(text)); }

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

// Files are the one kind with a switch of its own. The Enabled setting is not consulted here, so
// callers have to check it themselves if it matters to them.
bool ClipboardPreferences::Allows(const domain::ClipKind& kind) const {
  return kind == domain::ClipKind::kFiles ? FilesEnabled : true;
}

// Copies the allowed clips in their order and leaves the list passed in whole, so hidden files can
// show again once they are allowed.
std::vector<domain::Clip> ClipboardPreferences::VisibleItems(const std::vector<domain::Clip>& clips) const {
  std::vector<domain::Clip> out;
  for (const domain::Clip& c : clips) {
    if (Allows(c.Payload.Kind)) out.push_back(c);
  }
  return out;
}

// This table decides which gains are accepted: KnownGain looks a value up by its DB field, and
// Normalize replaces one that is not listed.
const std::vector<GainStop>& GainStops() {
  static const std::vector<GainStop> stops = {{-6, 15}, {-3, 21}, {0, 30}, {3, 42}, {6, 60}, {9, 85}, {12, 120}};
  return stops;
}

// Matches exactly, without rounding to the nearest stop: 3 is known, 4 is not.
bool KnownGain(int db) {
  const auto& stops = GainStops();
  return std::any_of(stops.begin(), stops.end(), [db](const GainStop& s) { return s.DB == db; });
}

// An empty result stands for a platform without a default key; DefaultSecondHoldKey relies on
// this.
HoldKey DefaultHoldKey(std::string_view platform) {
  if (platform == "windows") return "right_alt";
  if (platform == "darwin") return "right_option";
  return "";
}

// Where the platform has a default hold key, the second one starts switched off; elsewhere it is
// empty like the first.
HoldKey DefaultSecondHoldKey(std::string_view platform) {
  return DefaultHoldKey(platform).empty() ? "" : std::string(kKeyOff);
}

HoldKey DefaultTranslateKey(std::string_view platform) {
  if (platform == "windows") return "right_ctrl";
  if (platform == "darwin") return "right_command";
  return "";
}

Preferences DefaultPreferences(std::string_view platform) {
  Preferences p;
  p.HoldKey = DefaultHoldKey(platform);
  p.SecondHoldKey = DefaultSecondHoldKey(platform);
  p.TranslateKey = DefaultTranslateKey(platform);
  return p;
}

// Works on a copy and takes replacements from the platform's defaults. The returned list names
// repaired settings, but an empty list does not prove that nothing changed: an empty clipboard
// shortcut and clashes between keys are settled without an entry. Keys are validated one by one
// before they are compared with each other, so an unknown key cannot push out a known one.
std::pair<Preferences, std::vector<std::string>> Preferences::Normalize(std::string_view platform) const {
  const Preferences d = DefaultPreferences(platform);
  Preferences p = *this;
  std::vector<std::string> keys;

  if (!p.Clipboard.Limits.Valid()) {
    p.Clipboard.Limits = d.Clipboard.Limits;
    keys.emplace_back("clipboard.limits");
  }
  if (p.Clipboard.Shortcut.empty()) p.Clipboard.Shortcut = d.Clipboard.Shortcut;
  if (!OneOf(p.UILanguage, {"en", "zh-CN"})) {
    p.UILanguage = d.UILanguage;
    keys.emplace_back("uiLanguage");
  }
  if (p.Version != 1) {
    p.Version = 1;
    keys.emplace_back("version");
  }
  if (!KnownHoldKey(platform, p.HoldKey)) {
    p.HoldKey = d.HoldKey;
    keys.emplace_back("holdKey");
  }
  if (!KnownSecondHoldKey(platform, p.SecondHoldKey)) {
    p.SecondHoldKey = d.SecondHoldKey;
    keys.emplace_back("secondHoldKey");
  }
  // An empty value is fine and means that no key is remembered. The off value is refused, since
  // this field holds a key that can be switched on again.
  if (!p.PreviousTranslateKey.empty() &&
      (p.PreviousTranslateKey == kKeyOff || !KnownHoldKey(platform, p.PreviousTranslateKey))) {
    p.PreviousTranslateKey.clear();
    keys.emplace_back("previousTranslateKey");
  }
  if (!KnownTranslateKey(platform, p.TranslateKey)) {
    p.TranslateKey = d.TranslateKey;
    keys.emplace_back("translateKey");
  }
  // The hold key wins. The translate key is remembered before it is switched off, so
  // EnableTranslationShortcut can try it first later.
  if (HoldKeysConflict(p.TranslateKey, p.HoldKey)) {
    p.PreviousTranslateKey = p.TranslateKey;
    p.TranslateKey = std::string(kKeyOff);
  }
  // Runs after the translate key is settled, because that key may just have changed. The second
  // hold key gives way to both others and returns to its default, which is the off value on
  // Windows and macOS.
  if (HoldKeysConflict(p.SecondHoldKey, p.HoldKey) || HoldKeysConflict(p.SecondHoldKey, p.TranslateKey)) {
    p.SecondHoldKey = d.SecondHoldKey;
  }
  if (!p.TranslateLanguage.Known()) {
    p.TranslateLanguage = d.TranslateLanguage;
    keys.emplace_back("translateLanguage");
  }
  if (!OneOf(p.PolishEngine, {"local", "cloud"})) {
    p.PolishEngine = d.PolishEngine;
    keys.emplace_back("polishEngine");
  }
  if (!p.Punctuation.Known()) {
    p.Punctuation = d.Punctuation;
    keys.emplace_back("punctuation");
  }
  if (!OneOf(p.Delivery, {"automatic", "clipboard"})) {
    p.Delivery = d.Delivery;
    keys.emplace_back("delivery");
  }
  // Walks this record's map and erases from the copy, so the iteration stays valid. The name is
  // added once per dropped entry: two bad overrides put "sceneOverrides" in the list twice.
  for (const auto& [key, scene] : SceneOverrides) {
    if (key.empty() || !domain::OverrideScene(scene)) {
      p.SceneOverrides.erase(key);
      keys.emplace_back("sceneOverrides");
    }
  }
  // The keyboard record repairs itself; however many of its fields changed, a single entry is
  // reported.
  if (auto [keyboard, changed] = p.Keyboard.Normalize(); changed) {
    p.Keyboard = std::move(keyboard);
    keys.emplace_back("keyboard");
  }
  if (!KnownGain(p.MicrophoneGain)) {
    p.MicrophoneGain = d.MicrophoneGain;
    keys.emplace_back("microphoneGain");
  }
  if (auto [selection, changed] = p.Selection.Normalize(); changed) {
    p.Selection = std::move(selection);
    keys.emplace_back("selection");
  }
  // Passing the stored fields through WithAccountDisplay trims them and clears an incomplete
  // account. Any difference counts as a repair, even a stray space, and a second run finds none.
  Preferences shown = p.WithAccountDisplay(p.AccountIssuer, p.AccountSubject, p.AccountName, p.AccountEmail);
  if (shown.AccountIssuer != p.AccountIssuer || shown.AccountSubject != p.AccountSubject ||
      shown.AccountName != p.AccountName || shown.AccountEmail != p.AccountEmail) {
    p = std::move(shown);
    keys.emplace_back("accountDisplay");
  }
  return {std::move(p), std::move(keys)};
}

// Issuer and subject together identify an account. If either is blank after trimming, the name and
// email are cleared too, so no details remain without an account they belong to.
Preferences Preferences::WithAccountDisplay(std::string_view issuer, std::string_view subject,
                                            std::string_view name, std::string_view email) const {
  Preferences p = *this;
  p.AccountIssuer = Trimmed(issuer);
  p.AccountSubject = Trimmed(subject);
  p.AccountName = Trimmed(name);
  p.AccountEmail = Trimmed(email);
  if (p.AccountIssuer.empty() || p.AccountSubject.empty()) {
    p.AccountIssuer.clear();
    p.AccountSubject.clear();
    p.AccountName.clear();
    p.AccountEmail.clear();
  }
  return p;
}

// Returns the stored details when they belong to the given account. The subject is trimmed before
// the comparison, while the issuer must equal the stored text exactly. On a match with neither
// name nor email, ok is false.
Preferences::AccountDisplay Preferences::DisplayForAccount(std::string_view issuer, std::string_view subject) const {
  std::string trimmed = Trimmed(subject);
  if (issuer.empty() || issuer != AccountIssuer || trimmed.empty() || trimmed != AccountSubject) return {};
  AccountDisplay d{Trimmed(AccountName), Trimmed(AccountEmail), false};
  d.ok = !d.name.empty() || !d.email.empty();
  return d;
}

// Lists the keys in use in the order hold, second hold, translate, leaving out empty, switched-off
// and repeated ones. The Windows defaults give right_alt and right_ctrl, as the second hold key is
// off.
std::vector<HoldKey> Preferences::HoldAssignments() const {
  std::vector<application::HoldKey> out;
  for (const application::HoldKey* k : {&HoldKey, &SecondHoldKey, &TranslateKey}) {
    if (k->empty() || *k == kKeyOff || std::find(out.begin(), out.end(), *k) != out.end()) continue;
    out.push_back(*k);
  }
  return out;
}

// An exact match with either hold key takes precedence, so a key that conflicts with the translate
// key still does not translate when it has a hold role of its own.
bool Preferences::Translates(std::string_view key) const {
  return HoldKeysConflict(key, TranslateKey) && key != HoldKey && key != SecondHoldKey;
}

// A key that clashes with another role is ignored without notice, so a caller that needs the
// outcome has to read HoldKey afterwards.
void Preferences::ChooseHoldKey(std::string_view key) {
  if (HoldKeysConflict(key, TranslateKey) || HoldKeysConflict(key, SecondHoldKey)) return;
  HoldKey = std::string(key);
}

// Besides avoiding a clash, the key must be known on the platform or be the off value; otherwise
// the old choice stays.
void Preferences::ChooseSecondHoldKey(std::string_view platform, std::string_view key) {
  if (key != kKeyOff && !KnownHoldKey(platform, key)) return;
  if (HoldKeysConflict(key, HoldKey) || HoldKeysConflict(key, TranslateKey)) return;
  SecondHoldKey = std::string(key);
}

void Preferences::ChooseTranslateKey(std::string_view /*platform*/, std::string_view key) {
  if (HoldKeysConflict(key, HoldKey) || HoldKeysConflict(key, SecondHoldKey)) return;
  // Remembers the key when an active one is switched off. Without the test for an active key,
  // switching off twice would overwrite the remembered key with the off value.
  if (key == kKeyOff && !TranslateKey.empty() && TranslateKey != kKeyOff) PreviousTranslateKey = TranslateKey;
  TranslateKey = std::string(key);
}

// Switching on tries the remembered key, then the platform's default, then its other hold keys,
// and takes the first that is known and clashes with neither hold role. If none fits, the shortcut
// stays off. A translate key that is already active is left alone.
void Preferences::EnableTranslationShortcut(std::string_view platform, bool on) {
  if (!on) {
    ChooseTranslateKey(platform, kKeyOff);
    return;
  }
  if (!TranslateKey.empty() && TranslateKey != kKeyOff) return;
  std::vector<application::HoldKey> candidates = {PreviousTranslateKey, DefaultTranslateKey(platform)};
  for (application::HoldKey& k : HoldKeysFor(platform)) candidates.push_back(std::move(k));
  for (const application::HoldKey& k : candidates) {
    if (KnownHoldKey(platform, k) && !HoldKeysConflict(k, HoldKey) && !HoldKeysConflict(k, SecondHoldKey)) {
      ChooseTranslateKey(platform, k);
      return;
    }
  }
}

// The keys appear in the file in the order of these assignments, because ordered_json keeps
// insertion order.
OrderedJson ToJson(const Preferences& p) {
  OrderedJson j;
  OrderedJson clip;
  clip["enabled"] = p.Clipboard.Enabled;
  clip["filesEnabled"] = p.Clipboard.FilesEnabled;
  clip["shortcut"] = p.Clipboard.Shortcut;
  OrderedJson limits;
  limits["count"] = p.Clipboard.Limits.Count;
  limits["bytes"] = p.Clipboard.Limits.Bytes;
  limits["itemBytes"] = p.Clipboard.Limits.ItemBytes;
  clip["limits"] = std::move(limits);
  j["clipboard"] = std::move(clip);
  j["selection"] = ToJson(p.Selection);
  j["version"] = p.Version;
  j["uiLanguage"] = p.UILanguage;
  j["onboardingCompleted"] = p.OnboardingCompleted;
  j["holdKey"] = p.HoldKey;
  // Leaves empty texts out. On reading, an absent key keeps its default, so an empty value comes
  // back as the default and not as empty.
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("secondHoldKey", p.SecondHoldKey);
  text("translateKey", p.TranslateKey);
  text("previousTranslateKey", p.PreviousTranslateKey);
  text("translateLanguage", p.TranslateLanguage.Text());
  j["delivery"] = p.Delivery;
  j["sounds"] = p.Sounds;
  j["showDraft"] = p.ShowDraft;
  j["launchAtLogin"] = p.LaunchAtLogin;
  j["microphone"] = p.Microphone;
  j["microphoneGain"] = p.MicrophoneGain;
  j["modelOverride"] = p.ModelOverride;
  j["checkUpdates"] = p.CheckUpdates;
  j["autoInstallUpdates"] = p.AutoInstallUpdates;
  j["allowPrereleaseUpdates"] = p.AllowPrereleaseUpdates;
  j["polish"] = p.Polish;
  text("punctuation", p.Punctuation.Text());
  j["polishEngine"] = p.PolishEngine;
  text("cloudModel", p.CloudModel);
  if (p.CloudReasoning) j["cloudReasoning"] = true;
  j["matchApp"] = p.MatchApp;
  if (!p.SceneOverrides.empty()) {
    OrderedJson table = OrderedJson::object();
    for (const auto& [key, scene] : p.SceneOverrides) table[key] = scene.Text();
    j["sceneOverrides"] = std::move(table);
  }
  j["contextCursor"] = p.ContextCursor;
  j["contextScreen"] = p.ContextScreen;
  j["contextHistory"] = p.ContextHistory;
  j["learnEdits"] = p.LearnEdits;
  j["keyboard"] = ToJson(p.Keyboard);
  text("accountIssuer", p.AccountIssuer);
  text("accountSubject", p.AccountSubject);
  text("accountName", p.AccountName);
  text("accountEmail", p.AccountEmail);
  text("whatsNewSeen", p.WhatsNewSeen);
  return j;
}

// The record's strings must be valid UTF-8, since dump throws on others. The text is indented by
// two spaces and ends with a newline.
std::string EncodePreferences(const Preferences& prefs) { return ToJson(prefs).dump(2) + "\n"; }

// Fails when the text does not parse or its top level is not an object. Anything milder costs a
// single setting: an unusable value leaves the default in place and is reported through mistyped.
// Values of the right type but out of range, such as a microphoneGain of 4, are returned as they
// are and need Normalize.
support::Result<Preferences> DecodePreferences(std::string_view text, std::string_view platform,
                                               std::vector<std::string>* mistyped) {
  // A value whose text is not UTF-8 takes its default like a mistyped one.
  std::vector<std::string> dropped;
  auto parsed = support::ParseOrderedJsonDroppingInvalidText(text, dropped);
  if (!parsed) return support::Fail(support::Wrap("preferences", parsed.error()));
  const OrderedJson& doc = *parsed;
  if (!doc.is_object()) return support::Fail(support::NewError("preferences: the file does not hold a json object"));
  const support::Json value = Canonical(doc, &kPreferencesKeys);

  // Starting from the defaults is what gives absent and mistyped keys their values, since the
  // reader leaves those fields untouched.
  Preferences p = DefaultPreferences(platform);
  support::ObjectReader r(value, support::Decoding::kLenient);
  r.Object("clipboard", [&p](support::ObjectReader& c) {
    c.Field("enabled", p.Clipboard.Enabled);
    c.Field("filesEnabled", p.Clipboard.FilesEnabled);
    c.Field("shortcut", p.Clipboard.Shortcut);
    c.Object("limits", [&p](support::ObjectReader& l) {
      l.Field("count", p.Clipboard.Limits.Count);
      l.Field("bytes", p.Clipboard.Limits.Bytes);
      l.Field("itemBytes", p.Clipboard.Limits.ItemBytes);
    });
  });
  r.Object("selection", [&p](support::ObjectReader& s) { ReadSelectionPreferences(s, p.Selection); });
  r.Field("version", p.Version);
  r.Field("uiLanguage", p.UILanguage);
  r.Field("onboardingCompleted", p.OnboardingCompleted);
  r.Field("holdKey", p.HoldKey);
  r.Field("secondHoldKey", p.SecondHoldKey);
  r.Field("translateKey", p.TranslateKey);
  r.Field("previousTranslateKey", p.PreviousTranslateKey);
  // Starts from the default's text, so an absent or mistyped key rebuilds the default. Whether the
  // language is known is left to Normalize; punctuation below works the same way.
  std::string language = p.TranslateLanguage.Text();
  r.Field("translateLanguage", language);
  p.TranslateLanguage = domain::TranslationLanguage(language);
  r.Field("delivery", p.Delivery);
  r.Field("sounds", p.Sounds);
  r.Field("showDraft", p.ShowDraft);
  r.Field("launchAtLogin", p.LaunchAtLogin);
  r.Field("microphone", p.Microphone);
  r.Field("microphoneGain", p.MicrophoneGain);
  r.Field("modelOverride", p.ModelOverride);
  r.Field("checkUpdates", p.CheckUpdates);
  r.Field("autoInstallUpdates", p.AutoInstallUpdates);
  r.Field("allowPrereleaseUpdates", p.AllowPrereleaseUpdates);
  r.Field("polish", p.Polish);
  std::string punctuation = p.Punctuation.Text();
  r.Field("punctuation", punctuation);
  p.Punctuation = domain::Punctuation(punctuation);
  r.Field("polishEngine", p.PolishEngine);
  r.Field("cloudModel", p.CloudModel);
  r.Field("cloudReasoning", p.CloudReasoning);
  r.Field("matchApp", p.MatchApp);
  // Read as raw JSON, so its shape is checked below and problems are collected in bad. An absent
  // key leaves this null, which keeps the default table and is not reported.
  support::Json overrides;
  r.Field("sceneOverrides", overrides);
  std::vector<std::string> bad;
  if (overrides.is_object()) {
    // A table given in the file replaces the default one; an entry that is no scene is dropped.
    domain::SceneOverrides table;
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      if (it.value().is_string()) {
        // Any string is accepted at this point; Normalize later erases the entries that cannot
        // serve as an override.
        table[it.key()] = domain::Scene(it.value().get<std::string>());
      } else if (!it.value().is_null()) {
        // A null entry is skipped silently, while a number or an object is reported with its key,
        // for example as "sceneOverrides.mail".
        bad.push_back("sceneOverrides." + it.key());
      }
    }
    p.SceneOverrides = std::move(table);
  } else if (!overrides.is_null()) {
    bad.emplace_back("sceneOverrides");
  }
  r.Field("contextCursor", p.ContextCursor);
  r.Field("contextScreen", p.ContextScreen);
  r.Field("contextHistory", p.ContextHistory);
  r.Field("learnEdits", p.LearnEdits);
  r.Object("keyboard", [&p](support::ObjectReader& k) { ReadKeyboardPreferences(k, p.Keyboard); });
  r.Field("accountIssuer", p.AccountIssuer);
  r.Field("accountSubject", p.AccountSubject);
  r.Field("accountName", p.AccountName);
  r.Field("accountEmail", p.AccountEmail);
  r.Field("whatsNewSeen", p.WhatsNewSeen);
  // A value of the wrong type has kept its default; the rest of the file stands.
  (void)r.Finish();
  // The list is replaced, not extended: first the reader's findings, then the overrides, then the
  // values dropped for invalid text. A null pointer skips the report and changes nothing in the
  // result.
  if (mistyped != nullptr) {
    *mistyped = r.Mistyped();
    mistyped->insert(mistyped->end(), bad.begin(), bad.end());
    mistyped->insert(mistyped->end(), dropped.begin(), dropped.end());
  }
  return p;
}

}  // namespace tovami::application

/*
 * Pins the behaviour of the preferences record through its public functions: defaults per
 * platform, repair, account display, hold-key changes and the JSON form. Most tests start from a
 * fresh default record, change a few fields directly and compare the outcome with exact values.
 * Normalize hands back a repaired copy with the keys it touched, while the Choose and Enable
 * functions change the record in place. Decoding and repair are tested apart, so the decoding
 * tests compare records that have not been through Normalize.
 */
#include "core/application/preferences.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovami::application {
namespace {

// Keeps only the list of repaired keys, for tests that ask whether anything was reported and not
// what the new values are.
std::vector<std::string> Repairs(const Preferences& p, std::string_view platform = "windows") {
  return p.Normalize(platform).second;
}

TEST(Preferences, Defaults) {
  Preferences w = DefaultPreferences("windows");
  EXPECT_EQ(w.HoldKey, "right_alt");
  // "off" and "" are different states. On windows an empty second key is itself repaired to "off",
  // while the linux defaults leave all three keys empty and count as valid.
  EXPECT_EQ(w.SecondHoldKey, "off");
  EXPECT_EQ(w.TranslateKey, "right_ctrl");
  Preferences m = DefaultPreferences("darwin");
  EXPECT_EQ(m.HoldKey, "right_option");
  EXPECT_EQ(m.TranslateKey, "right_command");
  Preferences l = DefaultPreferences("linux");
  EXPECT_EQ(l.HoldKey, "");
  EXPECT_EQ(l.SecondHoldKey, "");
  EXPECT_EQ(l.TranslateKey, "");
  // Each default record has to pass the repair of its own platform without a report. Key names do
  // not carry over: right_option is the darwin default, yet windows replaces it with right_alt.
  EXPECT_TRUE(Repairs(l, "linux").empty());
  EXPECT_TRUE(Repairs(w).empty());
  EXPECT_TRUE(Repairs(m, "darwin").empty());
  EXPECT_EQ(w.Clipboard.Shortcut, "CmdOrCtrl+Shift+V");
  EXPECT_EQ(w.Clipboard.Limits, (domain::ClipLimits{200, 104857600, 10485760}));
  EXPECT_EQ(w.Selection, DefaultSelectionPreferences());
  EXPECT_EQ(w.Keyboard, DefaultKeyboardPreferences());
  EXPECT_EQ(w.TranslateLanguage.Text(), "en");
  EXPECT_EQ(w.Punctuation.Text(), "smart");
}

TEST(Preferences, ClipboardLimits) {
  Preferences p = DefaultPreferences("windows");
  // Accepted values at the edge: 1048576 bytes passes here, and 1048575 in the loop below does
  // not.
  p.Clipboard.Limits = {2000, 1048576, 1024};
  EXPECT_TRUE(Repairs(p).empty());
  // Each triple breaks one limit: a count of 0, a total one byte under 1048576, an item size one
  // byte over 52428800. The limits are repaired as a unit, so the second triple also loses its
  // valid item size of 1024 and gets 10485760 back.
  for (domain::ClipLimits bad : {domain::ClipLimits{0, 104857600, 10485760}, domain::ClipLimits{200, 1048575, 1024},
                                 domain::ClipLimits{200, 104857600, 52428801}}) {
    p.Clipboard.Limits = bad;
    auto [fixed, keys] = p.Normalize("windows");
    EXPECT_EQ(keys, (std::vector<std::string>{"clipboard.limits"}));
    EXPECT_EQ(fixed.Clipboard.Limits, (domain::ClipLimits{200, 104857600, 10485760}));
  }
  p = DefaultPreferences("windows");
  // An empty shortcut is filled with the default silently: the value changes but no key is
  // reported, unlike the limits above.
  p.Clipboard.Shortcut = "";
  auto [fixed, keys] = p.Normalize("windows");
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(fixed.Clipboard.Shortcut, "CmdOrCtrl+Shift+V");
}

TEST(Preferences, FieldRepairs) {
  // One edit to a default windows record, the keys Normalize must report for it, and a look at the
  // result. The lambdas capture nothing, so plain function pointers can hold them; a null check
  // means that the key list alone matters.
  struct Case {
    const char* name;
    void (*edit)(Preferences&);
    std::vector<std::string> keys;
    void (*check)(const Preferences&);
  } cases[] = {
      {"lower-case zh-cn", [](Preferences& p) { p.UILanguage = "zh-cn"; }, {"uiLanguage"},
       [](const Preferences& p) { EXPECT_EQ(p.UILanguage, "en"); }},
      {"version", [](Preferences& p) { p.Version = 0; }, {"version"},
       [](const Preferences& p) { EXPECT_EQ(p.Version, 1); }},
      {"hold key", [](Preferences& p) { p.HoldKey = "right_option"; }, {"holdKey"},
       [](const Preferences& p) { EXPECT_EQ(p.HoldKey, "right_alt"); }},
      {"second key", [](Preferences& p) { p.SecondHoldKey = ""; }, {"secondHoldKey"},
       [](const Preferences& p) { EXPECT_EQ(p.SecondHoldKey, "off"); }},
      {"previous off", [](Preferences& p) { p.PreviousTranslateKey = "off"; }, {"previousTranslateKey"},
       [](const Preferences& p) { EXPECT_EQ(p.PreviousTranslateKey, ""); }},
      {"translate key", [](Preferences& p) { p.TranslateKey = "ctrl"; }, {"translateKey"},
       [](const Preferences& p) { EXPECT_EQ(p.TranslateKey, "right_ctrl"); }},
      {"translate equals hold", [](Preferences& p) { p.TranslateKey = "right_alt"; }, {},
       [](const Preferences& p) {
         // A clash between two valid keys is settled without a report. The hold key keeps
         // right_alt, translation goes to "off", and the lost key is remembered so that it can be
         // offered again later.
         EXPECT_EQ(p.TranslateKey, "off");
         EXPECT_EQ(p.PreviousTranslateKey, "right_alt");
       }},
      {"second equals translate", [](Preferences& p) { p.SecondHoldKey = "right_ctrl"; }, {},
       [](const Preferences& p) { EXPECT_EQ(p.SecondHoldKey, "off"); }},
      {"language", [](Preferences& p) { p.TranslateLanguage = domain::TranslationLanguage("EN"); },
       {"translateLanguage"}, [](const Preferences& p) { EXPECT_EQ(p.TranslateLanguage.Text(), "en"); }},
      {"engine", [](Preferences& p) { p.PolishEngine = "remote"; }, {"polishEngine"},
       [](const Preferences& p) { EXPECT_EQ(p.PolishEngine, "local"); }},
      {"empty punctuation", [](Preferences& p) { p.Punctuation = domain::Punctuation(""); }, {"punctuation"},
       [](const Preferences& p) { EXPECT_EQ(p.Punctuation.Text(), "smart"); }},
      {"scene overrides",
       [](Preferences& p) {
         // Two of the three entries must go: the one with an empty host and the one that maps
         // notion.so to kList. Every dropped entry adds its own key, which is why "sceneOverrides"
         // is expected twice.
         p.SceneOverrides = {{"", domain::Scene::kChat}, {"notion.so", domain::Scene::kList},
                             {"mail.google.com", domain::Scene::kEmail}};
       },
       {"sceneOverrides", "sceneOverrides"},
       [](const Preferences& p) {
         EXPECT_EQ(p.SceneOverrides, (domain::SceneOverrides{{"mail.google.com", domain::Scene::kEmail}}));
       }},
      {"keyboard", [](Preferences& p) { p.Keyboard.PageSize = 8; }, {"keyboard"},
       [](const Preferences& p) { EXPECT_EQ(p.Keyboard.PageSize, 6); }},
      {"gain 4", [](Preferences& p) { p.MicrophoneGain = 4; }, {"microphoneGain"},
       [](const Preferences& p) { EXPECT_EQ(p.MicrophoneGain, 0); }},
      {"gain -6", [](Preferences& p) { p.MicrophoneGain = -6; }, {}, nullptr},
      {"gain 12", [](Preferences& p) { p.MicrophoneGain = 12; }, {}, nullptr},
      {"selection", [](Preferences& p) { p.Selection.Clients.clear(); }, {"selection"},
       [](const Preferences& p) { EXPECT_EQ(p.Selection.Clients, BuiltinSelectionClients()); }},
      {"account without issuer",
       [](Preferences& p) {
         // Whole strings: GCC 12 at -O3 warns falsely of overlap on assigning a literal here.
         p.AccountSubject = std::string("s");
         p.AccountName = std::string("N");
       },
       {"accountDisplay"},
       [](const Preferences& p) {
         // Without an issuer the subject and the name are cleared together, under the single key
         // "accountDisplay".
         EXPECT_EQ(p.AccountSubject, "");
         EXPECT_EQ(p.AccountName, "");
       }},
      {"account complete",
       [](Preferences& p) { p = p.WithAccountDisplay("https://id", "s", "N", "n@x"); }, {}, nullptr},
      {"step order",
       [](Preferences& p) {
         // Edited in the opposite order to the expected keys, to show that the report follows the
         // steps of Normalize and not the order of the changes.
         p.Delivery = "typed";
         p.UILanguage = "fr";
       },
       {"uiLanguage", "delivery"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that a reported key can only come from this case's edit.
    Preferences p = DefaultPreferences("windows");
    c.edit(p);
    Preferences input = p;
    auto [fixed, keys] = p.Normalize("windows");
    EXPECT_EQ(keys, c.keys);
    if (c.check) c.check(fixed);
    EXPECT_EQ(p, input);  // the input is left as it was
    // Repairing a repaired record must report nothing more; otherwise a record would be announced
    // as changed on each load. Only the keys are looked at here, not whether the second record
    // equals the first.
    EXPECT_TRUE(fixed.Normalize("windows").second.empty());
  }
}

TEST(Preferences, AccountDisplay) {
  // Issuer, subject and name are trimmed when stored. The empty email does no harm, because a name
  // is there to show.
  Preferences p = DefaultPreferences("windows").WithAccountDisplay(" https://id ", " sub ", " Ann ", "");
  EXPECT_EQ(p.AccountIssuer, "https://id");
  EXPECT_EQ(p.AccountSubject, "sub");
  EXPECT_EQ(p.AccountName, "Ann");
  auto d = p.DisplayForAccount("https://id", "  sub ");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.name, "Ann");
  EXPECT_EQ(d.email, "");
  EXPECT_FALSE(p.DisplayForAccount(" https://id", "sub").ok);
  EXPECT_FALSE(p.DisplayForAccount("https://id", "other").ok);
  EXPECT_FALSE(p.DisplayForAccount("", "").ok);
  // The identity matches, but a name of spaces and an empty email leave nothing to display, so ok
  // is false.
  Preferences blank = DefaultPreferences("windows").WithAccountDisplay("https://id", "sub", " ", "");
  auto none = blank.DisplayForAccount("https://id", "sub");
  EXPECT_FALSE(none.ok);
}

TEST(Preferences, HoldKeyOperations) {
  Preferences p = DefaultPreferences("windows");
  // Writing the field directly makes a clash that ChooseTranslateKey would refuse. HoldAssignments
  // has to cope with it: right_alt is listed once, and the second key, being "off", is left out.
  p.TranslateKey = "right_alt";
  EXPECT_EQ(p.HoldAssignments(), (std::vector<HoldKey>{"right_alt"}));

  p = DefaultPreferences("windows");
  // With the same key in both places the second hold key wins, so the key does not translate until
  // the second one is off.
  p.SecondHoldKey = "right_ctrl";
  EXPECT_FALSE(p.Translates("right_ctrl"));
  p.SecondHoldKey = "off";
  EXPECT_TRUE(p.Translates("right_ctrl"));
  EXPECT_FALSE(p.Translates("right_alt"));

  // Turning translation off stores the old key in PreviousTranslateKey. Switching it on again
  // takes the key from there and leaves the stored value in place.
  p.ChooseTranslateKey("windows", "off");
  EXPECT_EQ(p.TranslateKey, "off");
  EXPECT_EQ(p.PreviousTranslateKey, "right_ctrl");
  p.EnableTranslationShortcut("windows", true);
  EXPECT_EQ(p.TranslateKey, "right_ctrl");
  EXPECT_EQ(p.PreviousTranslateKey, "right_ctrl");

  p = DefaultPreferences("windows");
  // No previous key is stored and the windows default, right_ctrl, is now the hold key, so
  // translation has to settle on another one: right_alt.
  p.HoldKey = "right_ctrl";
  p.TranslateKey = "off";
  p.EnableTranslationShortcut("windows", true);
  EXPECT_EQ(p.TranslateKey, "right_alt");

  p = DefaultPreferences("windows");
  // From here on, a choice that is taken or not a key leaves the record unchanged. The functions
  // return nothing, so a caller learns of a refusal only by reading the field back.
  p.ChooseHoldKey("right_ctrl");  // taken by translation
  EXPECT_EQ(p.HoldKey, "right_alt");
  p.ChooseHoldKey("f13");
  EXPECT_EQ(p.HoldKey, "f13");
  p.ChooseSecondHoldKey("windows", "ctrl");  // not a key
  EXPECT_EQ(p.SecondHoldKey, "off");
  p.ChooseSecondHoldKey("windows", "right_ctrl");  // taken
  EXPECT_EQ(p.SecondHoldKey, "off");
  p.ChooseSecondHoldKey("windows", "left_alt");
  EXPECT_EQ(p.SecondHoldKey, "left_alt");
  p.ChooseTranslateKey("windows", "left_alt");  // taken
  EXPECT_EQ(p.TranslateKey, "right_ctrl");
  // The order is fixed: hold key, second key, translation key.
  EXPECT_EQ(p.HoldAssignments(), (std::vector<HoldKey>{"f13", "left_alt", "right_ctrl"}));

  Preferences linux_prefs = DefaultPreferences("linux");
  // The linux default for translation is empty, so there is no key to switch on and the field
  // stays "".
  linux_prefs.EnableTranslationShortcut("linux", true);
  EXPECT_EQ(linux_prefs.TranslateKey, "");
}

TEST(Preferences, FileForm) {
  Preferences p = DefaultPreferences("windows");
  // Set only to show that it gets lost: the key must be missing from the list below, and the field
  // is reset before the final comparison.
  p.DeveloperMode = true;
  p.SceneOverrides = {{"mail.google.com", domain::Scene::kEmail}};
  p.CloudReasoning = true;
  std::string text = EncodePreferences(p);
  // ordered_json keeps the keys as they stand in the text. The plain json type sorts them, which
  // would make the order check meaningless.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Not every empty string is left out: microphone and modelOverride are written although empty,
  // while previousTranslateKey, cloudModel, the account fields and whatsNewSeen are absent.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "clipboard", "selection", "version", "uiLanguage", "onboardingCompleted", "holdKey",
                      "secondHoldKey", "translateKey", "translateLanguage", "delivery", "sounds", "showDraft",
                      "launchAtLogin", "microphone", "microphoneGain", "modelOverride", "checkUpdates",
                      "autoInstallUpdates", "allowPrereleaseUpdates", "polish", "punctuation", "polishEngine",
                      "cloudReasoning", "matchApp", "sceneOverrides", "contextCursor", "contextScreen",
                      "contextHistory", "learnEdits", "keyboard"}));
  EXPECT_EQ(j["clipboard"].dump(),
            R"({"enabled":false,"filesEnabled":false,"shortcut":"CmdOrCtrl+Shift+V",)"
            R"("limits":{"count":200,"bytes":104857600,"itemBytes":10485760}})");
  EXPECT_EQ(j["selection"].dump(),
            R"({"enabled":false,"clients":[{"id":"claude","enabled":false,"template":"claude://claude.ai/new?q={{text}}"},)"
            R"({"id":"chatgpt","enabled":false,"template":"codex://new?prompt={{text}}"}]})");
  auto back = DecodePreferences(text);
  ASSERT_TRUE(back) << support::MessageOf(back.error());
  p.DeveloperMode = false;
  EXPECT_EQ(*back, p);
}

TEST(Preferences, LenientDecoding) {
  // HOLDKEY and holdkey count as one repeated key, so "f6" replaces "f5". Nested objects are
  // merged member by member: limits names only a count, and the other two limits keep their
  // defaults.
  auto p = DecodePreferences(R"({
    "HOLDKEY": "f5", "holdkey": "f6",
    "unknown": {"deep": [1, 2]},
    "clipboard": {"LIMITS": {"count": 50}},
    "keyboard": {"Accent": "blue", "pageSize": 9},
    "selection": {"actions": [], "Enabled": true},
    "sceneOverrides": {"Notion.so": "work"},
    "developerMode": true
  })");
  ASSERT_TRUE(p) << support::MessageOf(p.error());
  EXPECT_EQ(p->HoldKey, "f6");
  EXPECT_FALSE(p->DeveloperMode);
  EXPECT_EQ(p->Clipboard.Limits, (domain::ClipLimits{50, 104857600, 10485760}));
  EXPECT_EQ(p->Clipboard.Shortcut, "CmdOrCtrl+Shift+V");
  EXPECT_EQ(p->Keyboard.Accent, "blue");
  EXPECT_EQ(p->Keyboard.PageSize, 9);
  EXPECT_EQ(p->Keyboard.Appearance, "system");
  EXPECT_TRUE(p->Selection.Enabled);
  // A list that is present but empty is not the same as no list, so the optional must hold a
  // value. The assertion also guards the dereference on the next line.
  ASSERT_TRUE(p->Selection.Actions.has_value());
  EXPECT_TRUE(p->Selection.Actions->empty());
  EXPECT_EQ(p->Selection.Clients, BuiltinSelectionClients());
  // Hosts are data and not field names: the capital N survives, though field names match in any
  // case.
  EXPECT_EQ(p->SceneOverrides, (domain::SceneOverrides{{"Notion.so", domain::Scene::kWork}}));
  EXPECT_EQ(p->TranslateKey, "right_ctrl");

  auto repeated = DecodePreferences(R"({"holdKey": "f5", "holdKey": "f7"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->HoldKey, "f7");
  // Both texts must fail as a whole: the first is valid JSON but an array, the second has text
  // after the object.
  EXPECT_FALSE(DecodePreferences("[1]"));
  EXPECT_FALSE(DecodePreferences("{} x"));
}

// One value of the wrong type takes its default; every other value is kept and the key named.
TEST(Preferences, AMistypedValueTakesItsDefaultAndTheRestStays) {
  const Preferences d = DefaultPreferences("windows");
  // The values set here differ from the defaults, so that a field put back to its default can be
  // told from one that was kept.
  Preferences mine = d;
  mine.Sounds = false;
  mine.MicrophoneGain = 6;
  mine.HoldKey = "f13";
  mine.Version = 3;
  mine.Microphone = "USB mic";
  mine.Clipboard.Limits.Count = 50;
  mine.Clipboard.Enabled = true;
  mine.Keyboard.FuzzyPinyin = 5;
  mine.Selection.DisabledApps = {"vault.exe"};
  mine.SceneOverrides = {{"mail.google.com", domain::Scene::kEmail}, {"notion.so", domain::Scene::kWork}};
  mine.TranslateLanguage = domain::TranslationLanguage("ja");
  mine.AccountName = "Ana";
  const nlohmann::ordered_json good = nlohmann::ordered_json::parse(EncodePreferences(mine));
  // The untouched document must survive a round trip first; otherwise a mismatch in the loop could
  // not be blamed on the bad value.
  ASSERT_EQ(*DecodePreferences(good.dump()), mine);

  struct Case {
    // A list of steps and not a dotted string, because a step such as notion.so contains a dot
    // itself.
    std::vector<std::string> at;
    nlohmann::ordered_json bad;
    // Applied to the expected record, not the decoded one. It is a std::function because the
    // lambdas capture the defaults, which a function pointer cannot do.
    std::function<void(Preferences&)> reset;
  };
  // The loss is as small as the bad value allows: one wrong scene drops that entry alone, but one
  // number among disabledApps resets the list. 4294967296 is 2^32; cut to 32 bits it would become
  // 0, the default gain, so only the reported path shows that it was refused.
  const Case cases[] = {
      {{"sounds"}, "yes", [&](Preferences& p) { p.Sounds = d.Sounds; }},
      {{"microphoneGain"}, 2.5, [&](Preferences& p) { p.MicrophoneGain = d.MicrophoneGain; }},
      {{"microphoneGain"}, 4294967296LL, [&](Preferences& p) { p.MicrophoneGain = d.MicrophoneGain; }},
      {{"holdKey"}, 5, [&](Preferences& p) { p.HoldKey = d.HoldKey; }},
      {{"version"}, "3", [&](Preferences& p) { p.Version = d.Version; }},
      {{"microphone"}, nlohmann::ordered_json::array({"a"}), [&](Preferences& p) { p.Microphone = d.Microphone; }},
      {{"translateLanguage"}, nlohmann::ordered_json::object(),
       [&](Preferences& p) { p.TranslateLanguage = d.TranslateLanguage; }},
      {{"clipboard", "limits", "count"}, "many", [&](Preferences& p) { p.Clipboard.Limits.Count = d.Clipboard.Limits.Count; }},
      {{"clipboard"}, nlohmann::ordered_json::array(), [&](Preferences& p) { p.Clipboard = d.Clipboard; }},
      {{"keyboard", "fuzzyPinyin"}, -1, [&](Preferences& p) { p.Keyboard.FuzzyPinyin = d.Keyboard.FuzzyPinyin; }},
      {{"selection", "disabledApps"}, nlohmann::ordered_json::array({1}),
       [&](Preferences& p) { p.Selection.DisabledApps = d.Selection.DisabledApps; }},
      {{"sceneOverrides", "notion.so"}, 3, [&](Preferences& p) { p.SceneOverrides.erase("notion.so"); }},
      {{"sceneOverrides"}, "work", [&](Preferences& p) { p.SceneOverrides = d.SceneOverrides; }},
      {{"accountName"}, false, [&](Preferences& p) { p.AccountName = d.AccountName; }},
  };
  for (const auto& c : cases) {
    std::string path;
    nlohmann::ordered_json doc = good;
    nlohmann::ordered_json* at = &doc;
    for (const auto& key : c.at) {
      path += (path.empty() ? "" : ".") + key;
      // The subscript adds a missing key instead of failing, so a step misspelt in the table would
      // plant an unknown key and leave the real value intact.
      at = &(*at)[key];
    }
    *at = c.bad;
    std::vector<std::string> mistyped;
    auto p = DecodePreferences(doc.dump(), "windows", &mistyped);
    ASSERT_TRUE(p) << path << ": " << support::MessageOf(p.error());
    Preferences want = mine;
    c.reset(want);
    EXPECT_EQ(*p, want) << path;
    // Exactly one path, joined with dots, such as clipboard.limits.count; the sections around the
    // bad value are not reported.
    EXPECT_EQ(mistyped, std::vector<std::string>{path});
    // What was kept is written back as it was.
    EXPECT_EQ(*DecodePreferences(EncodePreferences(*p)), want) << path;
  }
  // The list is emptied even when nothing is wrong, so a caller can reuse it without old paths
  // showing up again.
  std::vector<std::string> none{"stale"};
  ASSERT_TRUE(DecodePreferences(good.dump(), "windows", &none));
  EXPECT_TRUE(none.empty());
}

TEST(Preferences, ATextNestedTooDeepIsRefused) {
  // The brackets are balanced, so the text is well-formed and depth is the only ground for
  // refusal. A shallow array here would merely cost sounds its value.
  std::string text = R"({"sounds":)" + std::string(32000, '[') + std::string(32000, ']') + "}";
  auto p = DecodePreferences(text);
  ASSERT_FALSE(p);
  // The error has its own kind, which lets a caller tell excessive depth from other failures.
  EXPECT_TRUE(support::IsIn(p.error(), *support::ErrJsonTooDeep()));
}

TEST(Preferences, ClipboardRules) {
  ClipboardPreferences c;
  EXPECT_TRUE(c.Allows(domain::ClipKind::kImage));
  EXPECT_FALSE(c.Allows(domain::ClipKind::kFiles));
  // Files clips stand at positions 0 and 2, between the others, so the result shows that filtering
  // keeps the order: b, then d.
  std::vector<domain::Clip> clips(4);
  clips[0].ID = "a";
  clips[0].Payload.Kind = domain::ClipKind::kFiles;
  clips[1].ID = "b";
  clips[1].Payload.Kind = domain::ClipKind::kImage;
  clips[2].ID = "c";
  clips[2].Payload.Kind = domain::ClipKind::kFiles;
  clips[3].ID = "d";
  clips[3].Payload.Kind = domain::ClipKind::kLink;
  auto visible = c.VisibleItems(clips);
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].ID, "b");
  EXPECT_EQ(visible[1].ID, "d");
  c.FilesEnabled = true;
  EXPECT_EQ(c.VisibleItems(clips).size(), 4u);
}

TEST(Preferences, GainStops) {
  // An assertion, since the next line indexes the seventh element and must not run on a shorter
  // list.
  ASSERT_EQ(GainStops().size(), 7u);
  EXPECT_EQ(GainStops()[6].DistanceCM, 120);
  EXPECT_TRUE(KnownGain(-3));
  // Only listed steps are known, and there is no rounding to a near one: Normalize puts a gain of
  // 4 back to 0.
  EXPECT_FALSE(KnownGain(1));
}

}  // namespace
}  // namespace tovami::application

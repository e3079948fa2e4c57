// Pinyin typing in the real module inside the host program, on the real keyboard runtime and
// librime, with a server on the per-user pipe where ranking and vocabulary need one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/tsf/tsf_harness.h"
#include "platform/tsf/tsf_module.h"
#include "platform/tsf/tsf_peers.h"
#include "platform/tsf/tsf_service.h"
#include "textservice/service/service.h"
#include "textservice/service/host_process_test.h"
#include "textservice/service/keyboard_client.h"
#include "textservice/service/wire.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::textservice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::tsf::ChildProcess;
using platform::tsf::LineServer;
using namespace platform::tsf;

// Drives a host program in another process: each event goes out as JSON, and the checks read
// state_, which describes the host after the last event. A value needed after a further event must
// therefore be copied out first.
class KeyboardHost : public HostProcessTest {
 protected:
  // An ofstream does not create folders, so this one has to exist before settings() writes into
  // it.
  KeyboardHost() { fs::create_directories(root_ / "config" / "Tovami"); }
  // The temporary stream closes at the end of the statement, so the file is complete before a host
  // starts or changes focus.
  void settings(const json& s) { std::ofstream(root_ / "config" / "Tovami" / "keyboard.json") << s.dump(); }
  void startHost(const std::string& library = TOVAMI_TSF_LIBRARY, const std::string& emojiFont = "") {
    std::map<std::string, std::string> env = extraEnv_;
    if (!emojiFont.empty()) env["TOVAMI_EMOJI_FONT"] = emojiFont;
    launchHost({"--library", library}, env);
    // A fatal assertion inside a helper leaves only that helper, so the caller has to ask whether
    // it failed before it goes on.
    if (HasFatalFailure()) return;
    event({{"focus", "notes"}});
  }
  json type(const std::string& text) { return event({{"type", text}}); }
  json key(const std::string& name) { return event({{"key", name}}); }
  std::string text() const { return state_["text"]; }
  // No composition and an empty one both give "" here; tests that need to tell them apart look at
  // state_ itself.
  std::string composition() const { return state_["composition"].is_null() ? "" : state_["composition"]["text"]; }
  // at() throws when the list is too short, which fails the test at once.
  std::string candidate(std::size_t i) const { return state_["candidates"].at(i); }

  // The server has to listen before the host starts, so that the service finds it on activation.
  // The activate message is consumed here, and the next expectOp in a test starts after it.
  void connect() {
    startServer();
    if (HasFatalFailure()) return;
    startHost();
    ASSERT_TRUE(server_->accept(30000));
    expectOp("activate");
  }

  // Fill this before startHost, which hands a copy to the new process; later changes do not reach
  // a running host.
  std::map<std::string, std::string> extraEnv_;
};

TEST_F(KeyboardHost, NihaoAndSpaceCommitNihao) {
  startHost();
  type("nihao");
  EXPECT_EQ(composition(), "ni hao");
  EXPECT_EQ(candidate(0), "你好");
  EXPECT_EQ(state_["mode"], "zh");
  EXPECT_EQ(state_["bar"]["text"], "中");
  key("space");
  EXPECT_EQ(text(), "你好");
  EXPECT_TRUE(state_["composition"].is_null());
  EXPECT_TRUE(state_["candidates"].empty());
  // The two characters are committed and the caret stands behind them with nothing selected.
  EXPECT_EQ(state_["selection"], json::array({2, 2}));
}

// Fuzzy pinyin and typo correction change librime's spelling: the schema's patch is deployed in
// the background while typing goes on, and the new build is taken at a key between compositions.
TEST_F(KeyboardHost, FuzzyPinyinAndTypoCorrectionChangeTheSpelling) {
  struct Case {
    json settings;
    std::string typed;
    bool offered;
  };
  // The order matters, because all cases share one profile folder: each case that expects no match
  // follows one that had the rule on, so it also shows that switching off undoes the earlier
  // build. 2047 sets all eleven rule bits; 1 sets the lowest alone, which is enough for "zong" to
  // match "zhong".
  const std::vector<Case> cases = {{{{"fuzzyPinyin", 2047}}, "zongwen", true},
                                   {{{"fuzzyPinyin", 0}}, "zongwen", false},
                                   {{{"fuzzyPinyin", 1}}, "zongwen", true},
                                   {{{"typoCorrection", true}}, "zhognwen", true},
                                   {{{"typoCorrection", false}}, "zhognwen", false}};
  for (const Case& c : cases) {
    settings(c.settings);
    startHost();
    // Looks at state_ anew on each call and accepts any place in the list, since the rules decide
    // whether the word is offered and not how high it ranks.
    auto offered = [&] {
      const json& list = state_["candidates"];
      return std::find(list.begin(), list.end(), json("中文")) != list.end();
    };
    type(c.typed);
    EXPECT_FALSE(composition().empty()) << "typing goes on while the build is made";
    // The deploy takes seconds (more under the sanitizers); each try ends its composition so
    // that the next key may take the new build.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
         c.offered && !offered() && std::chrono::steady_clock::now() < until;) {
      // Without Escape the letters typed next would be added to those already composed.
      key("Escape");
      event({{"wait", 200}});
      type(c.typed);
    }
    // A case that expects no match skips the loop above and is judged on its first typing.
    EXPECT_EQ(offered(), c.offered) << c.settings.dump() << " " << state_["candidates"].dump();
    key("Escape");
    // Closing the input ends the host, and the reset makes room for a new one, which starts with
    // the next case's settings.
    host_->closeInput();
    EXPECT_EQ(host_->wait(10000), 0);
    host_.reset();
  }
  // This holds because the last case leaves both features off; ending the table with a case that
  // turns one on would break it.
  const fs::path profile = root_ / "config" / "Tovami" / "keyboard";
  EXPECT_FALSE(fs::exists(profile / "tovami_pinyin.custom.yaml")) << "typing without fuzzy rules or typos needs no patch";
}

TEST_F(KeyboardHost, ADigitPicksPartOfTheInputAndTheRestStaysComposed) {
  startHost();
  type("zhongwen");
  // Candidates count from 0 and digit keys from 1, so key 2 takes candidate(1). It covers just
  // "zhong", which leaves "wen" as letters behind the chosen character.
  ASSERT_EQ(candidate(1), "中");
  key("2");
  EXPECT_EQ(composition(), "中wen");
  std::string next = candidate(0);
  key("space");
  EXPECT_EQ(text(), "中" + next);
  EXPECT_TRUE(state_["composition"].is_null());
}

TEST_F(KeyboardHost, AClickOnTheCandidateWindowSelectsItsCandidate) {
  startHost();
  type("nihao");
  std::string third = candidate(2);
  event({{"click", 2}});
  // The click index counts from 0, so 2 is the third candidate. That one stands for "ni" alone, so
  // "hao" remains to be converted.
  EXPECT_EQ(composition(), third + "hao");
}

// A page with an emoji cannot be drawn when the emoji font is damaged: typing stops in that
// field, the text stays copyable, and a new field starts afresh instead of staying off for good.
TEST_F(KeyboardHost, AFailedDrawStopsTypingUntilTheNextField) {
  std::ofstream(root_ / "damaged-emoji.ttf") << "not a font";
  startHost(TOVAMI_TSF_LIBRARY, (root_ / "damaged-emoji.ttf").string());
  type("nihao");
  EXPECT_TRUE(state_["composition"].is_null()) << "the failed draw turned typing off";
  EXPECT_TRUE(state_["pending"]) << "what was composed can be copied";
  EXPECT_EQ(state_["bar"]["text"], "!");
  type("x");
  EXPECT_TRUE(state_["composition"].is_null()) << "it stays off in this field";
  // The font is still damaged, so the second "nihao" can be drawn only if the new field reads this
  // setting and leaves emoji out.
  settings({{"emojiSuggestions", false}});
  event({{"focus", "other"}});
  EXPECT_EQ(state_["bar"]["text"], "中");
  type("nihao");
  EXPECT_EQ(composition(), "ni hao") << "a new field types again, here without emoji";
}

// Without any colour emoji font the page still shows, its emoji drawn by a monochrome face.
TEST_F(KeyboardHost, APageWithEmojiShowsWithoutTheColourFont) {
  // The named font file is not created at all. A missing font must lead to the fallback face,
  // unlike the damaged one in the test before, which stops typing.
  startHost(TOVAMI_TSF_LIBRARY, (root_ / "no-emoji.ttf").string());
  type("nihao");
  EXPECT_EQ(composition(), "ni hao");
  EXPECT_EQ(state_["bar"]["text"], "中");
}

TEST_F(KeyboardHost, EscapeRestoresTheSelectionTypedOver) {
  startHost();
  event({{"hostInsert", "abc"}});
  // The selection covers all of "abc", so the first letter typed replaces it, and the service has
  // to remember the text to put it back.
  event({{"select", {0, 3}}});
  type("ni");
  EXPECT_EQ(text(), "ni");
  key("Escape");
  EXPECT_EQ(text(), "abc");
  EXPECT_TRUE(state_["composition"].is_null());
}

TEST_F(KeyboardHost, ControlCombinationsEndTheCompositionAndGoToTheApplication) {
  startHost();
  event({{"hostInsert", "abc"}});
  event({{"select", {1, 2}}});
  type("ni");
  // Only "b" was selected, so the composed "ni" stands between "a" and "c".
  EXPECT_EQ(text(), "anic");
  event({{"down", "Control_L"}});
  key("c");
  event({{"up", "Control_L"}});
  EXPECT_EQ(text(), "abc") << "the replaced text is back";
  EXPECT_TRUE(state_["composition"].is_null());
  // Control+period switches punctuation in Chinese mode.
  event({{"down", "Control_L"}});
  key("period");
  event({{"up", "Control_L"}});
  EXPECT_EQ(state_["punct"], "en");
  EXPECT_EQ(state_["badge"], ",");
}

TEST_F(KeyboardHost, ShiftTapCommitsTheLettersAndSwitchesToEnglish) {
  startHost();
  type("ni");
  event({{"down", "Shift_L"}});
  event({{"up", "Shift_L"}});
  // The raw letters are committed, not the first candidate.
  EXPECT_EQ(text(), "ni");
  EXPECT_TRUE(state_["composition"].is_null());
  EXPECT_EQ(state_["mode"], "en");
  EXPECT_EQ(state_["badge"], "En");
  type("ab");
  // In English mode the letters go straight into the document, behind the "ni" already there.
  EXPECT_EQ(text(), "niab");
  EXPECT_TRUE(state_["badge"].is_null()) << "a key hides the badge";
  // A held Shift with a key in between, or one held too long, is no tap.
  event({{"down", "Shift_L"}});
  key("a");
  event({{"up", "Shift_L"}});
  EXPECT_EQ(state_["mode"], "en");
  event({{"down", "Shift_L"}});
  // The ticks move the host's clock on while Shift is down, so the release comes too late to count
  // as a tap.
  event({{"tick", 2}});
  event({{"up", "Shift_L"}});
  EXPECT_EQ(state_["mode"], "en");
  event({{"down", "Shift_R"}});
  event({{"up", "Shift_R"}});
  EXPECT_EQ(state_["mode"], "zh");
  EXPECT_EQ(state_["badge"], "中");
}

TEST_F(KeyboardHost, TheBadgeHidesAfterASecondAndNeverShowsInAPasswordField) {
  startHost();
  event({{"menu", 2}});
  EXPECT_EQ(state_["badge"], "En");
  event({{"tick", 3}});
  EXPECT_EQ(state_["badge"], "En");
  // Three ticks are still short of the 1000 ms and the fourth reaches it, so this checks the limit
  // from both sides.
  event({{"tick", 1}});
  EXPECT_TRUE(state_["badge"].is_null()) << "hidden 1000 ms after it was shown";
  event({{"scope", "password"}});
  // The command would normally show a badge for the new mode, so its absence comes from the
  // password scope.
  event({{"menu", 2}});
  EXPECT_TRUE(state_["badge"].is_null());
}

TEST_F(KeyboardHost, CapsLockModeFollowsTheToggle) {
  settings({{"languageSwitch", "caps_lock"}});
  startHost();
  key("Caps_Lock");
  EXPECT_EQ(state_["mode"], "en");
  // The tooltip names what the next switch will do, so in English mode it speaks of Chinese.
  EXPECT_EQ(state_["bar"]["tooltip"], "Switch to Chinese (Caps Lock)");
  key("Caps_Lock");
  EXPECT_EQ(state_["mode"], "zh");
  event({{"down", "Shift_L"}});
  event({{"up", "Shift_L"}});
  EXPECT_EQ(state_["mode"], "zh") << "Shift is no switch in this mode";
}

TEST_F(KeyboardHost, DigitsPagesAndTheGrid) {
  settings({{"pageSize", 5}});
  startHost();
  type("shi");
  ASSERT_GE(state_["candidates"].size(), 27u);
  // A copy, because state_ is replaced by the events that follow and the last check needs the list
  // as it was before paging.
  json first = state_["candidates"];
  // With five candidates to a page, the digits 1 to 5 select and 7 has nothing to point at.
  key("7");
  EXPECT_EQ(composition(), "shi") << "a digit past the page size selects nothing";
  key("equal");
  EXPECT_EQ(state_["page"], 1) << "the grid opens on the next row";
  key("minus");
  EXPECT_EQ(state_["page"], 0);
  key("minus");
  EXPECT_EQ(state_["page"], 0) << "the grid closes on its first row";
  key("Next");
  key("Next");
  EXPECT_EQ(state_["page"], 2);
  key("Right");
  // Page 2 starts at index 2 * 5 = 10, and Right moves one further, to 11.
  EXPECT_EQ(state_["selected"], 11);
  key("3");
  // The digit counts from the start of the page and not from the selected candidate: 10 + 2 = 12.
  EXPECT_EQ(text(), first[12].get<std::string>());
}

TEST_F(KeyboardHost, MenuCommandsSwitchModesAndReportAMissingRuntime) {
  startHost();
  event({{"menu", 3}});
  EXPECT_TRUE(state_["fullWidth"]);
  EXPECT_EQ(state_["badge"], "Ａ");
  event({{"menu", 4}});
  EXPECT_EQ(state_["punct"], "en");
  EXPECT_EQ(state_["badge"], ",");
  event({{"menu", 2}});
  EXPECT_EQ(state_["mode"], "en");
  // The modes are saved as they are switched, so the file can be read while the host is still
  // running.
  const std::string content = testsupport::ReadFile(root_ / "config" / "Tovami" / "keyboard" / "options.json");
  EXPECT_NE(content.find("true"), std::string::npos) << content;
}

// A module copied beside a runtime folder the test may change.
class TamperedRuntime : public KeyboardHost {
 protected:
  // Places the library and its runtime folder side by side under the names the module looks for,
  // so a test can damage the copy and leave the built runtime as it is. Call it before runtime()
  // is used.
  std::string copyModule() {
    fs::path dir = root_ / "module";
    fs::create_directories(dir);
    fs::copy_file(TOVAMI_TSF_LIBRARY, dir / "TovamiTSF.so");
    fs::copy(TOVAMI_KEYBOARD_RUNTIME, dir / "keyboard", fs::copy_options::recursive);
    return (dir / "TovamiTSF.so").string();
  }
  fs::path runtime() { return root_ / "module" / "keyboard"; }
  // Hashes the manifest as it is now. A rewritten manifest thus passes the digest check, and
  // verify() reaches the rules on names, sizes and files behind it.
  std::u16string digest() { return fileHash((runtime() / "runtime.json").string()); }
  json manifest() {
    std::ifstream in(runtime() / "runtime.json");
    return json::parse(in);
  }
  void writeManifest(const json& m) { std::ofstream(runtime() / "runtime.json", std::ios::trunc) << m.dump(); }
  HRESULT verify() {
    std::vector<KeyboardPayloadFile> files;
    return verifyKeyboardPayload(runtime().string(), digest(), files);
  }
};

TEST_F(TamperedRuntime, EveryChangeToTheFolderIsRefused) {
  copyModule();
  std::vector<KeyboardPayloadFile> files;
  // Uses the digest built into the module, which shows that the untouched copy is accepted before
  // anything is changed.
  ASSERT_EQ(verifyKeyboardPayload(runtime().string(), kKeyboardRuntimeDigest, files), S_OK);
  EXPECT_GE(files.size(), 3u);
  EXPECT_EQ(verifyKeyboardPayload(runtime().string(), u"00", files), TRUST_E_BAD_DIGEST);
  // This digest has a full length of 64 characters but the wrong value, while the one before is
  // too short.
  EXPECT_EQ(verifyKeyboardPayload(runtime().string(), std::u16string(64, u'a'), files), TRUST_E_BAD_DIGEST)
      << "the manifest's digest is checked before it is read";

  std::ofstream(runtime() / "data" / "stray.txt") << "x";
  EXPECT_EQ(verify(), E_ACCESSDENIED) << "a stray file";
  fs::remove(runtime() / "data" / "stray.txt");
  fs::create_directory(runtime() / "data" / "empty");
  EXPECT_EQ(verify(), E_ACCESSDENIED) << "an empty folder no name implies";
  fs::remove(runtime() / "data" / "empty");
  // Shows that the clean-up worked, so the failures that follow come from the manifest alone.
  ASSERT_EQ(verify(), S_OK);

  json m = manifest();
  std::string schema = "data/tovami_pinyin.schema.yaml";
  // The added entry repeats the size and digest of the real library, so the name is the one thing
  // wrong with it.
  m["files"]["lib/tovamikeyboard.so"] = m["files"]["lib/TovamiKeyboard.so"];
  writeManifest(m);
  EXPECT_EQ(verify(), E_INVALIDARG) << "names that differ only in case";
  // Reads back the manifest just written, which still has the added name; hence the erase that
  // follows.
  m = manifest();
  m["files"].erase("lib/tovamikeyboard.so");
  m["files"]["Runtime.json"] = m["files"][schema];
  writeManifest(m);
  EXPECT_EQ(verify(), E_INVALIDARG) << "runtime.json in other letters";
  m["files"].erase("Runtime.json");
  m["files"]["../x"] = m["files"][schema];
  writeManifest(m);
  EXPECT_EQ(verify(), E_INVALIDARG) << "a name leaving the folder";
  m["files"].erase("../x");

  // Works on a copy, so m stays the good manifest for the later steps.
  json wrongSize = m;
  wrongSize["files"][schema]["sizeBytes"] = wrongSize["files"][schema]["sizeBytes"].get<std::uint64_t>() + 1;
  writeManifest(wrongSize);
  EXPECT_EQ(verify(), TRUST_E_BAD_DIGEST) << "a size that differs";

  json many = m;
  // The entries are well formed but name files that do not exist. The expected code is the one for
  // a bad manifest, so the count has to be refused before the files are looked for.
  for (int i = 0; i < 2049; ++i) many["files"]["x/" + std::to_string(i)] = m["files"][schema];
  writeManifest(many);
  EXPECT_EQ(verify(), E_INVALIDARG) << "2049 members";

  writeManifest(m);
  ASSERT_EQ(verify(), S_OK);
  fs::rename(runtime() / schema, root_ / "schema.yaml");
  // The link leads to the same bytes, so size and digest would match; the refusal has to come from
  // the link itself.
  fs::create_symlink(root_ / "schema.yaml", runtime() / schema);
  EXPECT_EQ(verify(), E_ACCESSDENIED) << "a listed file reached through a link";
  fs::remove(runtime() / schema);
  fs::create_directory(runtime() / schema);
  EXPECT_EQ(verify(), E_ACCESSDENIED) << "a listed name that is a folder";
}

TEST_F(TamperedRuntime, AChangedRuntimeIsNeverLoadedAndTheMenuSaysSo) {
  std::string module = copyModule();
  // One unlisted file is enough to have the whole runtime refused, although each listed file is
  // unchanged.
  std::ofstream(runtime() / "lib" / "extra.so") << "x";
  startHost(module);
  EXPECT_EQ(state_["bar"]["text"], "!");
  // Stays null if the menu has no entry 2, and the checks on its text and grey state then fail.
  json language;
  for (const auto& e : state_["bar"]["menu"])
    if (e["id"] == 2) language = e;
  EXPECT_EQ(language["text"], "Keyboard unavailable");
  EXPECT_TRUE(language["greyed"]);
  type("ni");
  EXPECT_EQ(text(), "ni") << "keys go to the application";
  EXPECT_TRUE(state_["composition"].is_null());
  // The reset needs the runtime too, and its failure shows up as an entry in the menu.
  event({{"menu", 6}});
  bool found = false;
  for (const auto& e : state_["bar"]["menu"]) found |= e["text"] == "Could not reset learned words";
  EXPECT_TRUE(found) << state_["bar"].dump();
}

// The menu's "open" and "report" entries hand the program's own addresses to the desktop's
// opener: here a stand-in xdg-open first on PATH that writes down what it was given.
TEST_F(KeyboardHost, OpenAndReportHandTheProgramsAddressesToTheOpener) {
  fs::create_directories(root_ / "bin");
  const fs::path opened = root_ / "opened.txt";
  {
    // The block closes the script before it is run, since Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream opener(root_ / "bin" / "xdg-open");
    // Appends, so that the second call does not wipe out what the first wrote.
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The script's folder comes first so that it hides a real opener; the rest of PATH stays for the
  // shell and other programs.
  extraEnv_["PATH"] = (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  startHost();
  event({{"menu", 7}});
  event({{"menu", 8}});
  std::vector<std::string> lines;
  for (int i = 0; i < 2000 && lines.size() < 2; ++i) {  // each opener is a process started
    event({{"wait", 25}});
    // The whole file is read again on each turn, so lines from the turn before would be counted
    // twice.
    lines.clear();
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // The two openers are separate processes and may write in either order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"tovami://feedback", "tovami://open"}));
  for (const auto& e : state_["bar"]["menu"]) EXPECT_NE(e["text"], "Could not open Tovami") << state_["bar"].dump();
}

TEST_F(KeyboardHost, CommitsAreLearnedAndReorderTheNextComposition) {
  startHost();
  type("ni");
  std::string second = candidate(1);
  key("2");
  ASSERT_EQ(text(), second);
  // Gives the learning time to finish, so that the next composition already uses it.
  event({{"wait", 20}});
  type("ni");
  EXPECT_EQ(candidate(0), second) << "the learned word comes first";
  event({{"menu", 6}});
  // The reset came while a list was shown, so the letters are typed afresh to get a list built
  // without the learned word.
  key("Escape");
  type("ni");
  EXPECT_NE(candidate(0), second) << "reset forgets it";
}

TEST_F(KeyboardHost, APublishedTermIsTypedAndVocabularyIsAskedAfter) {
  connect();
  // The request and revision numbers are the test's own; the replies have to carry revision 5
  // back.
  json publish = {{"op", "vocabulary_publish"}, {"activation", activation_}, {"request", 7}, {"vocabularyRevision", 5},
                  {"terms", json::array({{{"id", "t1"}, {"text", "托瓦米"}, {"reading", "tuo wa mi"}}})}};
  ASSERT_TRUE(server_->writeLine(publish.dump()));
  json reply = expectOp("vocabulary_published");
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["vocabularyRevision"], 5);
  json query = {{"op", "vocabulary_query"}, {"activation", activation_}, {"request", 8}};
  ASSERT_TRUE(server_->writeLine(query.dump()));
  EXPECT_EQ(expectOp("vocabulary_state")["vocabularyRevision"], 5);
  type("tuowami");
  bool found = false;
  for (const auto& c : state_["candidates"]) found |= c == "托瓦米";
  EXPECT_TRUE(found) << state_["candidates"].dump();
  // The same query that was answered with the revision before now gets "busy", because "tuowami"
  // is still being composed.
  ASSERT_TRUE(server_->writeLine(query.dump()));
  EXPECT_EQ(expectOp("vocabulary_state")["status"], "busy") << "while composing";
}

TEST_F(KeyboardHost, ARankingAnswerReordersAndAStaleOneIsRefused) {
  settings({{"neuralRanking", true}});
  connect();
  type("shi");
  // Requests for "s" and "sh" may arrive before the one for the full input, so they are read and
  // dropped.
  json request = expectOp("keyboard_rank");
  while (request["rankRequest"]["input"] != "shi") request = expectOp("keyboard_rank");
  json body = request["rankRequest"];
  ASSERT_GE(body["candidates"].size(), 3u);
  EXPECT_EQ(body["input"], "shi");
  EXPECT_EQ(body["before"], "");
  std::vector<std::string> ids;
  for (const auto& c : body["candidates"]) ids.push_back(c["id"]);
  std::string third = body["candidates"][2]["text"];
  // Builds an answer with the given revision in both the message and its result. The waits let the
  // host read it; they are needed most where it must be refused, since then no change shows that
  // it has arrived.
  auto answer = [&](std::uint64_t revision, std::vector<std::string> order) {
    json cands = json::array();
    for (const auto& id : order) cands.push_back({{"id", id}});
    json a = {{"op", "keyboard_ranked"}, {"activation", activation_}, {"revision", revision}, {"status", "ok"},
              {"rankResult", {{"session_id", activation_}, {"generation", 1}, {"revision", revision}, {"candidates", cands}}}};
    ASSERT_TRUE(server_->writeLine(a.dump()));
    for (int i = 0; i < 6; ++i) event({{"wait", 25}});
  };
  std::uint64_t revision = request["revision"];
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  answer(revision, reversed);
  EXPECT_NE(candidate(0), third) << "a full reversal is not a move to the front";
  std::vector<std::string> moved = ids;
  // Moves the third id to the front and keeps the others in order: 0, 1, 2, 3 becomes 2, 0, 1, 3.
  std::rotate(moved.begin(), moved.begin() + 2, moved.begin() + 3);
  answer(revision - 1, moved);
  EXPECT_NE(candidate(0), third) << "an answer for an older revision";
  // The right revision is still accepted here, so the two refused answers did not use it up.
  answer(revision, moved);
  EXPECT_EQ(candidate(0), third);
  type("i");
  // The answer that worked a moment ago is sent again unchanged; just the extra letter makes it
  // stale.
  answer(revision, moved);
  EXPECT_NE(candidate(0), third) << "typing moved the revision on";
}

}  // namespace
}  // namespace tovami::textservice

namespace tovami::textservice {
namespace {

// librime would abort a second start in one process; the runtime must start again cleanly when
// an application activates the text service a second time.
TEST(KeyboardRestart, ASecondActivationInOneProcessTypesAgain) {
  const testsupport::TempDir folder("tovami-keyboard-restart");
  const fs::path root = folder.Path();
  fs::create_directories(root / "config");
  // The service runs inside this test process, so the variable is set here and before the module
  // is loaded.
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // Loaded once, outside the loop, so the library and its global state last through both rounds.
  // Loading it in each round could hide a failed second start.
  platform::tsf::Module module;
  auto loaded = module.load(TOVAMI_TSF_LIBRARY);
  ASSERT_TRUE(loaded) << loaded.error();
  for (int round = 0; round < 2; ++round) {
    // Each round gets a harness of its own, as when an application sets up text input from the
    // beginning.
    platform::tsf::Harness host;
    auto active = platform::tsf::activateService(module, TOVAMI_TSF_LIBRARY, host);
    ASSERT_TRUE(active) << active.error();
    ITfTextInputProcessorEx* service = active.value().service;
    host.focus("f");
    // The key must be taken by the service; a runtime that failed to start would leave it to the
    // application.
    EXPECT_TRUE(host.keyDown('N', 1)) << "round " << round;
    host.flush();
    auto list = host.candidateList();
    ASSERT_TRUE(list) << "round " << round;
    EXPECT_FALSE(list->texts.empty());
    // Deactivation comes first, while the service is still held; then the reference from
    // activateService is given up, and the flush runs what is left in the queue before the harness
    // goes.
    host.deactivate();
    service->Release();
    host.flush();
  }
}

}  // namespace
}  // namespace tovami::textservice

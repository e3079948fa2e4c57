// The real module in the host program, talking to a server on the per-user pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/tsf/tsf_peers.h"
#include "textservice/service/host_process_test.h"

namespace tovami::textservice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::tsf::ChildProcess;
using platform::tsf::LineServer;

// Runs the text service inside a separate host program and plays the server it connects to, so
// dictation is tested across real process boundaries. event() steers the host and returns its
// field's state, while say() and expectOp() carry the JSON lines of the pipe. The two sides run
// independently, so tests wait for a reply, poll for a state or call settle() before they conclude
// anything. Each line names an activation, which an outside edit replaces, so messages must carry
// the newest one. HostTest covers one dictation from an empty field; DictationTest starts the
// other tests from a connected field that reads "one two".
class HostTest : public HostProcessTest {
 protected:
  void startHost() {
    launchHost({});
    // A fatal failure inside launchHost() returns only from that function, so it has to be checked
    // here before the first state is used.
    if (HasFatalFailure()) return;
    EXPECT_EQ(field(firstState_), json::parse(R"({"text":"","selection":[0,0],"composition":null})"));
  }
  // The field's part of the host's state; the keyboard's members are other tests' concern.
  static json field(json state) {
    json out;
    for (const char* key : {"text", "selection", "composition"})
      if (state.contains(key)) out[key] = state[key];
    // A key missing from the state stays out of the result instead of turning into null, so a
    // comparison of whole states still notices it.
    return out;
  }
  // Focuses a field and takes the new connection: its hello and activate lines.
  std::string connectIn(const std::string& field) {
    event({{"focus", field}});
    EXPECT_TRUE(server_->accept(30000));
    json hello = expectOp("hello");
    EXPECT_EQ(hello["protocol"], 2);
    json activate = expectOp("activate");
    return activate["activation"].get<std::string>();
  }
  void say(const json& line) { ASSERT_TRUE(server_->writeLine(line.dump())); }
  // Lets everything queued arrive; returns the newest activation.
  std::string settle() {
    // Until three rounds in a row bring nothing, and at least four rounds.
    for (int round = 0, quiet = 0; round < 40 && (round < 4 || quiet < 3); ++round) {
      // Gives the host time to run before the pipe is read; lines the host has not written yet
      // cannot arrive.
      event({{"wait", 20}});
      bool any = false;
      while (auto line = server_->readLine(30)) {
        any = true;
        json j = json::parse(*line);
        raw_.push_back(*line);
        seen_.push_back(j);
        // Only an activate line changes this, so when none arrives settle() returns the activation
        // known before.
        if (j["op"] == "activate") activation_ = j["activation"];
      }
      // Any line restarts the count of quiet rounds, and the cap of 40 rounds ends the wait even
      // if lines keep coming.
      quiet = any ? 0 : quiet + 1;
    }
    return activation_;
  }

 private:
  // Narrows states to the field's three members, which lets the tests compare a whole state with
  // one JSON literal.
  json view(const json& state) const override { return field(state); }
};

TEST_F(HostTest, DictationFromAnotherProcessLandsInTheDocument) {
  startServer();
  startHost();
  event({{"focus", "notes"}});
  event({{"hostInsert", "Hi "}});
  ASSERT_TRUE(server_->accept(30000));
  json hello = expectOp("hello");
  // The hello line begins with the protocol and, with the keyboard runtime started, its capabilities.
  std::string build = hello["build"];
  EXPECT_EQ(build.size(), 64u);
  // Compares the raw line because parsed JSON would hide the order of the members.
  EXPECT_EQ(raw_.front(), R"({"protocol":2,"capabilities":["keyboard-vocabulary-v1","keyboard-ranking-v2"],"op":"hello","activation":")" + hello["activation"].get<std::string>() +
                              R"(","session":"","build":")" + build + R"(","client":"Windows editor","text":""})");
  // The application's insert renewed the activation: it was an outside edit.
  std::string activation = settle();
  // 38 characters are a GUID in braces: 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(activation.size(), 38u);
  EXPECT_NE(activation, hello["activation"]);

  say({{"op", "begin"}, {"activation", activation}, {"session", "s1"}});
  json begun = expectOp("begun");
  EXPECT_EQ(begun["session"], "s1");
  EXPECT_EQ(begun["activation"], activation);

  say({{"op", "mark"}, {"activation", activation}, {"session", "s1"}, {"revision", 1}, {"text", "draft"}});
  json state;
  // The mark gets no reply of its own, so the document is polled, for at most 400 waits of 25 ms.
  for (int i = 0; i < 400; ++i) {
    state = event({{"wait", 25}});
    if (state["composition"].is_object() && state["composition"]["text"] == "draft") break;
  }
  // "Hi " takes units 0 to 3 and "draft" five more, so the composition runs from 3 to 8 with the
  // caret at its end.
  EXPECT_EQ(state, json::parse(R"({"text":"Hi draft","selection":[8,8],"composition":{"start":3,"end":8,"text":"draft"}})"));

  say({{"op", "commit"}, {"activation", activation}, {"session", "s1"}, {"text", "hello world"}});
  json committed = expectOp("committed");
  EXPECT_EQ(committed["session"], "s1");
  state = event({{"wait", 10}});
  // The commit replaces the draft instead of adding to it: 3 + 11 units put the caret at 14, and
  // no composition is left.
  EXPECT_EQ(state, json::parse(R"({"text":"Hi hello world","selection":[14,14],"composition":null})"));
}


// Waits, letting the host pump, until its focused field shows the state.
#define EXPECT_STATE(expected)                                                  \
  do {                                                                          \
    json want_ = json::parse(expected);                                         \
    json got_;                                                                  \
    for (int i_ = 0; i_ < 800 && got_ != want_; ++i_) got_ = event({{"wait", 25}}); \
    EXPECT_EQ(got_, want_);                                                     \
  } while (0)

class DictationTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    startServer();
    startHost();
    event({{"focus", "notes"}});
    event({{"hostInsert", "one two"}});
    ASSERT_TRUE(server_->accept(30000));
    // The insert above renews the activation, so the one from the first lines may be stale; the
    // tests need the one that remains once the pipe is quiet.
    activation_ = settle();
  }
  json line(const std::string& op, const std::string& session) {
    // The activation is copied when the line is built, so a line built before a renewal is ignored
    // by the service afterwards.
    return {{"op", op}, {"activation", activation_}, {"session", session}};
  }
  json mark(const std::string& session, int revision, const std::string& text) {
    json m = line("mark", session);
    m["revision"] = revision;
    m["text"] = text;
    return m;
  }
  // Counts only lines already read from the pipe. A check that something did not happen needs a
  // settle() or a later reply first.
  std::size_t count(const std::string& op) const {
    std::size_t n = 0;
    for (auto& j : seen_) n += j["op"] == op;
    return n;
  }
};

TEST_F(DictationTest, OlderMarksAreDroppedAndACommittedSessionIsClosed) {
  say(line("begin", "s"));
  expectOp("begun");
  say(mark("s", 3, "three"));
  // Revisions 2 and 0 arrive after 3 and must not replace it: the field keeps "three", from 7 to
  // 12.
  say(mark("s", 2, "two"));
  say(mark("s", 0, "zero"));
  EXPECT_STATE(R"({"text":"one twothree","selection":[12,12],"composition":{"start":7,"end":12,"text":"three"}})");
  say(line("begin", "other"));  // ignored while a session is open
  json commit = line("commit", "s");
  commit["text"] = "3";
  say(commit);
  expectOp("committed");
  // The session ended with the commit, so even a higher revision no longer reaches the document.
  say(mark("s", 4, "late"));
  EXPECT_STATE(R"({"text":"one two3","selection":[8,8],"composition":null})");
  // Reads everything still on its way, so that a wrongly accepted begin for "other" would show up
  // in the counts.
  settle();
  EXPECT_EQ(count("begun"), 1u);
  EXPECT_EQ(count("escape"), 0u);
}

TEST_F(DictationTest, CancelPutsTheSelectedTextBack) {
  event({{"select", {4, 7}}});
  std::string activation = settle();
  say(line("begin", "s"));
  expectOp("begun");
  // Beginning over a selection turns the selected text into the composition unchanged and moves
  // the caret to its end.
  EXPECT_STATE(R"({"text":"one two","selection":[7,7],"composition":{"start":4,"end":7,"text":"two"}})");
  // The mark replaces "two" from 4 to 7 with one unit, so the composition now ends at 5.
  say(mark("s", 1, "2"));
  EXPECT_STATE(R"({"text":"one 2","selection":[5,5],"composition":{"start":4,"end":5,"text":"2"}})");
  // A cancel for a session that is not open does nothing; the escape below has to name "s".
  say(line("cancel", "other"));
  say(line("cancel", "s"));
  json escape = expectOp("escape");
  EXPECT_EQ(escape["session"], "s");
  EXPECT_STATE(R"({"text":"one two","selection":[7,7],"composition":null})");
}

TEST_F(DictationTest, APasswordFieldRefusesDictation) {
  event({{"scope", "password"}});
  say(line("begin", "s"));
  // A refused begin is answered with an escape for the same session, so the server is not left
  // waiting for a begun.
  json escape = expectOp("escape");
  EXPECT_EQ(escape["session"], "s");
  EXPECT_EQ(count("begun"), 0u);
  EXPECT_STATE(R"({"text":"one two","selection":[7,7],"composition":null})");
}

TEST_F(DictationTest, TheHostEndingTheCompositionRevertsTheDraft) {
  say(line("begin", "s"));
  expectOp("begun");
  say(mark("s", 1, " three"));
  EXPECT_STATE(R"({"text":"one two three","selection":[13,13],"composition":{"start":7,"end":13,"text":" three"}})");
  // The draft is not left behind as ordinary text when the host ends the composition: the field
  // returns to "one two".
  event({{"terminate", true}});
  expectOp("escape");
  EXPECT_STATE(R"({"text":"one two","selection":[7,7],"composition":null})");
}

TEST_F(DictationTest, MovingTheCaretAwayEndsTheDictationOnTheNextTick) {
  say(line("begin", "s"));
  expectOp("begun");
  say(mark("s", 1, "!"));
  EXPECT_STATE(R"({"text":"one two!","selection":[8,8],"composition":{"start":7,"end":8,"text":"!"}})");
  event({{"select", {0, 0}}});
  // The service notices the moved caret on its timer, so the test triggers a tick.
  event({{"tick", 1}});
  expectOp("escape");
  // The draft is removed, but the caret stays at 0, where the host put it, and does not jump back
  // to 7.
  EXPECT_STATE(R"({"text":"one two","selection":[0,0],"composition":null})");
}

TEST_F(DictationTest, FocusChangesEndTheConnectionAndANewOneBegins) {
  say(line("begin", "s"));
  expectOp("begun");
  std::string before = activation_;
  // The escape and deactivate lines are queued just before the disconnect, which discards
  // what the writer has not written yet; the server sees the connection end either way.
  event({{"focus", "other"}});
  EXPECT_TRUE(server_->closedByPeer(30000));
  ASSERT_TRUE(server_->accept(30000));
  json hello = expectOp("hello");
  EXPECT_NE(hello["activation"], before);
  // The hello and the activate line of one connection carry the same activation.
  EXPECT_EQ(expectOp("activate")["activation"], hello["activation"]);
  // The first field's draft was taken back.
  event({{"focus", "notes"}});
  EXPECT_STATE(R"({"text":"one two","selection":[7,7],"composition":null})");
}

TEST_F(DictationTest, LosingThreadFocusDisconnectsAndRegainingReconnects) {
  event({{"blur", true}});
  EXPECT_TRUE(server_->closedByPeer(30000));
  event({{"tick", 2}});  // no connection without focus
  // Nothing should connect, so a short wait is enough; the long waits elsewhere are for
  // connections that must come.
  EXPECT_FALSE(server_->accept(100));
  event({{"focus", "notes"}});
  ASSERT_TRUE(server_->accept(30000));
  expectOp("hello");
}

TEST_F(DictationTest, VocabularyRequestsAreAnsweredByTheKeyboardAndBusyDuringADictation) {
  json query = line("vocabulary_query", "");
  query["request"] = 4;
  say(query);
  json state = expectOp("vocabulary_state");
  EXPECT_EQ(state["request"], 4);
  EXPECT_EQ(state["status"], "ok");
  EXPECT_EQ(state["vocabularyRevision"], 0);
  // Checks the exact line, member order included, with the request number echoed as a number.
  EXPECT_EQ(raw_.back(), R"({"op":"vocabulary_state","activation":")" + activation_ +
                             R"(","request":4,"vocabularyRevision":0,"status":"ok"})");
  // The same query gets "busy" instead of "ok" once a dictation is open, and it is still answered.
  say(line("begin", "s"));
  expectOp("begun");
  query["request"] = 5;
  say(query);
  state = expectOp("vocabulary_state");
  EXPECT_EQ(state["status"], "busy");
}

TEST_F(DictationTest, MessagesForAnotherActivationAreIgnored) {
  json begin = line("begin", "s");
  begin["activation"] = "{00000000-0000-0000-0000-000000000000}";
  say(begin);
  // This one has the right activation but an empty session name, and is dropped without an escape
  // as well.
  say(line("begin", ""));
  settle();
  EXPECT_EQ(count("begun"), 0u);
  EXPECT_EQ(count("escape"), 0u);
}

TEST_F(DictationTest, AnOverlongLineEndsTheConnectionAndTheTimerReconnects) {
  // One character more than 1,048,576 before the newline, which ends the connection instead of
  // just dropping the line.
  ASSERT_TRUE(server_->writeRaw(std::string(1048577, 'x') + "\n", 10000));
  // The reconnect below needs the host to have dropped the connection first.
  for (int i = 0; i < 400 && !server_->closedByPeer(25); ++i) event({{"wait", 25}});
  event({{"tick", 1}});
  ASSERT_TRUE(server_->accept(30000));
  expectOp("hello");
  expectOp("activate");
}

TEST_F(DictationTest, AnOutsideEditRenewsTheActivation) {
  std::string before = activation_;
  event({{"hostInsert", "!"}});
  // The old activation is closed by name before the new one is announced, so a server can tell
  // which of its messages are void.
  json deactivate = expectOp("deactivate");
  EXPECT_EQ(deactivate["activation"], before);
  json activate = expectOp("activate");
  EXPECT_NE(activate["activation"], before);
}

TEST_F(DictationTest, TheServicesOwnEditsKeepTheActivation) {
  std::string before = activation_;
  // Setting up may already have produced deactivate lines, so the test compares with this count
  // and not with zero.
  std::size_t renewals = count("deactivate");
  // Typing: a composition, a commit with space, another composition taken back with Escape.
  event({{"type", "nihao"}});
  event({{"key", "space"}});
  event({{"type", "zhongwen"}});
  event({{"key", "Escape"}});
  // The space commits two characters after the seven of "one two", which puts the caret at 9; the
  // second composition leaves nothing behind.
  EXPECT_STATE(R"({"text":"one two你好","selection":[9,9],"composition":null})");
  EXPECT_EQ(settle(), before);
  // A dictation committed, then one cancelled.
  say(line("begin", "s"));
  expectOp("begun");
  say(mark("s", 1, " three"));
  EXPECT_STATE(R"({"text":"one two你好 three","selection":[15,15],"composition":{"start":9,"end":15,"text":" three"}})");
  json commit = line("commit", "s");
  commit["text"] = " 3";
  say(commit);
  expectOp("committed");
  EXPECT_EQ(settle(), before);
  say(line("begin", "t"));
  expectOp("begun");
  say(mark("t", 1, "!"));
  // The committed " 3" ends at 11, so the new draft covers 11 to 12, and the cancel returns the
  // caret to 11.
  EXPECT_STATE(R"({"text":"one two你好 3!","selection":[12,12],"composition":{"start":11,"end":12,"text":"!"}})");
  say(line("cancel", "t"));
  expectOp("escape");
  EXPECT_STATE(R"({"text":"one two你好 3","selection":[11,11],"composition":null})");
  EXPECT_EQ(settle(), before);
  EXPECT_EQ(count("deactivate"), renewals);
}

TEST_F(DictationTest, RefusedLinesAreDroppedAndTheConnectionStays) {
  // Seventeen arrays inside the object, nested too deeply for the service to accept.
  std::string deep = R"({"op":"vocabulary_query","x":)" + std::string(17, '[') + std::string(17, ']') + "}";
  ASSERT_TRUE(server_->writeLine(deep));
  // The request is a string here, where the service takes a number.
  ASSERT_TRUE(server_->writeLine(R"({"op":"vocabulary_query","activation":")" + activation_ + R"(","request":"1"})"));
  json ranked = {{"op", "keyboard_ranked"}, {"activation", activation_}, {"revision", 1}, {"status", "unavailable"}};
  say(ranked);  // parsed, and without a typing session nothing is done with it
  json publish = line("vocabulary_publish", "");
  publish["request"] = 9;
  publish["vocabularyRevision"] = 3;
  publish["terms"] = json::array({{{"id", "a"}, {"text", "你好"}, {"reading", "ni hao"}}});
  say(publish);
  json reply = expectOp("vocabulary_published");
  EXPECT_EQ(reply["request"], 9);
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["vocabularyRevision"], 3);
  // The refused queries went out before the publish on the same pipe, so its reply shows that they
  // were passed over and are not merely late.
  EXPECT_EQ(count("vocabulary_state"), 0u);
}

TEST_F(DictationTest, FocusingTheSameFieldAgainChangesNothing) {
  event({{"focus", "notes"}});
  event({{"tick", 1}});
  // Focusing the same field must not drop the connection, and the activation below must stay the
  // same too.
  EXPECT_FALSE(server_->closedByPeer(100));
  EXPECT_EQ(settle(), activation_);
}

TEST_F(DictationTest, TheServerGoingAwayEndsTheDictation) {
  say(line("begin", "s"));
  expectOp("begun");
  say(mark("s", 1, " three"));
  EXPECT_STATE(R"({"text":"one two three","selection":[13,13],"composition":{"start":7,"end":13,"text":" three"}})");
  server_->closeConnection();
  // With no server left to commit it, the draft is taken back just as with a cancel.
  EXPECT_STATE(R"({"text":"one two","selection":[7,7],"composition":null})");
}

TEST_F(DictationTest, ASelectionTooLongToReadCannotBeDictatedOver) {
  event({{"hostInsert", std::string(1048576, 'a')}});
  // The text is 7 + 1,048,576 = 1,048,583 units long, and all of it is selected.
  event({{"select", {0, 1048583}}});
  activation_ = settle();
  say(line("begin", "s"));
  expectOp("escape");
  EXPECT_EQ(count("begun"), 0u);
  event({{"select", {7, 1048583}}});  // exactly 1,048,576 units is still too many to read
  activation_ = settle();
  say(line("begin", "t"));
  expectOp("escape");
  // One unit less, 1,048,575, is the longest selection that can still be read, and so put back on
  // a cancel.
  event({{"select", {8, 1048583}}});
  activation_ = settle();
  say(line("begin", "u"));
  expectOp("begun");
}

}  // namespace
}  // namespace tovami::textservice

/*
 * Drives a real IME server over a socket in a temporary folder, with Client playing the text
 * service, and checks the lines on the wire, the returned errors and the callback counters. A test
 * starts the server first, then connects a client, which must be admitted and activated before a
 * composition can be captured. The server handles a client's lines on its own threads, so the
 * tests poll its state before they assert on it. Read hands out the server's lines in order, so a
 * line a test leaves unread turns up in its next Read, and an expected line coming next also
 * proves that nothing was sent before it.
 */
#include "desktop/infrastructure/imebridge/ime.h"

#include "desktop/infrastructure/imebridge/protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/domain/errors.h"
#include "desktop/infrastructure/imebridge/test_client.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace tovami::imebridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Client;
using tovami::testsupport::Eventually;

// Scripted tokens, so that tests can make a client look elevated or foreign. The test's clients
// run in the test process, so the tokens go by call order: a probe asks for the client's token
// first, then for the server's own.
class ScriptedIdentity : public platform::ipc::ProcessIdentity {
 public:
  // Plain fields without a lock: set both before a client connects, while no probe is reading
  // them.
  platform::ipc::ProcessToken client;
  platform::ipc::ProcessToken self;
  // Ignores the process id and goes by parity: calls 0 and 1 answer for the first connection's
  // client and server, calls 2 and 3 for the second's. A probe that asked an odd number of times
  // would swap the two roles for the probes after it.
  Result<platform::ipc::ProcessToken> Token(std::uint32_t) override { return (calls_++ % 2 == 0) ? client : self; }

 private:
  // Never reset, so the parity carries over from one connection to the next.
  std::atomic<int> calls_{0};
};

// A domain error's text starts with its code, as in "TARGET_CHANGED: input method ownership
// changed", so comparing the text checks code and message together.
std::string ErrText(const Err& err) { return support::MessageOf(err); }

// One server and one socket folder per test. The server's two callbacks do no more than count, so
// a test reads from the counters whether a composition was lost or a dictation asked for.
class IMETest : public ::testing::Test {
 protected:
  // Nothing listens yet, so a test may still put another path in path_ before it calls Start.
  void SetUp() override {
    temp_.emplace("ime-test");
    dir_ = temp_->Path();
    path_ = (dir_ / "sock").string();
  }
  // The server goes first: its socket lies in the folder, and its callbacks write to members
  // declared after ime_ or in a derived fixture, which would be destroyed before it if this were
  // left to the destructors.
  void TearDown() override {
    ime_.reset();
    temp_.reset();
  }
  // The returned reference is valid until TearDown. A null identity leaves the server with the
  // system's own process tokens.
  IME& Start(platform::ipc::ProcessIdentity* identity = nullptr) {
    IMEOptions o;
    o.Path = path_;
    o.OnLeave = [this] { ++leaves_; };
    o.OnDictate = [this] { ++dictates_; };
    o.Identity = identity;
    ime_ = std::make_unique<IME>(std::move(o));
    EXPECT_EQ(ime_->Listen(), nullptr);
    return *ime_;
  }
  // A client that said hello (and activated when `activation` is given), once admitted.
  std::unique_ptr<Client> Connect(const std::string& build = "b1", const std::string& activation = "A1",
                                  json capabilities = json::array()) {
    auto c = std::make_unique<Client>(path_);
    EXPECT_TRUE(c->Connected());
    c->Send({{"op", "hello"}, {"build", build}, {"protocol", 2}, {"capabilities", capabilities}});
    auto [ctx, cancel] = support::WithTimeout(Context::Background(), support::Clock::Real(), testsupport::kWaitBound);
    // Returns once a client of this build is admitted, so ConnectedBuild can be asserted as soon
    // as Connect returns.
    EXPECT_EQ(ime_->WaitReady(ctx, build), nullptr);
    if (!activation.empty()) {
      c->Send({{"op", "activate"}, {"activation", activation}, {"client", "Windows editor"}});
      // Activation is not answered with a line, so the server's state is polled instead.
      Eventually([&] { return ime_->ActiveClient(); });
    }
    return c;
  }
  // Gives an empty string when the error holds no domain::Error, so an error of another kind fails
  // the comparison with a code.
  static std::string CodeOf(const Err& err) {
    auto* e = support::FindIn<domain::Error>(err);
    return e ? e->Code().Text() : "";
  }

  // Optional, so that TearDown can remove the folder at a chosen moment, after the server.
  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
  std::string path_;
  std::unique_ptr<IME> ime_;
  // Atomic because the server's threads raise the counters while the test thread reads them.
  std::atomic<int> leaves_{0};
  std::atomic<int> dictates_{0};
};

// A line nested deeper than any reader may recurse is refused, whichever field holds it.
TEST(IMEProtocol, ALineNestedTooDeepIsRefused) {
  for (const char* field : {"rankRequest", "eligibleCount", "request"}) {
    // Builds {"type":"capture","rankRequest":[[...]]} with 10000 opening and as many closing
    // brackets. The brackets balance, so the depth is what is wrong with the value, not its
    // syntax.
    const std::string line = std::string(R"({"type":"capture",")") + field + "\":" + std::string(10000, '[') +
                             std::string(10000, ']') + "}";
    auto m = Decode(line);
    ASSERT_FALSE(m) << field;
    // The text is checked too, since a refusal for another reason would also leave m empty.
    EXPECT_NE(support::MessageOf(m.error()).find("nests too deep"), std::string::npos) << field;
  }
}

TEST_F(IMETest, ALiveListenerBlocksASecondAndAClosedServerNeverListensAgain) {
  IME& ime = Start();
  IME other(IMEOptions{path_, nullptr, nullptr, nullptr});
  // Both servers share one path, and the first is still listening on it.
  EXPECT_NE(other.Listen(), nullptr);
  // While the server listens, EnsureListening reports success where a second Listen is an error.
  EXPECT_EQ(ime.EnsureListening(), nullptr);
  EXPECT_EQ(ime.Listen(), ErrListenerStarted());
  ime.Close();
  // Close is final: the server does not go back to a state in which Listen would work.
  EXPECT_EQ(ime.Listen(), ErrListenerStarted());
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), support::Clock::Real(), 1s);
  EXPECT_EQ(ime.WaitReady(ctx, "b1"), ErrTransportClosed());
  // The empty build is refused before the closed state is looked at; otherwise this would give
  // ErrTransportClosed as well.
  EXPECT_EQ(ime.WaitReady(ctx, ""), ErrEmptyBuild());
  // The path is free again once the first server is gone.
  IME third(IMEOptions{path_, nullptr, nullptr, nullptr});
  EXPECT_EQ(third.Listen(), nullptr);
}

TEST_F(IMETest, SocketFolderIsPrivateAndRefusedWhenAnotherUserOwnsIt) {
  // The environment belongs to the whole process, so the old value is put back at the end for
  // later tests. An empty value is treated like an unset one.
  const std::string old = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto folder = platform::ipc::UserSocketFolder();
  ASSERT_TRUE(folder) << ErrText(folder.error());
  struct stat st {};
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0700 leaves group and others
  // without access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto pipe = UserPipePath();
  ASSERT_TRUE(pipe);
  // The name ends in the effective user id, so user 1000 gets a path ending in ".1000" and two
  // users do not share a socket name.
  EXPECT_EQ(*pipe, *folder + "/Tovami.Voice.TSF." + std::to_string(geteuid()));
  // Giving a folder to another owner takes root, so other users skip this half. The folder then
  // exists with an owner other than the caller and must be refused, not reused.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder->c_str(), 65534, 65534), 0);
    auto refused = platform::ipc::UserSocketFolder();
    ASSERT_FALSE(refused);
    EXPECT_NE(ErrText(refused.error()).find("belongs to another user"), std::string::npos);
  }
  if (old.empty()) unsetenv("XDG_RUNTIME_DIR"); else setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
}

TEST_F(IMETest, AnotherUserCannotReachTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::string old = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto pipe = UserPipePath();
  // Restored at once: the path has been worked out and the rest of the test does not need the
  // variable.
  if (old.empty()) unsetenv("XDG_RUNTIME_DIR"); else setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
  ASSERT_TRUE(pipe);
  // Lets the other user pass through the temporary folder. Without this the dial could fail here,
  // and the test would say nothing about the socket folder itself.
  chmod(dir_.c_str(), 0755);
  // Must come before Start, which copies path_ into the server's options.
  path_ = *pipe;
  Start();
  // The child holds a copy of the running test and server, so it leaves through _exit, which runs
  // no destructors or exit handlers on that copy.
  const pid_t child = fork();
  if (child == 0) {
    // The group changes first, because the process loses the right to change it once it has given
    // up root. Exit code 3 means the switch failed, 1 that the connection opened, 0 that it was
    // refused, so a failed switch cannot pass for a refusal.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto conn = platform::ipc::Connection::Dial(*pipe);
    _exit(conn ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a client of another user got through";
}

TEST_F(IMETest, BadFirstLinesCloseSilentlyAndChangeNothing) {
  Start();
  // The silent case is ended by the time limit on the first line. The last case has no newline and
  // runs 10 bytes past the limit, so it has to be cut off without waiting for the line's end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"silent", ""},
      {"begun first", R"({"op":"begun","activation":"A1","session":"s"})" "\n"},
      {"hello without build", R"({"op":"hello","protocol":2})" "\n"},
      {"activate without activation", R"({"op":"activate","build":"b"})" "\n"},
      {"not json", "hello\n"},
      {"over-long line", std::string(kMaxLineBytes + 10, 'x')},
  };
  for (const auto& [name, bytes] : cases) {
    Client c(path_);
    ASSERT_TRUE(c.Connected());
    if (!bytes.empty()) c.SendRaw(bytes);
    // The first line's limit is a second; the margin is for a loaded machine.
    EXPECT_TRUE(c.EndsWithin(20s)) << name;
    // Checked after the connection has ended, so a client admitted for a moment and then left
    // behind in the state would show.
    EXPECT_EQ(ime_->ConnectedBuild(), "") << name;
    EXPECT_FALSE(ime_->ActiveClient()) << name;
  }
}

TEST_F(IMETest, ActivationOpsFollowTheCurrentActivation) {
  IME& ime = Start();
  auto c = Connect("b1", "");
  EXPECT_EQ(ime.ConnectedBuild(), "b1");
  EXPECT_FALSE(ime.ActiveClient());
  // No activation exists yet, so the empty string equals the server's current value. It must still
  // not count as a match, which the single dictation counted below proves.
  c->Send({{"op", "dictate"}, {"activation", ""}});
  c->Send({{"op", "activate"}, {"activation", "A1"}, {"client", "Windows editor"}});
  Eventually([&] { return ime.ActiveClient(); });
  ASSERT_TRUE(ime.ActiveClient());
  // A second hello is ignored; a foreign dictate and deactivate too.
  c->Send({{"op", "hello"}, {"build", "other"}, {"protocol", 2}});
  c->Send({{"op", "dictate"}, {"activation", "A2"}});
  c->Send({{"op", "deactivate"}, {"activation", "A2"}});
  // Works as a fence: lines of one connection are handled in order, so once this dictation is
  // counted, the ignored lines before it have been dealt with.
  c->Send({{"op", "dictate"}, {"activation", "A1"}});
  Eventually([&] { return dictates_ == 1; });
  EXPECT_EQ(dictates_, 1);
  EXPECT_EQ(ime.ConnectedBuild(), "b1");
  EXPECT_TRUE(ime.ActiveClient());

  // A composition dropped by another activation calls onLeave once.
  auto snap = ime.Capture(Context::Background(), {"s1", 1});
  ASSERT_TRUE(snap) << ErrText(snap.error());
  // The token joins a prefix, the activation and the session: A1 and s1 give "ime:A1:s1".
  EXPECT_EQ(snap->Target, "ime:A1:s1");
  // The application name is the client field of the activate line.
  EXPECT_EQ(snap->Application, "Windows editor");
  ASSERT_EQ((*c->Read())["op"], "begin");
  c->Send({{"op", "activate"}, {"activation", "A1"}});  // the same activation changes nothing
  c->Send({{"op", "escape"}, {"activation", "A1"}, {"session", "other"}});
  // A fence again: when the second dictation is counted, the repeated activation and the foreign
  // escape have been handled, and leaves_ can be checked for zero without a pause.
  c->Send({{"op", "dictate"}, {"activation", "A1"}});
  Eventually([&] { return dictates_ == 2; });
  EXPECT_EQ(leaves_, 0);
  c->Send({{"op", "activate"}, {"activation", "A2"}});
  Eventually([&] { return leaves_ == 1; });
  EXPECT_EQ(leaves_, 1);
  // Succeeds because the new activation released s1; a session still held would refuse s2.
  EXPECT_TRUE(ime.Capture(Context::Background(), {"s2", 1}).has_value());
  ASSERT_EQ((*c->Read())["op"], "begin");
  c->Send({{"op", "escape"}, {"activation", "A2"}, {"session", "s2"}});
  Eventually([&] { return leaves_ == 2; });
  EXPECT_EQ(leaves_, 2);
  // Deactivating ends the activation but keeps the connection, so the build stays known until the
  // client closes.
  c->Send({{"op", "deactivate"}, {"activation", "A2"}});
  Eventually([&] { return !ime.ActiveClient(); });
  EXPECT_FALSE(ime.ActiveClient());
  EXPECT_EQ(ime.ConnectedBuild(), "b1");
  c->Close();
  Eventually([&] { return ime.ConnectedBuild().empty(); });
  EXPECT_EQ(ime.ConnectedBuild(), "");
}

TEST_F(IMETest, TheLaterAdmissionWinsEvenWhenTheEarlierCheckEndsLast) {
  IME& ime = Start();
  std::atomic<bool> slow_checked{false};
  // The verifier runs without holding up other connections, which is what lets the fast client be
  // admitted while the slow one's check sleeps.
  ime.RequireClientVerification([&](const PeerIdentity& peer, const ClientHello& hello) -> Err {
    EXPECT_TRUE(peer.Alive());
    EXPECT_EQ(peer.SID, std::to_string(geteuid()));
    // On this platform code requirements and publishers do not match, whatever the text, so a
    // verifier cannot rest on them here.
    EXPECT_FALSE(peer.MatchesCodeRequirement("anything"));
    EXPECT_FALSE(peer.BindPublisher("anyone"));
    if (hello.Build == "slow") {
      slow_checked = true;
      std::this_thread::sleep_for(400ms);  // the check that ends last
    }
    return nullptr;
  });
  Client slow(path_);
  slow.Send({{"op", "hello"}, {"build", "slow"}, {"protocol", 2}});
  // Waits until the slow client's check has begun, which fixes the order of the two admissions.
  EXPECT_TRUE(Eventually([&] { return slow_checked.load(); }));  // the earlier admission is the slow one
  Client fast(path_);
  // An activate line that carries a build may come first: it admits the client and activates it in
  // one step, without a hello.
  fast.Send({{"op", "activate"}, {"activation", "A9"}, {"build", "fast"}});
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), support::Clock::Real(), testsupport::kWaitBound);
  EXPECT_EQ(ime.WaitReady(ctx, "fast"), nullptr);
  // The slow client is closed although its check ends without an error, because a later admission
  // has been published by then.
  EXPECT_TRUE(slow.EndsWithin(20s));
  EXPECT_EQ(ime.ConnectedBuild(), "fast");
  EXPECT_TRUE(ime.ActiveClient());
  // A newer admitted connection replaces the current one.
  Client newer(path_);
  newer.Send({{"op", "hello"}, {"build", "newer"}, {"protocol", 2}});
  EXPECT_EQ(ime.WaitReady(ctx, "newer"), nullptr);
  EXPECT_TRUE(fast.EndsWithin(20s));
  // The newcomer said hello but did not activate, and the activation of the client it replaced is
  // not passed on.
  EXPECT_FALSE(ime.ActiveClient());
}

TEST_F(IMETest, RejectedPeersAreClosedAndTheirErrorReachesTheNextCapture) {
  ScriptedIdentity identity;
  IME& ime = Start(&identity);
  ime.RequireClientVerification([](const PeerIdentity&, const ClientHello& hello) -> Err {
    return hello.Protocol == 2 ? nullptr : support::NewError("wrong protocol");
  });
  using T = platform::ipc::ProcessToken;
  const std::uint32_t uid = geteuid();
  // Each case gives the client's token, then the server's. In the high and low integrity cases the
  // two are equal, so equality alone does not admit a peer; the other five differ in a single
  // field.
  const std::vector<std::tuple<std::string, T, T>> cases = {
      {"elevated client", T{uid, 1, 8192, true}, T{uid, 1, 8192, false}},
      {"other session", T{uid, 2, 8192, false}, T{uid, 1, 8192, false}},
      {"high integrity", T{uid, 1, 12288, false}, T{uid, 1, 12288, false}},
      {"low integrity", T{uid, 1, 4096, false}, T{uid, 1, 4096, false}},
      {"medium-plus beside medium", T{uid, 1, 8448, false}, T{uid, 1, 8192, false}},
      {"other user", T{uid + 1, 1, 8192, false}, T{uid, 1, 8192, false}},
      {"elevated server", T{uid, 1, 8192, false}, T{uid, 1, 8192, true}},
  };
  for (const auto& [name, client, self] : cases) {
    identity.client = client;
    identity.self = self;
    Client c(path_);
    // Protocol 2 satisfies the verifier, so the refusal must come from the tokens.
    c.Send({{"op", "activate"}, {"activation", "A1"}, {"build", "b"}, {"protocol", 2}});
    EXPECT_TRUE(c.EndsWithin(20s)) << name;
    auto snap = ime.Capture(Context::Background(), {"s", 1});
    ASSERT_FALSE(snap) << name;
    // The refusal outlives the closed connection: Capture reports it in place of the plain "input
    // method connection unavailable".
    EXPECT_EQ(ErrText(snap.error()), "ARTIFACT_UNVERIFIED: input method artifact unverified") << name;
  }
  identity.client = identity.self = T{uid, 1, 8192, false};
  Client wrong(path_);
  wrong.Send({{"op", "activate"}, {"activation", "A1"}, {"build", "b"}, {"protocol", 1}});
  EXPECT_TRUE(wrong.EndsWithin(20s));
  // With acceptable tokens the verifier's own error is passed on as it stands, without a code in
  // front.
  EXPECT_EQ(ErrText(ime.Capture(Context::Background(), {"s", 1}).error()), "wrong protocol");
  Client good(path_);
  good.Send({{"op", "activate"}, {"activation", "A1"}, {"build", "b"}, {"protocol", 2}});
  Eventually([&] { return ime.ActiveClient(); });
  ASSERT_TRUE(ime.ActiveClient());
  // A rejected newcomer leaves the current client alone.
  Client bad(path_);
  bad.Send({{"op", "activate"}, {"activation", "A1"}, {"build", "b"}, {"protocol", 1}});
  EXPECT_TRUE(bad.EndsWithin(20s));
  EXPECT_TRUE(ime.ActiveClient());
  EXPECT_TRUE(ime.Capture(Context::Background(), {"s", 1}).has_value());
}

TEST_F(IMETest, CaptureRefusalsComeInOrder) {
  IME& ime = Start();
  // Reduces a capture to one string, so each check below shows which refusal wins when several
  // apply.
  auto code_text = [&](const contracts::Identity& id) {
    auto snap = ime.Capture(Context::Background(), id);
    return snap ? std::string("ok") : ErrText(snap.error());
  };
  EXPECT_EQ(code_text({"s", 1}), "TARGET_UNSUPPORTED: input method connection unavailable");
  // Maintenance can be taken here because no client is active; further down the same call is
  // refused once one is.
  auto [release, ok] = ime.TryMaintenance();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ime.UpdateBusy());
  // There is still no connection, so the update is reported ahead of it.
  EXPECT_EQ(code_text({"s", 1}), "TARGET_UNSUPPORTED: input method update in progress");
  release();
  // The second call does nothing, so a caller may release on more than one path.
  release();
  EXPECT_FALSE(ime.UpdateBusy());
  auto c = Connect("b1", "");
  EXPECT_EQ(code_text({"s", 1}), "TARGET_UNSUPPORTED: input method client unavailable");
  c->Send({{"op", "activate"}, {"activation", "A1"}});
  Eventually([&] { return ime.ActiveClient(); });
  EXPECT_FALSE(ime.TryMaintenance().second);
  // An empty session cannot own a composition and is refused before anything is sent to the
  // client.
  EXPECT_EQ(code_text({"", 1}), "TARGET_CHANGED: input method ownership changed");
  EXPECT_EQ(code_text({"s", 1}), "ok");
  EXPECT_EQ(code_text({"t", 1}), "TARGET_CHANGED: input method already owns a session");
  // Unlike TryMaintenance, BeginUpdate goes ahead while s holds the composition. The update is
  // then reported ahead of the ownership conflict that t would otherwise meet.
  ime.BeginUpdate();
  EXPECT_EQ(code_text({"t", 1}), "TARGET_UNSUPPORTED: input method update in progress");
  ime.EndUpdate();
  // A verifier set later marks the current client unverified.
  ime.RequireClientVerification([](const PeerIdentity&, const ClientHello&) { return Err(); });
  // The missing verification also ranks ahead of the ownership conflict, since s still holds the
  // composition.
  EXPECT_EQ(code_text({"t", 1}), "ARTIFACT_UNVERIFIED: input method artifact unverified");
  EXPECT_EQ(ErrText(ime.ReadContext(Context::Background(), {"s", 1}, "x").error()),
            "TARGET_UNSUPPORTED: context read not offered");
}

TEST_F(IMETest, BeginMustBeAcknowledgedForThisSession) {
  IME& ime = Start();
  ime.RequireBeginAcknowledgement();
  auto c = Connect();
  // Capture blocks until the begin is acknowledged or its limit runs out, so the client's side
  // needs a thread of its own.
  std::thread answer([&] {
    auto begin = c->Read();
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->dump(), R"({"op":"begin","activation":"A1","session":"s1","text":""})");
    // One reply has the wrong session, the next the wrong activation; neither may count as the
    // acknowledgement.
    c->Send({{"op", "begun"}, {"activation", "A1"}, {"session", "other"}});
    c->Send({{"op", "begun"}, {"activation", "A0"}, {"session", "s1"}});
    // When the wait runs out the server takes its begin back, so that the client is not left with
    // a composition nobody owns.
    auto cancel = c->Read();
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["op"], "cancel");
    EXPECT_EQ((*cancel)["session"], "s1");
  });
  const auto start = std::chrono::steady_clock::now();
  auto snap = ime.Capture(Context::Background(), {"s1", 1});
  // Joined before the first assertion that can return: destroying a thread that is still joinable
  // ends the program.
  answer.join();
  ASSERT_FALSE(snap);
  // Set below the 1 s limit to leave a margin for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(ErrText(snap.error()), "TARGET_UNSUPPORTED: input method refused composition acquisition");
  // The composition was never handed to a caller, so its loss is not reported through OnLeave.
  EXPECT_EQ(leaves_, 0);

  std::thread good([&] {
    auto begin = c->Read();
    ASSERT_TRUE(begin);
    c->Send({{"op", "begun"}, {"activation", "A1"}, {"session", "s2"}});
  });
  // The timed-out s1 no longer blocks the server, so s2 can be captured at once.
  auto held = ime.Capture(Context::Background(), {"s2", 1});
  good.join();
  ASSERT_TRUE(held) << ErrText(held.error());
  EXPECT_EQ(held->Target, "ime:A1:s2");
}

TEST_F(IMETest, DraftsCommitsAndCancels) {
  IME& ime = Start();
  auto c = Connect();
  const contracts::Identity id{"s1", 3};
  auto snap = ime.Capture(Context::Background(), id);
  ASSERT_TRUE(snap);
  ASSERT_EQ((*c->Read())["op"], "begin");
  contracts::Draft draft;
  draft.Identity = id;
  draft.Revision = 1;
  draft.Text = "a<b";
  EXPECT_EQ(ime.Update(Context::Background(), snap->Target, draft), nullptr);
  EXPECT_EQ(c->Read()->dump(), R"({"op":"mark","activation":"A1","session":"s1","text":"a<b","revision":1})");
  // The same revision a second time: a draft must carry a higher revision than the last one
  // accepted.
  EXPECT_EQ(CodeOf(ime.Update(Context::Background(), snap->Target, draft)), "TARGET_CHANGED");
  // Revision 2 would be new, so this refusal comes from the generation alone: 4 where the capture
  // was made with 3.
  draft.Identity.Generation = 4;
  draft.Revision = 2;
  EXPECT_EQ(CodeOf(ime.Update(Context::Background(), snap->Target, draft)), "TARGET_CHANGED");

  // A commit without acknowledgement is unknown after 1 s and drops the composition.
  contracts::CommitRequest request{id, snap->Target, 1, "done"};
  // Reading the first commit line tells this thread that the first commit is waiting. Its own
  // commit of the same request must then be turned down at once, not sent twice or left to wait.
  std::thread second;
  std::atomic<bool> second_done{false};
  contracts::CommitResult second_result;
  second = std::thread([&] {
    auto line = c->Read();  // the first commit is out and waits for its acknowledgement
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["op"], "commit");
    second_result = *ime.Commit(Context::Background(), request);
    second_done = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = ime.Commit(Context::Background(), request);
  second.join();
  ASSERT_TRUE(result);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(result->Outcome, contracts::CommitOutcome::kUnknown);
  // An unknown outcome carries no failure code: the text went out and may have been applied, so
  // the caller cannot treat it as not applied.
  EXPECT_TRUE(result->Failure.Text().empty());
  EXPECT_EQ(second_result.Outcome, contracts::CommitOutcome::kNotApplied);
  EXPECT_EQ(second_result.Failure, domain::ErrorCode::kTargetChanged);
  // Too late to count. The commit below must still come back as not applied.
  c->Send({{"op", "committed"}, {"activation", "A1"}, {"session", "s1"}});
  // No longer owned: a cancel sends nothing, a commit is not applied.
  EXPECT_EQ(ime.Cancel(Context::Background(), id, snap->Target), nullptr);
  auto again = ime.Commit(Context::Background(), request);
  EXPECT_EQ(again->Outcome, contracts::CommitOutcome::kNotApplied);

  // The acknowledged commit; then a cancelled context before anything is sent.
  auto snap2 = ime.Capture(Context::Background(), {"s2", 1});
  ASSERT_TRUE(snap2);
  // The next line is the begin of s2, which also proves that the late cancel and commit for s1
  // sent nothing.
  EXPECT_EQ((*c->Read())["session"], "s2");
  std::thread ack([&] {
    auto line = c->Read();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->dump(), R"({"op":"commit","activation":"A1","session":"s2","text":"x"})");
    c->Send({{"op", "committed"}, {"activation", "A1"}, {"session", "s2"}});
  });
  auto applied = ime.Commit(Context::Background(), {contracts::Identity{"s2", 1}, snap2->Target, 1, "x"});
  ack.join();
  EXPECT_EQ(applied->Outcome, contracts::CommitOutcome::kApplied);

  auto snap3 = ime.Capture(Context::Background(), {"s3", 1});
  ASSERT_TRUE(snap3);
  c->Read();
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  cancel();
  auto early = ime.Commit(ctx, {contracts::Identity{"s3", 1}, snap3->Target, 1, "x"});
  // With the context already ended, Commit returns an error and no outcome, because nothing was
  // sent whose fate could be unknown.
  ASSERT_FALSE(early);
  EXPECT_TRUE(support::IsCancelled(early.error()));
  EXPECT_EQ(ime.Cancel(Context::Background(), {"s3", 1}, snap3->Target), nullptr);
  // The failed commit left s3 owned, so Cancel has something to cancel. That this line comes next
  // shows the commit did not reach the wire.
  EXPECT_EQ((*c->Read())["op"], "cancel");
  // Commits and cancels requested by the caller, a timed-out commit included, do not count as the
  // client leaving.
  EXPECT_EQ(leaves_, 0);
}

TEST_F(IMETest, AStuckClientCostsOneBoundedWrite) {
  IME& ime = Start();
  auto c = Connect();
  auto snap = ime.Capture(Context::Background(), {"s1", 1});
  ASSERT_TRUE(snap);
  contracts::Draft draft;
  draft.Identity = {"s1", 1};
  draft.Text = std::string(200000, 'x');
  // The client never reads: the socket buffers fill and one write runs into its 1 s limit. The
  // bound only tells a limited write from one that waits for the reader; a loaded machine under
  // the sanitizers can stretch the second.
  Err err;
  std::chrono::steady_clock::duration longest{};
  // Revisions start at 1 and rise so that no draft is refused as stale. Up to 199 drafts of 200000
  // bytes make nearly 40 MB, far more than socket buffers usually hold.
  for (std::uint64_t r = 1; r < 200 && !err; ++r) {
    draft.Revision = r;
    const auto before = std::chrono::steady_clock::now();
    err = ime.Update(Context::Background(), snap->Target, draft);
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
  }
  // The failed write costs the server its client, so the caller hears of it as lost ownership, not
  // as an I/O error.
  EXPECT_EQ(CodeOf(err), "TARGET_CHANGED");
  EXPECT_LT(longest, 20s);
  Eventually([&] { return !ime.ActiveClient(); });
  EXPECT_FALSE(ime.ActiveClient());
  EXPECT_EQ(leaves_, 1);
}

TEST_F(IMETest, CloseEndsEverythingAndCallsOnLeave) {
  IME& ime = Start();
  auto c = Connect();
  ASSERT_TRUE(ime.Capture(Context::Background(), {"s1", 1}));
  ime.Close();
  // Read without polling: OnLeave has run by the time Close returns.
  EXPECT_EQ(leaves_, 1);
  EXPECT_TRUE(c->EndsWithin(20s));
  EXPECT_FALSE(ime.ActiveClient());
  // Close removes the socket file as well, which leaves the path free for another server.
  EXPECT_FALSE(fs::exists(path_));
}

// A ranker that answers after a delay with a fixed decision, or fails. A held one answers only
// once let go (or when its request ends), so a test orders its answer without a race.
class ScriptedRanker : public ports::KeyboardRanker {
 public:
  ScriptedRanker(std::chrono::milliseconds delay, std::string decision, bool fail = false, bool held = false)
      : delay_(delay), decision_(std::move(decision)), fail_(fail), held_(held) {}
  Result<contracts::KeyboardRankResult> RankKeyboard(const Context& ctx,
                                                     const contracts::KeyboardRankRequest& request) override {
    ++asked;
    // Checks every 5 ms. Sleep yields false once the context ends, so a superseded request does
    // not hang here even if it is never let go.
    while (held_ && !let_go && support::Sleep(ctx, support::Clock::Real(), 5ms)) {
    }
    // The result is ignored on purpose of the tests: a request whose context has ended still
    // returns an answer, and the server has to discard it.
    support::Sleep(ctx, support::Clock::Real(), delay_);
    if (fail_) return support::Fail(support::NewError("ranker failed"));
    contracts::KeyboardRankResult r;
    r.Identity = request.Identity;
    r.Revision = request.Revision;
    // Returns the candidates in reverse, c1 and c2 as c2 and c1, so a line showing c2 first must
    // have come through the ranker.
    for (auto it = request.Candidates.rbegin(); it != request.Candidates.rend(); ++it) r.Candidates.push_back({it->ID, {}});
    r.Decision = decision_;
    r.Template = "t";
    return r;
  }
  // Raised on entry, before the hold and the delay, so a test can tell that a request is running
  // before it is answered.
  std::atomic<int> asked{0};
  std::atomic<bool> let_go{false};

 private:
  std::chrono::milliseconds delay_;
  std::string decision_;
  bool fail_;
  bool held_;
};

// Adds what the relay tests need: an accepted verifier, a client that announces the ranking and
// vocabulary capabilities, and a record of the ranking diagnostics.
class RelayTest : public IMETest {
 protected:
  std::unique_ptr<Client> Ready() {
    IME& ime = Start();
    // Set before the client connects, because a verifier set later would mark the connected client
    // unverified.
    ime.RequireClientVerification([](const PeerIdentity&, const ClientHello&) { return Err(); });
    ime.OnKeyboardRankingDiagnostic([this](const std::string& reason, std::uint64_t count) {
      // Diagnostics may arrive from the server's threads, so the list is written and copied under
      // mu_.
      std::lock_guard lock(mu_);
      reports_.push_back(reason + ":" + std::to_string(count));
    });
    return Connect("b1", "A1", {"keyboard-ranking-v2", "keyboard-vocabulary-v1"});
  }
  // Line and request must agree: the activation serves as the session id, and the revision stands
  // in both. Each candidate ends at 3, the full length of "shi".
  static json Rank(std::uint64_t revision) {
    json request = {{"session_id", "A1"}, {"generation", 1}, {"revision", revision}, {"input", "shi"}, {"before", "x"},
                    {"candidates", {{{"id", "c1"}, {"text", "是"}, {"source", "r"}, {"end", 3}},
                                    {{"id", "c2"}, {"text", "时"}, {"source", "r"}, {"end", 3}}}}};
    return {{"op", "keyboard_rank"}, {"activation", "A1"}, {"revision", revision}, {"rankRequest", request}};
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(RelayTest, SettledAnswersReplaceFastOnesAbstainSilentlyAndFailAsUnavailable) {
  auto c = Ready();
  // A newer revision supersedes the older one's answers; the newer gets the fast answer, then
  // the settled one.
  ASSERT_EQ(ime_->ConfigureKeyboardRankingStages(std::make_shared<ScriptedRanker>(50ms, "model"),
                                                 std::make_shared<ScriptedRanker>(0ms, "model")),
            nullptr);
  c->Send(Rank(1));
  c->Send(Rank(2));
  for (int i = 0; i < 2; ++i) {
    auto line = c->Read();
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["status"], "ok");
    EXPECT_EQ((*line)["revision"], 2);
    EXPECT_EQ((*line)["rankResult"]["candidates"][0]["id"], "c2");
  }
  // Two revisions through two stages make four reports. They are sorted below because the stages
  // finish in no fixed order.
  Eventually([&] { return Reports().size() == 4; });
  auto reports = Reports();
  std::sort(reports.begin(), reports.end());
  // The number after the colon is not a revision: the dropped answers belong to revision 1 and
  // still report 2.
  EXPECT_EQ(reports, (std::vector<std::string>{"proposal_sent:2", "proposal_sent:2", "superseded:2", "superseded:2"}));

  ASSERT_EQ(ime_->ConfigureKeyboardRanking(std::make_shared<ScriptedRanker>(0ms, "abstained_no_context")), nullptr);
  c->Send(Rank(2));
  // An abstention sends no line at all, so silence for half a second is the expected result.
  EXPECT_FALSE(c->Read(500ms));
  ASSERT_EQ(ime_->ConfigureKeyboardRanking(std::make_shared<ScriptedRanker>(0ms, "model", true)), nullptr);
  c->Send(Rank(3));
  auto unavailable = c->Read();
  ASSERT_TRUE(unavailable);
  // A failure, unlike an abstention, is answered, with the revision, so the client can tell which
  // request has no ranking.
  EXPECT_EQ(unavailable->dump(), R"({"status":"unavailable","op":"keyboard_ranked","activation":"A1","text":"","revision":3})");

  // While a dictation composes, ranking lines are ignored and running answers are superseded.
  auto running = std::make_shared<ScriptedRanker>(0ms, "model", false, true);
  ASSERT_EQ(ime_->ConfigureKeyboardRanking(running), nullptr);
  // Earlier rounds have left reports behind, so what counts below is growth, not a fixed number.
  const auto before = Reports().size();
  c->Send(Rank(4));
  ASSERT_TRUE(Eventually([&] { return running->asked >= 1; }));  // past the settled stage's pause
  ASSERT_TRUE(ime_->Capture(Context::Background(), {"s1", 1}));
  EXPECT_EQ((*c->Read())["op"], "begin");
  // Let go only after the capture, so the answer to revision 4 is ready while the dictation owns
  // the client and must be dropped.
  running->let_go = true;
  c->Send(Rank(5));
  // One silence covers both: no answer to revision 4, and none to revision 5, which came during
  // the composition.
  EXPECT_FALSE(c->Read(600ms));
  EXPECT_TRUE(Eventually([&] { return Reports().size() > before; }));
  EXPECT_EQ(Reports().back(), "superseded:2");
  ime_->Close();
  EXPECT_EQ(CodeOf(ime_->ConfigureKeyboardRanking(std::make_shared<ScriptedRanker>(0ms, "model"))), "TARGET_CHANGED");
}

TEST_F(RelayTest, VocabularyListsAreCheckedAndDeliveredOncePerActivation) {
  auto c = Ready();
  std::vector<domain::KeyboardTerm> many;
  // Gives id10000 to id12000, distinct ids and one term more than the limit. Dropping the last
  // leaves exactly 2000, which is accepted further down.
  for (int i = 0; i < 2001; ++i) many.push_back({"id" + std::to_string(10000 + i), "你", "ni"});
  EXPECT_EQ(ime_->SyncKeyboardVocabulary(Context::Background(), many), ErrVocabularyBudget());
  many.pop_back();
  // Refused for using the id "a" twice; the next list is refused for its empty reading. Neither
  // reaches the client, whose first line read below is a query.
  EXPECT_EQ(ime_->SetKeyboardVocabulary({{"a", "你好", "ni hao"}, {"a", "你", "ni"}}, nullptr), ErrVocabularyBudget());
  EXPECT_EQ(ime_->SetKeyboardVocabulary({{"a", "你好", ""}}, nullptr), ErrVocabularyBudget());

  std::mutex mu;
  std::vector<std::string> reports;
  auto report = [&](Err err) {
    std::lock_guard lock(mu);
    reports.push_back(err ? support::MessageOf(err) : "ok");
  };
  // Plays the client for one full delivery: it answers the query with the revision it holds, then
  // confirms the published list as one higher, so 0 becomes 1. Both replies echo the request
  // number of the line they answer.
  auto answer = [&](std::uint64_t held) {
    auto query = c->Read();
    ASSERT_TRUE(query);
    ASSERT_EQ((*query)["op"], "vocabulary_query");
    c->Send({{"op", "vocabulary_state"}, {"activation", "A1"}, {"request", (*query)["request"]},
             {"vocabularyRevision", held}, {"status", "ok"}});
    auto publish = c->Read();
    ASSERT_TRUE(publish);
    ASSERT_EQ((*publish)["op"], "vocabulary_publish");
    EXPECT_EQ((*publish)["terms"].size(), 2000u);
    c->Send({{"op", "vocabulary_published"}, {"activation", "A1"}, {"request", (*publish)["request"]},
             {"vocabularyRevision", held + 1}, {"status", "ok"}});
  };
  ASSERT_EQ(ime_->SetKeyboardVocabulary(many, report), nullptr);
  answer(0);
  Eventually([&] { std::lock_guard lock(mu); return reports.size() == 1; });
  // The same list again: nothing is sent, the new caller hears of success.
  ASSERT_EQ(ime_->SetKeyboardVocabulary(many, report), nullptr);
  Eventually([&] { std::lock_guard lock(mu); return reports.size() == 2; });
  // The client has already confirmed this list under the current activation, so success is
  // reported without a line.
  EXPECT_FALSE(c->Read(300ms));
  // A new activation receives the full list again.
  c->Send({{"op", "activate"}, {"activation", "A1b"}});
  // Left unanswered, so the exchange is still open when the capture below cuts in.
  auto query = c->Read();
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["activation"], "A1b");
  // A capture during the exchange ends it; the delivery retries after the composition.
  auto snap = ime_->Capture(Context::Background(), {"s1", 1});
  ASSERT_TRUE(snap);
  EXPECT_EQ((*c->Read())["op"], "begin");
  // The interruption is reported to the last caller, but the delivery itself stays in place.
  Eventually([&] { std::lock_guard lock(mu); return reports.size() == 3; });
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, (std::vector<std::string>{"ok", "ok", "TARGET_CHANGED: input method ownership changed"}));
  }
  ASSERT_EQ(ime_->Cancel(Context::Background(), {"s1", 1}, snap->Target), nullptr);
  EXPECT_EQ((*c->Read())["op"], "cancel");
  auto retry = c->Read();
  ASSERT_TRUE(retry);
  // The query comes again without another call to SetKeyboardVocabulary: the end of the
  // composition is enough for the pending delivery to go on.
  EXPECT_EQ((*retry)["op"], "vocabulary_query");
}

}  // namespace
}  // namespace tovami::imebridge

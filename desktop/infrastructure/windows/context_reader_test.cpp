/*
 * Tests the context read in three layers: the trace alone with times given by hand, the process
 * protocol against a script that misbehaves by mode, and the real reader on windows of a virtual
 * desktop. The scripted tests compare whole message beginnings, so the wording and the trace's
 * place in it are part of what is checked. The real-window tests go either straight to the process
 * call or through a capture followed by ReadContext, which adds the focus and password gates.
 * Focus has to be confirmed before each capture, because the target is taken from whatever has it
 * then.
 */
#include "desktop/infrastructure/windows/context_reader.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/domain/errors.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/infrastructure/windows/inspection.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "testsupport/files.h"
#include "platform/desktop/testing/focus.h"
#include "testsupport/temp_dir.h"

namespace tovami::windows {
namespace {

using namespace std::chrono_literals;
using domain::ErrorCode;
using platform::desktop::testing::VirtualDesktop;

TEST(ContextTrace, StageLinesFillAWholeLine) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  ContextTrace trace(t0);
  // The go-ahead gets a time by hand, which makes the text's first entry exact; the stages from
  // Write take the real clock.
  trace.Record(kStageGoWritten, t0 + 3ms);
  trace.Write("TOVAMI_CONTEXT_PHASE go-rec");  // split across writes
  // The first half finishes the split line; the second holds a full stage name that does not start
  // its line and must not count.
  trace.Write("eived\nnoise TOVAMI_CONTEXT_PHASE read-entered\n");
  trace.Write("TOVAMI_CONTEXT_PHASE root-starting\r\n");
  trace.Write("TOVAMI_CONTEXT_PHASE root-ready  \n");       // trailing spaces
  trace.Write("TOVAMI_CONTEXT_PHASE walk-finishedX\n");     // longer
  trace.Write("TOVAMI_CONTEXT_PHASE output\n");             // shorter
  trace.Write("TOVAMI_CONTEXT_PHASE go-received\r\r\n");    // two returns
  // A cut-off in the future keeps everything recorded so far, so a missing stage was not
  // recognised rather than cut.
  const auto obs = trace.Snapshot(std::chrono::steady_clock::now() + 1s);
  EXPECT_NE(obs.at[1], SteadyTime{});
  EXPECT_EQ(obs.at[2], SteadyTime{});
  EXPECT_NE(obs.at[3], SteadyTime{});
  for (int i : {4, 5, 6}) EXPECT_EQ(obs.at[std::size_t(i)], SteadyTime{}) << i;
  EXPECT_EQ(obs.String().rfind("go-written=3ms go-received=", 0), 0u) << obs.String();
  // No exit was recorded, so the text must not speak of one.
  EXPECT_EQ(obs.String().find("exit-failed"), std::string::npos);
}

TEST(ContextTrace, TextAndSnapshotCutOff) {
  // The start lies an hour back, so the times given by hand are in the past, while Exited, which
  // reads the real clock, comes after them all.
  const SteadyTime t0 = std::chrono::steady_clock::now() - 1h;
  ContextTrace empty(t0);
  EXPECT_EQ(empty.Snapshot(t0 + 1s).String(), "none");

  ContextTrace trace(t0);
  trace.Record(kStageGoWritten, t0 + 10ms);
  trace.Record(kStageGoWritten, t0 + 20ms);  // only the first counts
  trace.Record(kStagePayloadSeen, t0 + 1500ms);
  trace.Exited(true);
  // A snapshot at a missed deadline leaves out what came later.
  EXPECT_EQ(trace.Snapshot(t0 + 1000ms).String(), "go-written=10ms");
  const auto all = trace.Snapshot(std::chrono::steady_clock::now() + 1s).String();
  // The exit's own time cannot be foretold, so only the text up to its equals sign is compared.
  EXPECT_EQ(all.rfind("go-written=10ms payload-seen=1500ms process-exited=", 0), 0u) << all;
  EXPECT_NE(all.find(" exit-failed=true"), std::string::npos) << all;
  // Cancellation before the snapshot time cuts at the cancellation.
  ContextTrace cancelled(std::chrono::steady_clock::now());
  cancelled.Record(kStageGoWritten);
  // The pauses keep the three events on distinct times. The cut is strict, so a stage sharing the
  // cancellation's time would be dropped and the test would fail by chance.
  std::this_thread::sleep_for(2ms);
  cancelled.Cancelling();
  std::this_thread::sleep_for(2ms);
  cancelled.Exited(false);
  const auto cut = cancelled.Snapshot(std::chrono::steady_clock::now());
  EXPECT_NE(cut.at[kStageGoWritten], SteadyTime{});
  EXPECT_EQ(cut.at[kStageProcessExited], SteadyTime{});
  EXPECT_FALSE(cut.exit_failed);
}

// The reader replaced by a script that misbehaves on request.
class ScriptedReader : public ::testing::Test {
 protected:
  // The marker path is handed to the script, and its presence later tells whether the go-ahead got
  // through.
  void SetUp() override {
    dir_ = temp_.Path();
    marker_ = dir_ + "/go";
  }
  // The limits default to 30 s so that a test which is not about time does not fail on a slow
  // machine; the timing tests pass their own.
  support::Result<std::string> Run(const std::string& mode, ReadinessCheck check = {},
                                   std::chrono::nanoseconds start = 30s, std::chrono::nanoseconds walk = 30s,
                                   const support::Context& ctx = support::Context::Background()) {
    auto cmd = WindowTextCommand(TOVAMI_PYTHON, 4242);
    // The command is built for a window as in real use, then its arguments name the script, its
    // mode and the marker. The window number stays in the environment.
    cmd.Args = {TOVAMI_SCRIPTED_READER, mode, marker_};
    return RunContextProcess(ctx, cmd, check, start, walk);
  }
  bool GotGo() const { return std::filesystem::exists(marker_); }
  testsupport::TempDir temp_{"tovami-reader"};
  std::string dir_, marker_;
};

// Gives the text or the error's message, so a failed assertion shows which one came back.
std::string Text(const support::Result<std::string>& r) { return r ? *r : support::MessageOf(r.error()); }

TEST_F(ScriptedReader, OutputIsNormalisedAndTheWindowIsNamed) {
  auto r = Run("ok");
  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(*r, "first line\nsecond line");
  // The marker holds the window number, which shows that the environment variable reached the
  // child.
  EXPECT_EQ(testsupport::ReadFile(marker_), "4242");
  EXPECT_TRUE(Run("crlf"));
  auto exact = Run("exact");
  ASSERT_TRUE(exact) << Text(exact);
  // Output of exactly the limit must pass; the "huge" mode in the next test covers the refusal.
  EXPECT_EQ(exact->size(), kMaxReaderOutput);
}

// The expected beginnings also show how far each run got: a bad ready line fails before the
// go-ahead, while the other modes must have go-written as their first stage.
TEST_F(ScriptedReader, ProtocolFaultsCarryTheTrace) {
  struct Case {
    const char* mode;
    std::string text;
  };
  const Case cases[] = {
      {"badready", "TARGET_UNSUPPORTED: UI Automation initialization protocol failed (context trace: "},
      {"longready", "TARGET_UNSUPPORTED: UI Automation initialization protocol failed (context trace: "},
      {"huge", "TARGET_UNSUPPORTED: visible UI Automation text unavailable (context trace: go-written="},
      {"fail", "TARGET_UNSUPPORTED: visible UI Automation text unavailable (context trace: go-written="},
      {"blank", "TARGET_UNSUPPORTED: visible UI Automation text unavailable (context trace: go-written="},
  };
  for (const auto& c : cases) {
    auto r = Run(c.mode);
    ASSERT_FALSE(r) << c.mode;
    const std::string text = support::MessageOf(r.error());
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the expected text.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.mode << ": " << text;
    EXPECT_EQ(domain::CodeOf(r.error()), ErrorCode::kTargetUnsupported) << c.mode;
    // The trace must be reachable as a type, not only as words in the message.
    ASSERT_TRUE(dynamic_cast<const ContextReadFailure*>(r.error().get())) << c.mode;
  }
  // The failing walk reported its stages; the one with trailing spaces is not one.
  auto r = Run("fail");
  // A fresh run: the stages the reader reports before it fails must survive into the error,
  // together with the failed exit.
  const std::string text = support::MessageOf(r.error());
  EXPECT_NE(text.find("go-received="), std::string::npos) << text;
  EXPECT_NE(text.find("read-entered="), std::string::npos) << text;
  EXPECT_NE(text.find("root-starting="), std::string::npos) << text;
  EXPECT_EQ(text.find("root-ready"), std::string::npos) << text;
  EXPECT_NE(text.find("exit-failed=true)"), std::string::npos) << text;
  // With no program to start there is no child and no stage, so the trace reads "none".
  auto missing = RunContextProcess(support::Context::Background(), WindowTextCommand("/nonexistent/reader", 1), {}, 5s, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(support::MessageOf(missing.error()),
            "TARGET_UNSUPPORTED: UI Automation initialization failed (context trace: none)");
}

TEST_F(ScriptedReader, DeadlinesAndCancellationKillTheChild) {
  // The script never gets ready, so the 300 ms limit ends the run. The snapshot is cut at that
  // deadline, which leaves out the end that the kill causes.
  auto start = Run("silent", {}, 300ms);
  ASSERT_FALSE(start);
  EXPECT_EQ(support::MessageOf(start.error()),
            "TARGET_UNSUPPORTED: UI Automation initialization timed out (context trace: none)");
  // The walk's limit leaves a loaded machine room to report the stages before it.
  auto walk = Run("slowwalk", {}, 20s, 7s);
  ASSERT_FALSE(walk);
  const std::string text = support::MessageOf(walk.error());
  EXPECT_EQ(text.rfind("TARGET_UNSUPPORTED: UI Automation traversal timed out (context trace: go-written=", 0), 0u) << text;
  EXPECT_NE(text.find("root-starting="), std::string::npos) << text;
  EXPECT_EQ(text.find("process-exited"), std::string::npos) << text;  // killed after the deadline

  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  // The cancel comes from another thread while this one is blocked in the run. Both limits are 20
  // s, so an end after about 200 ms is due to the cancel.
  std::thread later([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cancelled = Run("slowwalk", {}, 20s, 20s, ctx);
  later.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(support::IsCancelled(cancelled.error()));
  // Every child was reaped: none is left for us.
  errno = 0;
  // With WNOHANG a child still running would give 0 and an ended one its process number; only -1
  // with ECHILD means that no child is left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The script would answer properly in this mode, so the refusal can come only from the check. Its
// code must show through the failure that wraps it, and the missing marker proves that the
// go-ahead was never sent.
TEST_F(ScriptedReader, ReadinessCheckStopsTheReadBeforeTheWalk) {
  auto r = Run("ok", [] { return domain::Fail(ErrorCode::kTargetChanged, "context target changed during initialization"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), ErrorCode::kTargetChanged);
  EXPECT_EQ(support::MessageOf(r.error()).rfind("TARGET_CHANGED: context target changed during initialization (context trace: ", 0), 0u);
  EXPECT_FALSE(GotGo());
}

// The real reader on real windows.
class RealReader : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start();
    ASSERT_TRUE(vd_);
    auto d = desktop::OpenDesktop();
    ASSERT_TRUE(d);
    desktop_ = *d;
  }
  // `attempts` for a read that must succeed: each of the reader's calls waits 200 ms for the
  // window's answer, which a loaded machine can miss now and then.
  support::Result<std::string> Read(const std::vector<std::string>& widgets, int attempts = 1) {
    // The window object lives until this function returns, so the window is still open during
    // every attempt.
    auto win = vd_->Window(widgets);
    if (!win) return support::Fail(support::NewError("no window"));
    EXPECT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())}), 0);
    return ReadWindow(win->Window(), attempts);
  }
  // The last result is returned whether good or bad: one attempt means a single read, five mean up
  // to four repeats after the first failure. There is no pause between them.
  support::Result<std::string> ReadWindow(std::uint64_t window, int attempts) {
    for (;;) {
      // Generous limits: a loaded machine is slow to answer the first accessibility calls.
      auto r = RunContextProcess(support::Context::Background(), WindowTextCommand(TOVAMI_CONTEXT_READER, window), {},
                                 45s, 20s);
      if (r || --attempts <= 0) return r;
    }
  }
  std::unique_ptr<VirtualDesktop> vd_;
  std::shared_ptr<desktop::Desktop> desktop_;
};

TEST_F(RealReader, ReadsVisibleTextButNeverPasswords) {
  auto win = vd_->Window({"entry:plain", "password:secret", "label:caption", "view:doc"});
  ASSERT_TRUE(win);
  win->Ask("set plain \"typed words\"");
  win->Ask("set secret \"hunter2\"");
  win->Ask("set doc \"line one\\nline two\"");
  ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())}), 0);
  ASSERT_TRUE(win->Focus("plain"));
  support::FakeClock clock;
  // The walk limit is raised from its default of 1.5 s to 20 s for loaded machines. The screen
  // gate is open, as a closed one would end the read before the reader starts.
  Targets targets({.desktop = desktop_, .read_screen = [] { return true; }, .clock = &clock, .reader = TOVAMI_CONTEXT_READER, .reader_walk_limit = 20s});
  const auto pid = std::uint32_t(win->Pid());
  // Focus reaches the accessibility side some time after the window has it; a capture taken too
  // early could record another element.
  platform::desktop::testing::FocusReaches(*desktop_, pid, "text", win->Window());
  auto snap = targets.Capture(support::Context::Background(), {"s", 1});
  ASSERT_TRUE(snap);
  // The same target serves for each repeat, so nothing is captured again between the attempts.
  auto read = targets.ReadContext(support::Context::Background(), {"s", 1}, snap->Target);
  // As in Read: the reader's calls wait 200 ms each for the window.
  for (int attempt = 1; attempt < 5 && !read; ++attempt)
    read = targets.ReadContext(support::Context::Background(), {"s", 1}, snap->Target);
  ASSERT_TRUE(read) << support::MessageOf(read.error());
  EXPECT_TRUE(read->SafeToRead);
  // The whole text is compared, so the order of the widgets and the gap where the password field
  // stands are both fixed.
  EXPECT_EQ(read->Screen, "typed words\ncaption label text\nline one\nline two");
  EXPECT_EQ(read->Screen.find("hunter2"), std::string::npos);
}

// Each limit is tried from both sides: 32769 characters fail and 32768 pass, depth 40 fails and 20
// passes, 600 widgets fail and 10 pass. Breaking a limit must fail the read, not shorten the text.
TEST_F(RealReader, LimitsFailTheWholeRead) {
  for (const auto& widgets : std::vector<std::vector<std::string>>{{"long:32769"}, {"deep:40"}, {"many:600"}}) {
    auto r = Read(widgets);
    ASSERT_FALSE(r) << widgets[0];
    EXPECT_EQ(support::MessageOf(r.error()).rfind("TARGET_UNSUPPORTED: visible UI Automation text unavailable", 0), 0u)
        << widgets[0] << ": " << support::MessageOf(r.error());
  }
  auto fits = Read({"long:32768"}, 5);
  ASSERT_TRUE(fits) << support::MessageOf(fits.error());
  EXPECT_EQ(fits->size(), 32768u);
  auto deep = Read({"deep:20", "many:10"}, 5);
  ASSERT_TRUE(deep) << support::MessageOf(deep.error());
  // The first 13 characters are the 10 of "deep label", the line break and "l0", so the nested
  // label comes before the first of the many.
  EXPECT_EQ(deep->substr(0, 13), "deep label\nl0");
}

}  // namespace
}  // namespace tovami::windows

namespace tovami::windows {
namespace {

// GTK 4's password entry hands its plaintext to anyone who asks: it is decided by its role,
// and neither the capture, the commit nor the reader ever takes its text.
TEST_F(RealReader, Gtk4PasswordEntryIsBlockedAndNeverRead) {
  // The last argument asks for the GTK 4 form of the window.
  auto win = vd_->Window({"entry:plain", "password:secret"}, 4);
  ASSERT_TRUE(win);
  win->Ask("set plain \"open words\"");
  win->Ask("set secret \"hunter2\"");
  ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())}), 0);
  ASSERT_TRUE(win->Focus("secret"));
  const auto pid = std::uint32_t(win->Pid());
  // The role is what the gates go by, so the test waits for that role before it captures.
  platform::desktop::testing::FocusReaches(*desktop_, pid, "password text");
  const std::optional<desktop::Element> e = desktop_->FocusedElement(pid);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->role, "password text");
  Targets targets({.desktop = desktop_, .read_screen = [] { return true; }, .reader = TOVAMI_CONTEXT_READER});
  auto snap = targets.Capture(support::Context::Background(), {"g", 1});
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->Sensitive);
  auto read = targets.ReadContext(support::Context::Background(), {"g", 1}, snap->Target);
  ASSERT_TRUE(read);
  // Being blocked is not an error here: the read succeeds and gives a snapshot not marked as
  // readable.
  EXPECT_FALSE(read->SafeToRead);
  auto commit =
      targets.Commit(support::Context::Background(), {contracts::Identity{"g", 1}, snap->Target, 1, "dictated"});
  ASSERT_TRUE(commit);
  // The commit also returns normally and names the secure field as its failure.
  EXPECT_EQ(commit->Failure, ErrorCode::kSecureFieldBlocked);
  auto input = ReadHistoryInput(*desktop_, pid);
  ASSERT_TRUE(input.input);
  EXPECT_TRUE(input.input->secure);
  // This goes straight to the reader and passes by the gates of ReadContext, so it shows that the
  // reader program itself leaves the password out.
  auto text = ReadWindow(win->Window(), 5);
  ASSERT_TRUE(text) << support::MessageOf(text.error());
  EXPECT_EQ(*text, "open words");
  // Both fields still hold what was set at the start, so the refused commit wrote into neither.
  EXPECT_EQ(win->Text("plain"), "\"open words\"");
  EXPECT_EQ(win->Text("secret"), "\"hunter2\"");
}

}  // namespace
}  // namespace tovami::windows

namespace tovami::windows {
namespace {

// The user switches windows while the reader starts: the check between its readiness line and
// the go-ahead stops the read, and the reader never walks.
TEST_F(RealReader, SwitchDuringStartStopsTheRead) {
  // Two windows are needed: one to capture and one for the focus to move to while the reader
  // starts.
  auto win = vd_->Window({"entry:plain", "label:caption"});
  auto other = vd_->Window({"entry:elsewhere"});
  ASSERT_TRUE(win && other);
  ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())}), 0);
  ASSERT_TRUE(win->Focus("plain"));
  const auto pid = std::uint32_t(win->Pid());
  platform::desktop::testing::FocusReaches(*desktop_, pid, "text", win->Window());
  const std::string wrapper = vd_->RuntimeDir() + "/switching-reader";
  {
    // The inner scope closes the file before it is run, as Linux refuses to execute a file that is
    // still open for writing. The script moves the focus first and then becomes the real reader
    // through exec, so the child that is started and killed is the reader itself.
    std::ofstream out(wrapper);
    out << "#!/bin/sh\nxdotool windowfocus --sync " << other->Window() << "\nexec " << TOVAMI_CONTEXT_READER << "\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  Targets targets({.desktop = desktop_, .read_screen = [] { return true; }, .reader = wrapper,
                   .reader_walk_limit = 20s});
  auto snap = targets.Capture(support::Context::Background(), {"w", 1});
  ASSERT_TRUE(snap);
  // The wrapper runs only after the focus checks before the start have passed, so the switch is
  // left for the check behind the ready line to find.
  auto read = targets.ReadContext(support::Context::Background(), {"w", 1}, snap->Target);
  ASSERT_FALSE(read);
  const std::string text = support::MessageOf(read.error());
  EXPECT_EQ(text.rfind("TARGET_CHANGED: context target changed during initialization (context trace: ", 0), 0u) << text;
  // No go-written stage in the trace means that the reader was stopped before it was told to walk.
  EXPECT_EQ(text.find("go-written"), std::string::npos) << text;
}

}  // namespace
}  // namespace tovami::windows

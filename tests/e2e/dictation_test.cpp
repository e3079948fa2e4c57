// A dictation from start to end: the program downloads, verifies and publishes the tiny model,
// then what is spoken lands in a GTK entry on the same desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/support/sha256.h"
#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

using nlohmann::json;

// The speech worker's passes after the stop; generous for a sanitized debug build on a busy machine.
constexpr std::chrono::seconds kRecognition(200);

// The dominant cue tone of each 10 ms window of a mono float recording at 44.1 kHz, repeats
// folded; 0 marks a quiet stretch.
std::vector<int> CueTones(const std::string& raw_file) {
  const std::string bytes = ReadFile(raw_file);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  constexpr int kWindow = 441;
  constexpr double kRate = 44100;
  std::vector<int> tones;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    double energy = 0;
    for (int i = 0; i < kWindow; ++i) energy += double(samples[at + i]) * samples[at + i];
    if (energy < 1e-4 * kWindow) {
      if (!tones.empty() && tones.back() != 0) tones.push_back(0);
      continue;
    }
    int best = 0;
    double best_power = 0;
    for (int f : {587, 660, 880}) {
      // Goertzel's recurrence at f.
      const double c = 2 * std::cos(2 * std::numbers::pi * f / kRate);
      double s1 = 0, s2 = 0;
      for (int i = 0; i < kWindow; ++i) {
        const double s0 = samples[at + i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
      if (power > best_power) best_power = power, best = f;
    }
    if (tones.empty() || tones.back() != best) tones.push_back(best);
  }
  return tones;
}

// Whether `want` appears in `seq` in order (other tones may come between).
bool InOrder(const std::vector<int>& seq, const std::vector<int>& want) {
  std::size_t i = 0;
  for (int t : seq)
    if (i < want.size() && t == want[i]) ++i;
  return i == want.size();
}


class EndToEndDictation : public SessionTest {
 protected:
  // The entry's text and focus over AT-SPI.
  json Entry(pid_t pid) {
    auto j = json::parse(Session::Output(std::string("'") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR +
                                         "/tests/e2e/atspi_entry.py' text " + std::to_string(pid)),
                         nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // The target: a GTK 3 window whose field of `kind` (an entry, a paragraph, a read-only field)
  // has the keyboard focus (given by the window manager, or by XSetInputFocus on a bare server).
  std::unique_ptr<platform::desktop::testing::GtkTarget> Target(const std::string& kind = "entry") {
    auto target = session_->Desktop().Window({kind + ":field"});
    if (!target || !target->Focus("field")) return nullptr;
    const std::string xid = std::to_string(target->Window());
    session_->Desktop().Run({"xdotool", GetParam() ? "windowactivate" : "windowfocus", "--sync", xid});
    if (!Eventually([&] { return Entry(target->Pid()).value("focused", false); })) return nullptr;
    return target;
  }
  // Holds `key` through XTest while `during` runs, at least 300 ms in all.
  template <typename F>
  void Hold(const std::string& key, F&& during) {
    // Timed from the press itself: xdotool can take longer than the hold to start.
    ASSERT_EQ(session_->Desktop().Run({"xdotool", "keydown", key}), 0);
    const auto pressed = std::chrono::steady_clock::now();
    during();
    while (std::chrono::steady_clock::now() - pressed < std::chrono::milliseconds(300))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(session_->Desktop().Run({"xdotool", "keyup", key}), 0);
  }
  // Waits until a round's "hello world" is in the entry: after the text before it at the caret,
  // or over it when the focus selected it all. What the entry shows otherwise.
  std::string Landed(pid_t pid, const std::string& expected) {
    if (Eventually([&] {
          const std::string text = Entry(pid).value("text", "");
          return text == expected || text == "hello world";
        }))
      return "";
    return Entry(pid).dump() + "\n" + session_->LogText();
  }
  bool HoldRegistered() {
    for (const auto& e : session_->Events())
      if (e.value("event", "") == "hold_register" && !e.contains("code")) return true;
    return false;
  }
  // Says what was dictated where, for `bash scripts/run --demo`.
  void Report(const std::string& text, const std::string& how) {
    std::printf("Tovami dictated \"%s\" (%s) into the entry of the GTK window \"tovami target\" on the private display %s\n",
                text.c_str(), how.c_str(), session_->Desktop().Display().c_str());
  }
};

TEST_P(EndToEndDictation, TheHarnessDictatesIntoTheFocusedEntry) {
  auto target = Target();
  ASSERT_TRUE(target);
  const std::string control = session_->Folder() + "/control/e2e.sock";
  // The real provisioning: download from the loopback host, digest check, publication.
  Controlled program;
  ASSERT_EQ(session_->StartReady(control, program), "");
  const pid_t pid = program.pid;
  Harness& harness = *program.harness;
  EXPECT_TRUE(Eventually([&] { return session_->Logged("model_status", {{"outcome", "ready"}}); }))
      << session_->LogText();

  ASSERT_EQ(harness.Dictate(session_->HelloWave()), "");
  ASSERT_TRUE(Eventually([&] { return harness.Observed()["commitCount"] == 1; }, kRecognition))
      << harness.Observed().dump() << session_->LogText();
  support::Sha256 digest;
  digest.Update("hello world");
  EXPECT_EQ(harness.Observed()["commit"]["textSHA256"], digest.HexDigest());
  ASSERT_TRUE(Eventually([&] { return Entry(target->Pid()).value("text", "") == "hello world"; }))
      << Entry(target->Pid()).dump() << harness.Observed().dump() << session_->LogText();
  EXPECT_EQ(Entry(target->Pid()).value("focused", false), true);
  Report("hello world", "scripted audio through the control socket");
  // Once the pill has gone, the overlay's window stays mapped but draws nothing: assistive
  // technologies no longer read it as showing.
  EXPECT_TRUE(Eventually([&] {
    const std::string frames = session_->Frames();
    return frames.find("frame\tTovami\t") != std::string::npos && frames.find("frame\tTovami\t1\t") == std::string::npos;
  })) << session_->Frames();

  EXPECT_EQ(session_->Quit(pid, [&] {
    harness.Call("quit");
    return std::string();
  }), "");
}


TEST_P(EndToEndDictation, HoldingTheKeyDictatesFromTheMicrophone) {
  auto target = Target();
  ASSERT_TRUE(target);
  auto& vd = session_->Desktop();
  // The clipboard is owned by xclip, which stays in the background serving it.
  ASSERT_EQ(vd.Run({"sh", "-c", "printf before | xclip -selection clipboard"}), 0);
  const std::string focus_log = session_->Folder() + "/focus.log", cues = session_->Folder() + "/speaker.raw";
  vd.Spawn({TOVAMI_PYTHON, TOVAMI_SOURCE_DIR "/tests/e2e/atspi_entry.py", "watch", focus_log});
  ASSERT_TRUE(Eventually([&] { return ReadFile(focus_log).rfind("ready", 0) == 0; }));
  // A short latency, so that the stop cue is in the file well before the recorder is ended.
  const pid_t recorder = vd.Spawn({"sh", "-c",
                                   "exec parec --raw -d speaker.monitor --rate=44100 --channels=1 --format=float32le "
                                   "--latency-msec=100 > '" +
                                       cues + "'"});
  // Recording before the program starts, or the start cue could play to nobody.
  ASSERT_TRUE(Eventually([&] { return session_->Pulse()->Run("pactl list short source-outputs | grep -q .") == 0; }))
      << Session::Output("pactl list short source-outputs");

  // Started as at login, so that no settings window takes the focus.
  const pid_t pid = session_->Start({"--launched-at-login"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return !session_->Watcher().Items().empty(); }));
  const std::string item = session_->Watcher().Items().front();
  // The real provisioning: download from the loopback host, digest check, publication.
  ASSERT_TRUE(Eventually([&] { return session_->Logged("model_status", {{"outcome", "ready"}}); }, kProvision))
      << session_->LogText();
  ASSERT_TRUE(Eventually([&] { return HoldRegistered(); }));
  const auto idle_icon = session_->Watcher().IconPixmap(item);
  ASSERT_TRUE(idle_icon);

  Hold("Alt_R", [&] {
    // The overlay's voice mark says it listens.
    ASSERT_TRUE(Eventually([&] { return session_->Has(pid, "Listening…"); })) << session_->LogText();
    // The log is written on its own path: it may trail what the overlay shows.
    EXPECT_TRUE(Eventually([&] { return session_->Logged("session_state", {{"state", "capturing"}}); }));
    // The icon is redrawn while capturing.
    EXPECT_TRUE(Eventually([&] {
      auto icon = session_->Watcher().IconPixmap(item);
      return icon && !icon->empty() && icon->front().Argb != idle_icon->front().Argb;
    }));
    ASSERT_EQ(session_->Pulse()->Run("paplay -d mic '" + session_->HelloWave() + "'"), 0);
  });

  ASSERT_TRUE(Eventually([&] { return Entry(target->Pid()).value("text", "") == "hello world"; }, kRecognition))
      << Entry(target->Pid()).dump() << session_->LogText();
  EXPECT_EQ(Entry(target->Pid()).value("focused", false), true);
  // The entry never lost the focus.
  const std::string focus = ReadFile(focus_log);
  EXPECT_EQ(focus.find("\t" + std::to_string(target->Pid()) + "\t0\n"), std::string::npos) << focus;
  EXPECT_TRUE(Eventually([&] { return Session::Output("xclip -o -selection clipboard") == "before"; }));
  // The log is written on its own path.
  EXPECT_TRUE(Eventually([&] { return session_->Logged("hold_start") && session_->Logged("hold_stop"); }))
      << session_->LogText();
  // The result is logged after the text reached the entry, so it can come a moment later.
  EXPECT_TRUE(Eventually([&] {
    return session_->Logged("commit_result", {{"outcome", "applied"}}) ||
           session_->Logged("commit_result", {{"outcome", "unknown"}});
  })) << session_->LogText();
  EXPECT_TRUE(Eventually([&] {
    auto usage = json::parse(ReadFile(session_->DataDir() + "/usage.json"), nullptr, false);
    return !usage.is_discarded() && usage["days"].size() == 1 && usage["days"][0]["sessions"] == 1;
  }));
  Report("hello world", "spoken into the microphone while the right Alt key was held");

  EXPECT_EQ(session_->Quit(pid), "");
  // The start cue rises 660 to 880 Hz, the stop cue falls 880 to 587 Hz.
  kill(recorder, SIGTERM);
  // Everything it heard is in the file once it has ended.
  EXPECT_TRUE(Eventually([&] { return Session::Gone(recorder); }));
  const auto tones = CueTones(cues);
  std::string seen;
  for (int t : tones) seen += std::to_string(t) + " ";
  EXPECT_TRUE(InOrder(tones, {660, 880, 0, 880, 587})) << seen;
}

// The user's clipboard stays with the program that had it: no clipboard manager runs, yet a
// quit and a kill -9 of this program after a dictation both leave it whole, an image over the
// 50 MiB a paste could save included.
TEST_P(EndToEndDictation, TheUsersClipboardOutlivesTheProgram) {
  auto target = Target();
  ASSERT_TRUE(target);
  auto& vd = session_->Desktop();
  const std::string image = session_->Folder() + "/large.png";
  ASSERT_EQ(vd.Run({"sh", "-c", "head -c 52800000 /dev/urandom > '" + image + "'"}), 0);
  const std::string digest = Session::Output("sha256sum < '" + image + "'");
  // xclip stays in the background serving it until another program takes the clipboard.
  ASSERT_EQ(vd.Run({"sh", "-c", "xclip -selection clipboard -t image/png -i '" + image + "'"}), 0);
  const std::string read = "xclip -o -selection clipboard -t image/png | sha256sum";
  ASSERT_TRUE(Eventually([&] { return Session::Output(read) == digest; }));

  std::string expected;
  int round = 0;
  for (const bool kill_it : {false, true}) {
    SCOPED_TRACE(kill_it ? "killed" : "quit");
    ++round;
    const std::string control = session_->Folder() + "/control/e2e-" + std::to_string(kill_it) + ".sock";
    Controlled program;
    ASSERT_EQ(session_->DictationRound(control, kRecognition, program), "");
    const pid_t pid = program.pid;
    Harness& harness = *program.harness;
    expected += "hello world";
    ASSERT_EQ(Landed(target->Pid(), expected), "");
    // This round's own record: the last round's is in the same log.
    ASSERT_TRUE(Eventually([&] { return session_->Count("commit_result", {{"outcome", "applied"}}) == round; }))
        << session_->LogText();
    EXPECT_EQ(Session::Output(read), digest);
    if (kill_it) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      EXPECT_EQ(session_->Wait(pid), -1);
    } else {
      EXPECT_EQ(session_->Quit(pid, [&] {
        harness.Call("quit");
        return std::string();
      }), "");
    }
    EXPECT_EQ(Session::Output(read), digest);
  }
}

// A field the commit pastes into (an editable paragraph, as word processors show them): the
// user's clipboard put back after the paste is served by a keeper of its own, not by the
// program, so a quit and a kill -9 afterwards both leave it whole with no clipboard manager
// running; the keeper leaves once another program takes the clipboard.
TEST_P(EndToEndDictation, ThePastedFieldsClipboardOutlivesTheProgram) {
  // Keepers left by the program come to this test, which ends every one.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto& vd = session_->Desktop();
  auto target = Target("paragraph");
  ASSERT_TRUE(target);
  const std::string image = session_->Folder() + "/image.png";
  ASSERT_EQ(vd.Run({"sh", "-c", "head -c 3000000 /dev/urandom > '" + image + "'"}), 0);
  const std::string digest = Session::Output("sha256sum < '" + image + "'");
  // xclip serves it until another program takes the clipboard.
  ASSERT_EQ(vd.Run({"sh", "-c", "xclip -selection clipboard -t image/png -i '" + image + "'"}), 0);
  const std::string read = "xclip -o -selection clipboard -t image/png | sha256sum";
  ASSERT_TRUE(Eventually([&] { return Session::Output(read) == digest; }));
  auto keepers = [] {
    std::vector<pid_t> out;
    for (pid_t child : Session::Children(getpid()))
      if (Session::ClipboardKeeper(child)) out.push_back(child);
    return out;
  };
  // The keeper of the last round, reaped by this test once it left.
  pid_t previous = -1;
  auto reaped = [&](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; };

  std::string expected;
  int round = 0;
  for (const bool kill_it : {false, true}) {
    SCOPED_TRACE(kill_it ? "killed" : "quit");
    ++round;
    const std::string control = session_->Folder() + "/control/e2e-" + std::to_string(kill_it) + ".sock";
    Controlled program;
    ASSERT_EQ(session_->DictationRound(control, kRecognition, program), "");
    const pid_t pid = program.pid;
    Harness& harness = *program.harness;
    expected += "hello world";
    ASSERT_EQ(Landed(target->Pid(), expected), "");
    // Pasted, so never known to be applied; the user's image is back. Only this round's own
    // record says this program is done with the clipboard.
    ASSERT_TRUE(Eventually([&] { return session_->Count("commit_result", {{"outcome", "unknown"}}) == round; }))
        << session_->LogText();
    EXPECT_TRUE(Eventually([&] { return Session::Output(read) == digest; }));
    // Served by the program's keeper, not by the program; the last round's keeper left when the
    // paste took the clipboard.
    std::vector<pid_t> own;
    ASSERT_TRUE(Eventually([&] {
      own.clear();
      for (pid_t child : Session::Children(pid))
        if (Session::ClipboardKeeper(child)) own.push_back(child);
      return own.size() == 1;
    })) << own.size() << session_->LogText();
    if (previous > 0) {
      EXPECT_TRUE(Eventually([&] { return reaped(previous); })) << previous;
    }
    previous = own[0];
    if (kill_it) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      EXPECT_EQ(session_->Wait(pid), -1);
    } else {
      EXPECT_EQ(session_->Quit(pid, [&] {
        harness.Call("quit");
        return std::string();
      }), "");
    }
    // The keeper outlived the program, and its content is whole.
    EXPECT_TRUE(Eventually([&] { return keepers() == std::vector<pid_t>{previous}; }));
    EXPECT_EQ(Session::Output(read), digest);
    EXPECT_NE(Session::Output("xclip -o -selection clipboard -t TARGETS").find("image/png"), std::string::npos);
  }
  // Another program's copy ends the keeper.
  ASSERT_EQ(vd.Run({"sh", "-c", "printf later | xclip -selection clipboard"}), 0);
  EXPECT_TRUE(Eventually([&] { return reaped(previous); }));
  EXPECT_EQ(Session::Output("xclip -o -selection clipboard"), "later");
  for (pid_t left : keepers()) {
    ADD_FAILURE() << "keeper " << left << " still runs";
    kill(left, SIGKILL);
    waitpid(left, nullptr, 0);
  }
}

// A dictation into a field that cannot take it is copied: the words are left on the clipboard
// for the user to paste, and a kill -9 of the program right afterwards leaves them there.
TEST_P(EndToEndDictation, ACopiedDictationOutlivesTheProgram) {
  // The keeper the program leaves comes to this test, which ends it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto& vd = session_->Desktop();
  auto target = Target("readonly");
  ASSERT_TRUE(target);
  const std::string read = "xclip -o -selection clipboard";
  ASSERT_EQ(vd.Run({"sh", "-c", "printf mine | xclip -selection clipboard"}), 0);
  ASSERT_TRUE(Eventually([&] { return Session::Output(read) == "mine"; }));

  const std::string control = session_->Folder() + "/control/e2e.sock";
  Controlled program;
  ASSERT_EQ(session_->StartReady(control, program), "");
  const pid_t pid = program.pid;
  Harness& harness = *program.harness;
  ASSERT_EQ(harness.Dictate(session_->HelloWave()), "");
  ASSERT_TRUE(Eventually([&] { return session_->Count("commit_result", {{"outcome", "copied"}}) == 1; }, kRecognition))
      << harness.Observed().dump() << session_->LogText();
  EXPECT_TRUE(Eventually([&] { return Session::Output(read) == "hello world"; })) << Session::Output(read);
  EXPECT_EQ(Entry(target->Pid()).value("text", ""), "read only text");
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(session_->Wait(pid), -1);
  EXPECT_EQ(Session::Output(read), "hello world");

  // Another program's copy ends the keeper.
  std::vector<pid_t> kept;
  for (pid_t child : Session::Children(getpid()))
    if (Session::ClipboardKeeper(child)) kept.push_back(child);
  EXPECT_EQ(kept.size(), 1u);
  ASSERT_EQ(vd.Run({"sh", "-c", "printf later | xclip -selection clipboard"}), 0);
  for (pid_t keeper : kept) {
    EXPECT_TRUE(Eventually([&] { return waitpid(keeper, nullptr, WNOHANG) == keeper; })) << keeper;
  }
}

// Without any sound server the same gesture fails and nothing lands in the entry: the
// dictation really listens to the microphone.
class EndToEndWithoutMicrophone : public EndToEndDictation {
 protected:
  void SetUp() override { Open(false); }
};

TEST_P(EndToEndWithoutMicrophone, TheHoldFailsAndTypesNothing) {
  auto target = Target();
  ASSERT_TRUE(target);
  const pid_t pid = session_->Start({"--launched-at-login"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return session_->Logged("model_status", {{"outcome", "ready"}}); }, kProvision))
      << session_->LogText();
  ASSERT_TRUE(Eventually([&] { return HoldRegistered(); }));
  Hold("Alt_R", [] {});
  // No capture source is a missing device, not a permission: there is nothing to allow, and
  // the pill says so in the words for an unavailable microphone.
  EXPECT_TRUE(Eventually([&] { return session_->Logged("session_error", {{"code", "DEVICE_UNAVAILABLE"}}); }))
      << session_->LogText();
  EXPECT_TRUE(Eventually([&] { return session_->Logged("audio_start", {{"code", "DEVICE_UNAVAILABLE"}}); }))
      << session_->LogText();
  EXPECT_TRUE(Eventually([&] { return session_->Has(pid, "Microphone unavailable"); })) << session_->LogText();
  EXPECT_FALSE(session_->Has(pid, "Microphone access needed"));
  EXPECT_FALSE(session_->Logged("session_error", {{"code", "PERMISSION_DENIED"}})) << session_->LogText();
  EXPECT_EQ(Entry(target->Pid()).value("text", "?"), "");
  EXPECT_EQ(session_->Quit(pid), "");
  EXPECT_FALSE(session_->Logged("permissions_changed", {{"capability", "microphone"}, {"outcome", "denied"}}))
      << session_->LogText();
}

// Every capture source goes away while the key is held: the dictation fails in the words for a
// stopped input, never as a cancel, and the consent stays granted: the permission poll finds
// no refusal in an empty source list. The cues stay on: the start cue's output opens on the
// sink the test unloads, as a cue does when a headset is pulled.
TEST_P(EndToEndDictation, EverySourceGoingAwayMidDictationStopsTheMicrophone) {
  auto target = Target();
  ASSERT_TRUE(target);
  const pid_t pid = session_->Start({"--launched-at-login"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return session_->Logged("model_status", {{"outcome", "ready"}}); }, kProvision))
      << session_->LogText();
  ASSERT_TRUE(Eventually([&] { return HoldRegistered(); }));
  Hold("Alt_R", [&] {
    ASSERT_TRUE(Eventually([&] { return session_->Logged("session_state", {{"state", "capturing"}}); }))
        << session_->LogText();
    ASSERT_EQ(session_->Pulse()->Run("pactl unload-module module-null-sink"), 0);
    EXPECT_TRUE(Eventually([&] { return session_->Logged("session_error", {{"code", "AUDIO_DISCONTINUITY"}}); }))
        << session_->LogText();
    EXPECT_TRUE(Eventually([&] { return session_->Has(pid, "Microphone stopped"); })) << session_->LogText();
  });
  EXPECT_FALSE(session_->Has(pid, "Cancelled"));
  EXPECT_FALSE(session_->Logged("session_state", {{"state", "cancelled"}})) << session_->LogText();
  EXPECT_EQ(Entry(target->Pid()).value("text", "?"), "");
  EXPECT_EQ(session_->Quit(pid), "");
  EXPECT_FALSE(session_->Logged("permissions_changed", {{"capability", "microphone"}, {"outcome", "denied"}}))
      << session_->LogText();
}

INSTANTIATE_TEST_SUITE_P(Desktop, EndToEndWithoutMicrophone, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

INSTANTIATE_TEST_SUITE_P(Desktop, EndToEndDictation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e

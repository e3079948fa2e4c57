// `speech asr -` and `speech asr --live`: the real program on raw PCM from stdin, and on the
// microphone of a private PulseAudio server fed with espeak-ng speech.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <stdlib.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/proc/proc_entry.h"
#include "platform/testing/pulse_server.h"
#include "speech/cli/cli_test_support.h"
#include "speech/cli/streaming.h"
#include "speech/server/realtime.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/worker/json.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace speech::cli {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using tovami::platform::testing::PulseServer;

// Runs the built speech program on synthesized speech and checks its output lines, messages and
// exit status. The expected transcript is "hello world" whatever words are spoken, so the tests
// judge how speech is cut, reported and ended, not how well it is recognized. Runs that need just
// input and a result go through speech(), while those that must be watched, interrupted or wired
// to a pipe or terminal use Running, which forks the program and polls what it writes. Two tests
// need no process and call the PCM decoder and the event writer directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// 16-bit little-endian mono PCM at 16 kHz of spoken words between a second of silence on each side.
std::string spoken_pcm(const fs::path& dir, const std::string& words) {
  const std::string wave = spoken_wave(dir, "pcm", words);
  const fs::path raw = dir / "pcm.raw";
  // No rate is passed to sox, so the raw data keeps that of the wave file. It has to be 16 kHz,
  // since the tests that feed it rely on the program's default rate. A failure is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  const std::string convert = "sox '" + wave + "' -t raw -e signed -b 16 -L '" + raw.string() + "'";
  EXPECT_EQ(std::system(convert.c_str()), 0);
  return ReadFile(raw);
}

// Gives each test its own folder with a freshly written recognition model, while speech detection
// uses the model file named by SPEECH_SILERO_GGUF.
class Streaming : public ::testing::Test {
 protected:
  void SetUp() override { model = fixtures::write_qwen3_asr_model(dir.path(), fixtures::qwen3_asr_hello_world()); }
  // The test's own arguments go last, after the model, the detection model and the thread count,
  // so "-" or "--live" follows the options shared by these runs.
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"asr", model, "--vad", SPEECH_SILERO_GGUF, "--threads", "2"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  fixtures::TempDir dir;
  std::string model;
};

TEST(Pcm, LittleEndianPairsWithTheOddByteCarried) {
  // The length is given because the zero bytes would otherwise end the string early. The pairs are
  // 0x8000 = -32768, 0x7fff = 32767 and 0, and the seventh byte has no partner yet.
  std::string carry = std::string("\x00\x80\xff\x7f\x00\x00\x01", 7);
  std::vector<float> samples;
  decode_pcm16(carry, samples);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0], -1.0f);
  EXPECT_EQ(samples[1], 32767.0f / 32768.0f);
  EXPECT_EQ(samples[2], 0.0f);
  EXPECT_EQ(carry, std::string("\x01", 1));
  // The carried 0x01 becomes the low byte of 0x0001, so the sample is 1/32768. A size of 1
  // afterwards, not 4, shows that decode_pcm16 replaces the contents of its output instead of
  // appending.
  carry += '\x00';
  decode_pcm16(carry, samples);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], 1.0f / 32768.0f);
  EXPECT_TRUE(carry.empty());
}

TEST_F(Streaming, StdinSpeechGivesRealtimeEventsAndTextLines) {
  const std::string pcm = spoken_pcm(dir.path(), "Hello there, this is a test.");
  const Outcome json = speech(args({"-", "--format", "json"}), {}, pcm);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.err.find("reading 16-bit PCM at 16000 Hz from stdin\n"), std::string::npos) << json.err;
  std::vector<std::string> types;
  std::set<std::string> items;
  std::string previous = "null";
  std::string hex;
  for (const std::string& line : lines_of(json.out)) {
    const worker::JsonValue v = worker::parse_json(line);
    ASSERT_EQ(v.members.at(0).first, "event_id");
    ASSERT_EQ(v.members.at(1).first, "type");
    const std::string id = v.find("event_id")->text;
    ASSERT_EQ(id.rfind("event_", 0), 0u);
    // The 16 characters after "event_" are taken from the first line and must recur in the event
    // and item ids of the whole run; what follows them tells the ids apart.
    if (hex.empty()) hex = id.substr(6, 16);
    EXPECT_EQ(id.substr(6, 16), hex);
    const std::string type = v.find("type")->text;
    types.push_back(type);
    const std::string item = v.find("item_id")->text;
    EXPECT_EQ(item.substr(0, 5 + 16), "item_" + hex);
    if (type == "input_audio_buffer.committed") {
      // Commits form a chain: the first has a JSON null here, and each later one names the item
      // committed before it. The string "null" stands for that first case so that both compare
      // alike.
      const worker::JsonValue* prev = v.find("previous_item_id");
      EXPECT_EQ(prev->kind == worker::JsonValue::null ? "null" : prev->text, previous);
      previous = item;
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
      items.insert(item);
      EXPECT_EQ(v.find("transcript")->text, "hello world");
      EXPECT_EQ(v.find("usage")->find("type")->text, "duration");
      EXPECT_GT(std::stod(v.find("usage")->find("seconds")->text), 0.5);
      EXPECT_EQ(v.members.back().first, "stop");
      EXPECT_EQ(v.find("stop")->text, "complete");
    }
  }
  // An ASSERT, because front() and back() below may not be called on an empty vector.
  ASSERT_GE(types.size(), 4u) << json.out;
  EXPECT_EQ(types.front(), "input_audio_buffer.speech_started");
  EXPECT_EQ(types.back(), "conversation.item.input_audio_transcription.completed");
  EXPECT_FALSE(items.empty());
  // The count in the closing message must equal the number of distinct completed items, with the
  // singular for exactly one. The text run below reuses this string, as the same PCM must be cut
  // into as many utterances.
  const std::string summary = std::to_string(items.size()) + (items.size() == 1 ? " utterance in " : " utterances in ");
  EXPECT_NE(json.err.find(summary), std::string::npos) << json.err;

  // Text off a terminal: one line per utterance, nothing redrawn.
  const Outcome text = speech(args({"-", "-v"}), {}, pcm);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(lines_of(text.out), std::vector<std::string>(items.size(), "hello world"));
  EXPECT_EQ(text.out.find('\r'), std::string::npos);
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_NE(text.err.find(" s: recognized in "), std::string::npos) << text.err;
  EXPECT_NE(text.err.find(summary), std::string::npos) << text.err;
}

TEST_F(Streaming, StdinEdgesOddByteEmptyInputAndALowRate) {
  const std::string pcm = spoken_pcm(dir.path(), "Hello there.");
  // Whole samples plus one byte make an odd length. The run must then fail rather than drop the
  // byte.
  const Outcome odd = speech(args({"-"}), {}, pcm + std::string("\x01", 1));
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.err.find("speech: invalid_argument (audio): stdin ended within a sample: 16-bit PCM has two bytes for "
                         "each, and an odd number arrived\n"),
            std::string::npos)
      << odd.err;
  // This is a piece of the closing summary, so its absence shows that a failed run does not print
  // one.
  EXPECT_EQ(odd.err.find(" of audio, read "), std::string::npos) << odd.err;

  // No input at all is a success: nothing on stdout, not even an empty event, yet the summary
  // still appears with zero counts. The match stops before the detection time, which varies.
  const Outcome empty = speech(args({"-", "--format", "json"}), {}, "");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_NE(empty.err.find("0 utterances in 0.00 s of audio, read 0 times while they went on; the detection took "),
            std::string::npos)
      << empty.err;

  const Outcome low = speech(args({"-", "--rate", "4000"}), {}, pcm);
  EXPECT_EQ(low.status, 1);
  EXPECT_NE(low.err.find("speech: invalid_argument (audio): audio at 4000 Hz is below the 8000 Hz that detecting speech "
                         "as it arrives takes; resample it to 8000 Hz or more\n"),
            std::string::npos)
      << low.err;
  // The rate is refused before the program announces that it reads, so no input is consumed on the
  // way to this error.
  EXPECT_EQ(low.err.find("reading 16-bit PCM"), std::string::npos);
}

TEST_F(Streaming, ADetectionThatNeverCutsFailsOnceTheHeldAudioIsFull) {
  // Speech on and on, with a longest region and a silence to close one far beyond what the run holds.
  const std::string once = spoken_pcm(dir.path(), "Hello there, this is a test of a detection that never cuts.");
  // Grows by whole copies to at least 2 * 830 * 16000 = 26,560,000 bytes. At two bytes a sample
  // that is 830 s, 11 s more than the 819 s limit, so the limit is reached before the input ends.
  std::string pcm;
  while (pcm.size() < 2 * 830 * 16000) pcm += once;
  // The silence needed to close a region is 100000 ms = 100 s, while two copies meet with only
  // about 2 s of silence between them. Neither the pauses nor the 100000 s region length can
  // therefore cut the speech.
  const Outcome r = speech(args({"-", "--max-speech-duration-s", "100000", "--min-silence-duration-ms", "100000"}), {}, pcm);
  EXPECT_EQ(r.status, 1);
  // The held audio stops exactly at the cap.
  const size_t at = r.err.find("speech: out_of_memory: the detection's options keep 819 s of audio");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" s of audio before an utterance is committed, more than the 819 s speech asr holds; lower "
                       "--speech-pad-ms or --max-speech-duration-s\n",
                       at),
            std::string::npos)
      << r.err;
}

// speech running on its own, its stdout on the descriptor given (a file when -1), stderr in a file.
class Running {
 public:
  // The child puts its files or the given descriptors on 0, 1 and 2, where dup2 leaves them open
  // across exec. Given descriptors stay the caller's to close in the parent. With an out_fd, out()
  // has no file to read.
  Running(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd = -1, int in_fd = -1) {
    const std::string out = (dir_.path() / "out").string(), err = (dir_.path() / "err").string();
    pid_ = fork();
    if (pid_ == 0) {
      const int fo = out_fd >= 0 ? out_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int fi = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
      dup2(fi, 0);
      dup2(fo, 1);
      dup2(fe, 2);
      setenv("SPEECH_NO_UPDATE_CHECK", "1", 1);
      // putenv keeps the pointer instead of copying, which works because env lives until execv
      // replaces the process. Coming after setenv, an entry of the caller can override the one set
      // there.
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv = {const_cast<char*>(SPEECH_PROGRAM)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SPEECH_PROGRAM, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which exit would run and flush a second time.
      _exit(127);
    }
  }
  // Ends the program even when a failed ASSERT leaves a test early, and reaps it so no zombie
  // remains. The pid_ > 0 check matters: kill with -1 would signal every process it may reach.
  // dir_ is destroyed after this body, so the child is gone by then.
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return ReadFile(dir_.path() / "out"); }
  std::string err() const { return ReadFile(dir_.path() / "err"); }
  // Waits until the text shows up in stderr (or stdout), or the process ends.
  bool wait_for(const std::string& text, bool in_out = false) {
    // 1200 rounds with 50 ms of sleep give up after a little more than 60 s.
    for (int i = 0; i < 1200; ++i) {
      if ((in_out ? out() : err()).find(text) != std::string::npos) return true;
      // Reads once more after the end is seen, since the text may have been written between the
      // read above and the exit.
      if (ended()) return (in_out ? out() : err()).find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Polls without blocking. Once the child is reaped, its status is kept and pid_ goes back to -1,
  // so no later call can wait for or signal a process that has been given the same number.
  bool ended() {
    if (status_ >= 0) return true;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit code is stored as it is and a death by signal as 128 plus its number, so SIGINT
      // (2) gives 130. Both are at least 0, which leaves -1 free to mean "not ended yet".
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return status_ >= 0;
  }
  // Blocks with no time limit until the program ends. It may be called again, or after ended() has
  // reaped the child, and then returns the stored status.
  int finish() {
    if (status_ < 0 && pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return status_;
  }
  void interrupt() {
    if (pid_ > 0) kill(pid_, SIGINT);
  }
  // Whether a thread of the process waits to write into a full pipe.
  bool blocked_on_pipe() const {
    if (pid_ <= 0) return false;
    // A process that has just ended has no task folder left: it waits on nothing.
    std::error_code ec;
    // Looks at every thread, as the one that writes need not be the main one. wchan names the
    // kernel function a thread sleeps in. The error_code keeps a process that vanishes midway from
    // throwing.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
      const auto wchan = tovami::platform::ReadProcFile((it->path() / "wchan").string());
      if (wchan && wchan->find("pipe_write") != std::string::npos) return true;
    }
    return false;
  }
  // Whether the process still has a handler of its own for SIGINT.
  bool catches_interrupt() const {
    std::istringstream status(tovami::platform::ReadProcEntry(pid_, "status").value_or(""));
    for (std::string line; std::getline(status, line);) {
      // SigCgt is a hexadecimal mask in which signal n has bit n - 1, so SIGINT (2) is bit 1,
      // value 0x2. A status that cannot be read also gives false, so a caller must check
      // separately that the process is alive.
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    }
    return false;
  }

 private:
  fixtures::TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

TEST_F(Streaming, LiveListensToTheDefaultMicrophoneUntilCtrlC) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.Ready()) << pulse.Log();
  const std::string talk = spoken_wave(dir.path(), "talk", "Hello there, this is a test of the microphone.");
  Running run(args({"--live", "--format", "json"}), {pulse.ServerVariable()});
  // Speech played before the program listens would be lost, so this message has to come first.
  ASSERT_TRUE(run.wait_for("Hz; Ctrl-C ends\n")) << run.err();
  EXPECT_NE(run.err().find("listening to "), std::string::npos) << run.err();
  // The idle sink's monitor gives zeros: the warning comes once.
  ASSERT_TRUE(run.wait_for("the microphone has given nothing but zeros for 3 s")) << run.err();
  ASSERT_EQ(pulse.Play(talk), 0);
  ASSERT_TRUE(run.wait_for("\"type\":\"conversation.item.input_audio_transcription.completed\"", true)) << run.err();
  // Another stretch of zeros after speech: no second warning.
  std::this_thread::sleep_for(3500ms);
  // The pause before this is 3.5 s, longer than the 3 s of zeros that bring the warning, so a
  // second one would have had time to appear.
  run.interrupt();
  EXPECT_EQ(run.finish(), 0) << run.err();
  const std::string err = run.err();
  const size_t first = err.find("the microphone has given nothing but zeros");
  // Searches on from one past the first match, so any hit is a second warning.
  EXPECT_EQ(err.find("the microphone has given nothing but zeros", first + 1), std::string::npos) << err;
  EXPECT_NE(err.find(" of audio, read "), std::string::npos) << err;
  for (const std::string& line : lines_of(run.out())) {
    const worker::JsonValue v = worker::parse_json(line);
    if (v.find("type")->text == "conversation.item.input_audio_transcription.completed") {
      EXPECT_EQ(v.find("transcript")->text, "hello world");
    }
  }
}

TEST_F(Streaming, LiveCtrlCWhileSpeakingDrainsAndASecondEndsTheProcess) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.Ready()) << pulse.Log();
  const std::string talk = spoken_wave(dir.path(), "talk", "Hello there, this is a rather longer test of speaking.");
  {
    // Ctrl-C while someone speaks: the open utterance is cut, recognized and written.
    Running run(args({"--live", "--format", "json"}), {pulse.ServerVariable()});
    ASSERT_TRUE(run.wait_for("Hz; Ctrl-C ends\n")) << run.err();
    // Plays on a second thread so that this one can interrupt while the speech is still going on.
    std::thread play([&] { pulse.Play(talk); });
    // The result is kept and asserted only after the join: an ASSERT here would return with the
    // thread still joinable, and its destructor would end the whole test program.
    const bool started = run.wait_for("input_audio_buffer.speech_started", true);
    run.interrupt();
    play.join();
    ASSERT_TRUE(started) << run.err();
    EXPECT_EQ(run.finish(), 0) << run.err();
    int completed = 0;
    for (const std::string& line : lines_of(run.out())) {
      const worker::JsonValue v = worker::parse_json(line);
      if (v.find("type")->text != "conversation.item.input_audio_transcription.completed") continue;
      EXPECT_EQ(v.find("transcript")->text, "hello world");
      ++completed;
    }
    EXPECT_GE(completed, 1) << run.out();
    EXPECT_NE(run.err().find(std::to_string(completed) + (completed == 1 ? " utterance in " : " utterances in ")),
              std::string::npos)
        << run.err();
  }
  // With the output blocked mid-run, the first Ctrl-C cannot finish the run; the second ends it.
  int pipe_fds[2];
  // Non-blocking at first, so that the loop filling the pipe stops with an error once it is full
  // instead of hanging. O_CLOEXEC keeps these two descriptors out of the program that is started.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (write(pipe_fds[1], filler.data(), filler.size()) > 0) {
  }
  int flags = fcntl(pipe_fds[1], F_GETFL);
  // Back to blocking, so that the program sleeps in its write rather than getting an error. The
  // flag belongs to the open pipe, not the descriptor, so the dup below shares it.
  fcntl(pipe_fds[1], F_SETFL, flags & ~O_NONBLOCK);
  const int child_out = dup(pipe_fds[1]);
  Running run(args({"--live", "--format", "json"}), {pulse.ServerVariable()}, child_out);
  close(child_out);
  ASSERT_TRUE(run.wait_for("Hz; Ctrl-C ends\n")) << run.err();
  // The first event line this speech causes finds the pipe full. Nothing reads the pipe, but its
  // read end stays open until the end of the test, since closing it would make the write fail
  // instead of wait.
  ASSERT_EQ(pulse.Play(talk), 0);
  tovami::testsupport::Eventually([&] { return run.blocked_on_pipe(); }, tovami::testsupport::kWaitBound, 50ms);
  ASSERT_TRUE(run.blocked_on_pipe());
  run.interrupt();
  // The second Ctrl-C must wait until the handler is gone. Sent sooner, it could still be caught,
  // or merge with the first one while that is pending.
  tovami::testsupport::Eventually([&] { return !run.catches_interrupt(); }, tovami::testsupport::kWaitBound, 50ms);
  EXPECT_FALSE(run.catches_interrupt());
  // Tells a live process without a handler from one that has ended, for which catches_interrupt()
  // is false as well.
  EXPECT_FALSE(run.ended());
  run.interrupt();
  EXPECT_EQ(run.finish(), 128 + SIGINT);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(Streaming, LiveWithoutASoundServerFailsToOpenTheMicrophone) {
  fixtures::TempDir empty;
  // The socket path lies in a new, empty folder, so nothing can be listening there and the outcome
  // does not depend on a sound server of the machine.
  const std::string none = "PULSE_SERVER=unix:" + (empty.path() / "none").string();
  Running run(args({"--live"}), {none});
  EXPECT_EQ(run.finish(), 1);
  EXPECT_NE(run.err().find("speech: io: cannot open the default microphone: "), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("; check that one is connected and turned on\n"), std::string::npos) << run.err();
  // The sound system's own complaints stay off stderr without -v.
  EXPECT_EQ(run.err().find("ALSA lib"), std::string::npos) << run.err();
}

TEST_F(Streaming, OnATerminalTheAgreedTextIsRedrawnAndTheFinalLineReplacesIt) {
  const std::string pcm = spoken_pcm(dir.path(), "Hello there, this is a test of a terminal.");
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test. The
  // other end can be opened only after grantpt and unlockpt.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const int child_in = dup(input[0]);
  std::string shown;
  {
    Running run(args({"-"}), {"TERM=xterm"}, terminal, child_in);
    // The read loop below ends only when the last descriptor of the terminal side is closed. A
    // copy left open here would keep it waiting after the program has exited.
    close(terminal);
    close(child_in);
    close(input[0]);
    // The PCM at about its own pace, so the utterance is read while it goes on.
    for (size_t at = 0; at < pcm.size(); at += 3200) {
      // 3200 bytes are 1600 samples, or 0.1 s of audio, followed by a sleep of 50 ms. The last
      // piece may be shorter.
      const size_t n = std::min<size_t>(3200, pcm.size() - at);
      ASSERT_EQ(write(input[1], pcm.data() + at, n), static_cast<ssize_t>(n));
      std::this_thread::sleep_for(50ms);
    }
    // Gives the program its end of input. That works because O_CLOEXEC closed the child's
    // inherited copy of this end at exec.
    close(input[1]);
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the program has closed the terminal
      shown.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(run.finish(), 0) << run.err();
  }
  close(master);
  // "\r" returns to the start of the line and "\x1b[K" erases to its end, so each new text takes
  // the place of the one shown before.
  EXPECT_NE(shown.find("\r\x1b[Khello world"), std::string::npos) << shown;
  // The output must end with the final redraw and its line break. The program's "\n" arrives as
  // "\r\n" because the terminal adds the carriage return.
  EXPECT_EQ(shown.substr(shown.size() - std::string("\r\x1b[Khello world\r\n").size()), "\r\x1b[Khello world\r\n")
      << shown;
}

TEST(RealtimeEvents, IdsItemsAndMembersInOrder) {
  std::vector<std::string> lines;
  server::realtime::EventWriter writer([&](const std::string& line) { lines.push_back(line); });
  const std::string hex = writer.session_id().substr(5);
  ASSERT_EQ(hex.size(), 16u);
  namespace ev = worker::utterances;
  ev::Event started;
  started.kind = ev::speech_started;
  started.utterance = 0;
  // 0.0625 s is 62.5 ms, a tie that goes to the even 62. Binary floating point holds the value
  // exactly, so the tie is a real one.
  started.time = 0.0625;
  writer.write(started);
  // Items and events draw on one counter: the new item takes 000000 and the event that carries it
  // 000001.
  EXPECT_EQ(lines[0], "{\"event_id\":\"event_" + hex + "000001\",\"type\":\"input_audio_buffer.speech_started\","
                      "\"audio_start_ms\":62,\"item_id\":\"item_" + hex + "000000\"}");
  ev::Event committed;
  committed.kind = ev::committed;
  committed.transcribed = true;
  writer.write(committed);
  EXPECT_NE(lines[1].find("\"previous_item_id\":null,\"item_id\":\"item_" + hex + "000000\"}"), std::string::npos);
  ev::Event done;
  done.kind = ev::completed;
  done.duration = 1.5;
  done.transcript.text = "hi";
  done.transcript.languages = {"en", "zh"};
  writer.write(done);
  EXPECT_NE(lines[2].find(",\"content_index\":0,\"transcript\":\"hi\",\"usage\":{\"type\":\"duration\",\"seconds\":1.5},"
                          "\"languages\":[{\"code\":\"en\"},{\"code\":\"zh\"}],\"stop\":\"complete\"}"),
            std::string::npos)
      << lines[2];
  // The next utterance gets a new item, and its commit names the one before.
  ev::Event next = committed;
  next.utterance = 1;
  writer.write(next);
  // The commit, the completion and the start before them used events 1 to 3, so the second
  // utterance's item gets 000004.
  EXPECT_NE(lines[3].find("\"previous_item_id\":\"item_" + hex + "000000\",\"item_id\":\"item_" + hex + "000004\""),
            std::string::npos)
      << lines[3];
  ev::Event failed;
  failed.kind = ev::failed;
  failed.utterance = 1;
  // The writer turns the failure's code and field into the terms of the realtime events:
  // invalid_argument becomes invalid_request_error with the code invalid_value, and "language"
  // becomes the full path of the session setting.
  failed.error = std::make_exception_ptr(Failure("invalid_argument", "language", "no such language"));
  writer.write(failed);
  EXPECT_NE(lines[4].find(",\"error\":{\"message\":\"no such language\",\"type\":\"invalid_request_error\",\"param\":"
                          "\"session.audio.input.transcription.language\",\"code\":\"invalid_value\"}}"),
            std::string::npos)
      << lines[4];
  // Times are whole milliseconds, ties to even.
  ev::Event stopped;
  stopped.kind = ev::speech_stopped;
  stopped.utterance = 2;
  // 187.5 ms, where the even neighbour is the upper one, 188. Together with the 62 above this
  // rules out both plain truncation and rounding halves up.
  stopped.time = 0.1875;
  writer.write(stopped);
  EXPECT_NE(lines[5].find("\"audio_end_ms\":188,"), std::string::npos) << lines[5];
}

}  // namespace
}  // namespace speech::cli

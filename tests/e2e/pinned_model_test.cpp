// The product with a model a user made: a tiny checkpoint in the publisher's layout is
// converted, quantized to the catalogue's type and pinned by its file:// address in a private pin
// file. The real program, with its own catalogue, downloads and verifies it from the onboarding
// and dictates with it; `speech pull` takes the same pin.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/support/model_pins.h"
#include "core/support/sha256.h"
#include "tests/e2e/session.h"
#include "testsupport/published.h"

namespace tovami::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kRecognition(200);
// The catalogue files the converted model stands in for.
constexpr const char* kDesktopID = "qwen3-asr-1.7b-gguf-q8/Qwen3-ASR-1.7B-Q8_0.gguf";
constexpr const char* kSpeechID = "qwen3-asr-1.7b:q8_0";

struct Ran {
  int status = -1;
  std::string out;  // stdout, then stderr
};

Ran Shell(const std::string& command, bool with_stderr = true) {
  Ran r;
  r.out = Capture(command + (with_stderr ? " 2>&1" : " 2>/dev/null"), &r.status);
  return r;
}

std::string Python(const std::string& script) {
  return Quote(TOVAMI_PYTHON) + " " + Quote(std::string(TOVAMI_SOURCE_DIR) + "/reference/" + script);
}

// The pin entry a command printed last.
std::optional<support::ModelPin> LastPin(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t cut = text.rfind('\n');
  const auto pins = support::ParseModelPins(cut == std::string::npos ? text : text.substr(cut + 1), "output");
  if (pins.Pins.size() != 1) return std::nullopt;
  return pins.Pins[0];
}

// The user's way to a model: checkpoint, converter, quantizer, pin command. The quantized file
// and what was printed on the way; empty on a failure, with why in `why`.
std::string MakeModel(const fs::path& folder, const std::string& pins, std::string& why) {
  const fs::path checkpoint = folder / "Qwen3-ASR-tiny", f32 = folder / "qwen3-asr-f32.gguf",
                 q8 = folder / "Qwen3-ASR-tiny-Q8_0.gguf";
  Ran r = Shell(Python("qwen3-asr/tiny_checkpoint.py") + " " + Quote(checkpoint.string()) + " --rigged");
  if (r.status != 0) return why = "the tiny checkpoint: " + r.out, "";
  // A made-up checkpoint is no clone or cache snapshot: it names its revision, as a user's download would.
  r = Shell(Python("qwen3-asr/convert.py") + " " + Quote(checkpoint.string()) + " " + Quote(f32.string()) +
            " --revision test");
  if (r.status != 0) return why = "convert.py: " + r.out, "";
  const auto converted = LastPin(r.out);
  if (!converted || support::FileURLPath(converted->URL) != f32.string()) return why = "convert.py's pin: " + r.out, "";
  r = Shell(Quote(TOVAMI_SPEECH) + " quantize " + Quote(f32.string()) + " " + Quote(q8.string()) + " --type q8_0");
  if (r.status != 0) return why = "speech quantize: " + r.out, "";
  const auto quantized = LastPin(r.out);
  auto digest = support::HashFile(q8.string());
  if (!quantized || !digest || quantized->SHA256 != *digest || quantized->Size != std::int64_t(fs::file_size(q8)) ||
      support::FileURLPath(quantized->URL) != q8.string()) {
    return why = "speech quantize's pin: " + r.out, "";
  }
  for (const char* id : {kDesktopID, kSpeechID}) {
    r = Shell(Python("pin.py") + " " + Quote(q8.string()) + " --id " + id + " --revision test --add --pins " + Quote(pins));
    if (r.status != 0) return why = "pin.py: " + r.out, "";
  }
  return q8.string();
}

class PinnedModel : public SessionTest {
 protected:
  json Entry(pid_t pid) {
    auto j = json::parse(Session::Output(Quote(TOVAMI_PYTHON) + " " + Quote(std::string(TOVAMI_SOURCE_DIR) +
                                                                          "/tests/e2e/atspi_entry.py") +
                                         " text " + std::to_string(pid)),
                         nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // Whether the program shows an element of that name, and whether it is enabled.
  json Element(pid_t pid, const std::string& name) {
    auto j = json::parse(Session::Output(Quote(TOVAMI_PYTHON) + " " + Quote(std::string(TOVAMI_SOURCE_DIR) +
                                                                          "/tests/e2e/atspi_entry.py") +
                                         " has " + std::to_string(pid) + " " + Quote(name)),
                         nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  std::unique_ptr<platform::desktop::testing::GtkTarget> Target() {
    auto target = session_->Desktop().Window({"entry:field"});
    if (!target || !target->Focus("field")) return nullptr;
    session_->Desktop().Run({"xdotool", "windowfocus", "--sync", std::to_string(target->Window())});
    if (!Eventually([&] { return Entry(target->Pid()).value("focused", false); })) return nullptr;
    return target;
  }
  // Whether the log has a record of `event` with every field of `match`, among the records
  // from the `from`-th on (the log keeps the records of earlier runs).
  bool LoggedSince(std::size_t from, const std::string& event, const json& match = json::object()) {
    const auto events = session_->Events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const json& e = events[i];
      if (e.value("event", "") != event) continue;
      bool all = true;
      for (auto it = match.begin(); it != match.end(); ++it) all = all && e.contains(it.key()) && e[it.key()] == it.value();
      if (all && !(event == "hold_register" && e.contains("code"))) return true;
    }
    return false;
  }
};

TEST_P(PinnedModel, OnboardingDownloadsTheConvertedModelAndAHeldKeyDictatesWithIt) {
  TOVAMI_NEEDS_PUBLISHED(testsupport::PublishedFilesMissing());
  const fs::path folder = session_->Folder();
  const std::string pins = (folder / "pins" / "model-pins.jsonl").string();
  std::string why;
  const std::string model = MakeModel(folder / "user", pins, why);
  ASSERT_FALSE(model.empty()) << why;
  const std::vector<std::string> env = {"TOVAMI_MODEL_PINS=" + pins, "TOVAMI_TEST_CATALOG="};
  // The real program, with the catalogue built into it, finding its speech worker among its
  // resources as it does when started at login, by its address handler or by hand.
  session_->SetProgram(TOVAMI_PROGRAM);
  ::unsetenv("TOVAMI_ASR_WORKER");

  json prefs = Session::PreparedPreferences();
  prefs["onboardingCompleted"] = false;
  prefs["launchAtLogin"] = true;
  session_->WritePreferences(prefs);
  pid_t pid = session_->Start({}, env);
  ASSERT_GT(pid, 0);
  // Past the welcome, whichever way the profile offers it, to the speech model's "Download".
  ASSERT_TRUE(Eventually([&] {
    if (session_->Press(pid, "Download")) return true;
    for (const char* forward : {"Continue without an account", "Get started"})
      if (session_->Press(pid, forward)) break;
    return false;
  })) << session_->Frames() << session_->LogText();
  // Fetched from its file:// address, verified against the pin, published.
  ASSERT_TRUE(Eventually([&] { return session_->Logged("model_status", {{"outcome", "ready"}}); }, kRecognition))
      << session_->LogText();
  const fs::path published = fs::path(session_->DataDir()) / "models" / "qwen3-asr-1.7b-gguf-q8" / "Qwen3-ASR-1.7B-Q8_0.gguf";
  EXPECT_EQ(ReadFile(published.string()), ReadFile(model));
  EXPECT_TRUE(Eventually([&] { return Element(pid, "Continue").value("enabled", false); }))
      << Element(pid, "Continue").dump();
  EXPECT_FALSE(session_->Has(pid, "The downloaded model file was corrupted. Try again."));
  EXPECT_EQ(session_->Stop(pid), 0);

  // The next start is the login's, by the command of the autostart entry the program wrote: it
  // finds the model in place and dictates with it into a GTK entry.
  std::vector<std::string> exec;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder / "config" / "autostart", ec)) {
    std::istringstream lines(ReadFile(entry.path().string()));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Exec=", 0) != 0) continue;
      std::istringstream words(line.substr(5));
      for (std::string word; words >> word;) exec.push_back(word);
    }
  }
  ASSERT_EQ(exec.size(), 2u) << "the autostart entry's command";
  EXPECT_EQ(exec[1], "--launched-at-login");
  auto target = Target();
  ASSERT_TRUE(target);
  json login = Session::PreparedPreferences();
  login["launchAtLogin"] = true;
  session_->WritePreferences(login);
  const std::size_t second = session_->Events().size();
  session_->SetProgram(exec[0]);
  pid = session_->Start({exec.begin() + 1, exec.end()}, env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return LoggedSince(second, "model_status", {{"outcome", "ready"}}); }, kRecognition))
      << session_->LogText();
  ASSERT_TRUE(Eventually([&] { return LoggedSince(second, "hold_register"); })) << session_->LogText();
  ASSERT_EQ(session_->Desktop().Run({"xdotool", "keydown", "Alt_R"}), 0);
  // The overlay's voice mark says it listens; the log may trail it.
  const bool listening = Eventually([&] { return session_->Has(pid, "Listening…"); }) &&
                         Eventually([&] { return LoggedSince(second, "session_state", {{"state", "capturing"}}); });
  const int played = session_->Pulse()->Run("paplay -d mic " + Quote(session_->HelloWave()));
  ASSERT_EQ(session_->Desktop().Run({"xdotool", "keyup", "Alt_R"}), 0);
  ASSERT_TRUE(listening) << session_->LogText();
  ASSERT_EQ(played, 0);
  // Whatever the tiny model hears lands in the entry.
  ASSERT_TRUE(Eventually([&] { return !Entry(target->Pid()).value("text", "").empty(); }, kRecognition))
      << Entry(target->Pid()).dump() << session_->LogText();
  EXPECT_TRUE(Eventually([&] {
    return LoggedSince(second, "commit_result", {{"outcome", "applied"}}) ||
           LoggedSince(second, "commit_result", {{"outcome", "unknown"}});
  })) << session_->LogText();
  std::printf("The converted model heard \"%s\"\n", Entry(target->Pid()).value("text", "").c_str());
  EXPECT_EQ(session_->Quit(pid), "");
}

// A pin the program refuses is said in its window with why, beside the catalogue's own offer;
// not on the terminal alone.
TEST_P(PinnedModel, ARefusedPinIsSaidOnTheModelStep) {
  const fs::path folder = session_->Folder();
  const std::string pins = (folder / "pins" / "refused-pins.jsonl").string();
  fs::create_directories(fs::path(pins).parent_path());
  std::ofstream(pins) << R"({"id": ")" << kDesktopID << R"(", "url": "http://127.0.0.1:9/Qwen3-ASR-1.7B-Q8_0.gguf", )"
                      << R"("size": 5, "sha256": ")" << std::string(64, 'a') << "\"}\n";
  session_->SetProgram(TOVAMI_PROGRAM);
  json prefs = Session::PreparedPreferences();
  prefs["onboardingCompleted"] = false;
  session_->WritePreferences(prefs);
  const pid_t pid = session_->Start({}, {"TOVAMI_MODEL_PINS=" + pins, "TOVAMI_TEST_CATALOG="});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] {
    if (session_->Has(pid, "Download")) return true;
    for (const char* forward : {"Continue without an account", "Get started"})
      if (session_->Press(pid, forward)) break;
    return false;
  })) << session_->Frames() << session_->LogText();
  EXPECT_TRUE(Eventually([&] {
    return session_->Has(pid, "An entry of your model pin file was not used: " + pins +
                                  ":1: its url \"http://127.0.0.1:9/Qwen3-ASR-1.7B-Q8_0.gguf\" does not start with "
                                  "https:// or file://");
  })) << session_->Frames();
  EXPECT_EQ(session_->Stop(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktop, PinnedModel, ::testing::Values(false),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

// The same pin through the engine's own store: the path printed, a second pull at once from
// the folder, and a pin whose digest does not match refused with nothing published.
TEST(PinnedModelPull, SpeechPullFetchesThePinnedFileOnceAndRefusesAMismatch) {
  TOVAMI_NEEDS_PUBLISHED(testsupport::PublishedFilesMissing());
  platform::testing::TempDir dir;
  const fs::path folder = dir.Path();
  const std::string pins = (folder / "model-pins.jsonl").string();
  std::string why;
  const std::string model = MakeModel(folder / "user", pins, why);
  ASSERT_FALSE(model.empty()) << why;
  const std::string env = "env TOVAMI_MODEL_PINS=" + Quote(pins) + " SPEECH_MODEL_DIR=" +
                          Quote((folder / "models").string()) + " SPEECH_NO_UPDATE_CHECK=1 ";
  const std::string bytes = ReadFile(model);
  support::Sha256 h;
  h.Update(bytes);
  const std::string digest = h.HexDigest();
  const fs::path published = folder / "models" / "vosquet--Qwen3-ASR-1.7B-GGUF" / digest / "Qwen3-ASR-1.7B-Q8_0.gguf";

  Ran r = Shell(env + Quote(TOVAMI_SPEECH) + " pull qwen3-asr-1.7b", false);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, published.string() + "\n");
  EXPECT_EQ(ReadFile(published.string()), bytes);

  // In place: the source is not read again.
  fs::rename(model, model + ".moved");
  r = Shell(env + Quote(TOVAMI_SPEECH) + " pull qwen3-asr-1.7b");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("qwen3-asr-1.7b is fetched already"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(published.string() + "\n"), std::string::npos) << r.out;
  fs::rename(model + ".moved", model);

  // A pin whose digest is not the file's.
  const std::string wrong(64, 'c');
  const std::string bad = (folder / "bad-pins.jsonl").string();
  std::ofstream(bad) << support::ModelPinLine({kSpeechID, support::FileURL(model), std::int64_t(bytes.size()), wrong, "", 0})
                     << "\n";
  r = Shell("env TOVAMI_MODEL_PINS=" + Quote(bad) + " SPEECH_MODEL_DIR=" + Quote((folder / "models").string()) +
          " SPEECH_NO_UPDATE_CHECK=1 " + Quote(TOVAMI_SPEECH) + " pull qwen3-asr-1.7b");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("the SHA-256 of the fetched Qwen3-ASR-1.7B-Q8_0.gguf is " + digest + ", not the catalog's " + wrong),
            std::string::npos)
      << r.out;
  const fs::path refused = folder / "models" / "vosquet--Qwen3-ASR-1.7B-GGUF" / wrong;
  EXPECT_FALSE(fs::exists(refused / "Qwen3-ASR-1.7B-Q8_0.gguf"));
  EXPECT_FALSE(fs::exists(refused / "Qwen3-ASR-1.7B-Q8_0.gguf.part"));
}

}  // namespace
}  // namespace tovami::e2e

/*
 * Builds the private session the end-to-end tests run in and drives the program inside it. The
 * Session constructor sets the environment, starts the desktop, the tray watcher and, if asked,
 * the sound server, then serves the model files and writes the catalogue and preferences. Tests
 * start the program through Start or StartReady, steer it over the control socket with Harness or
 * over AT-SPI, and judge it by its log, its child processes and its exit status. Most steps report
 * failure as text, with an empty string for success, and poll through Eventually rather than sleep
 * for a fixed time.
 */
#include "tests/e2e/session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/support/sha256.h"
#include "desktop/bootstrap/app.h"
#include "desktop/infrastructure/rewriting/service.h"
#include "models/catalog.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace tovami::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Looks through PATH as a shell would, except that empty entries are skipped instead of meaning
// the current folder. An unset PATH finds nothing.
bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The test catalogue: the embedded one whose Qwen3-ASR GGUF entry (its artifact and bundle,
// under their own ids, which the recorder knows) is the tiny model at `url`; no other bundle.
support::Result<std::string> TestCatalog(const std::string& url, const std::string& model, std::string& bundle_id) {
  auto catalog = models::Load();
  if (!catalog) return support::Fail(catalog.error());
  std::optional<models::Artifact> base;
  for (const auto& a : catalog->Artifacts)
    if (a.Kind == "qwen3-asr-gguf") base = a;
  // The bundle is the one whose streaming recogniser is the artifact found above, so without such
  // an artifact no bundle matches and the one error below covers both cases.
  std::optional<models::Bundle> bundle;
  for (const auto& b : catalog->Bundles)
    if (base && b.Streaming == base->ID) bundle = b;
  if (!bundle) return support::Fail(support::NewError("the embedded catalogue has no Qwen3-ASR GGUF bundle"));
  support::Sha256 h;
  h.Update(model);
  // Starts from a copy, so the ID and each field not set here keep the embedded values.
  models::Artifact a = *base;
  a.Purpose = "streaming-asr";
  a.LatinCase = "natural";
  a.Files.clear();
  // Digest and size are taken from the same bytes the model host serves, so the download matches
  // its entry.
  a.Files["model"] = {url, "qwen3-asr.gguf", h.HexDigest(), static_cast<std::int64_t>(model.size())};
  a.Source.Format = "files";
  a.Source.URL = url;
  a.Source.Release = "test";
  a.Source.SizeBytes = static_cast<std::int64_t>(model.size());
  // Computed from Files, so it has to follow the change to Files above.
  a.Source.SHA256 = models::InventoryDigest(a.Files);
  models::Bundle b = *bundle;
  b.Finalizer.clear();
  b.EndpointMs = 800;
  b.Adopted = true;
  // Only artifacts and bundles are replaced. The embedded rewriters stay, and ServeRewriter later
  // looks for its entry among them.
  catalog->Artifacts = {a};
  catalog->Bundles = {b};
  const std::string text = models::ToJson(*catalog).dump(2);
  // Reads its own output back, so a catalogue the parser rejects fails here with a reason and not
  // later inside the program.
  if (auto checked = models::Parse(text); !checked) return support::Fail(checked.error());
  bundle_id = b.ID;
  return text;
}

}  // namespace

// Reads the pipe to its end before pclose, so a command with much output is not stuck on a full
// pipe. When popen fails the result is empty and `status` keeps the caller's value, which is why
// RunToEnd presets it to -1.
std::string Capture(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  std::array<char, 512> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Inside single quotes sh treats everything literally but the quote itself, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string MissingTool() {
  for (const char* tool : {"Xvfb", "dbus-run-session", "openbox", "pulseaudio", "pactl", "paplay", "parec", "espeak-ng",
                           "sox", "xdotool", "xclip", "xdg-open"}) {
    if (!OnPath(tool)) return tool;
  }
  return "";
}

// Each failed step sets why_ and returns, which leaves the later members unset: without a desktop,
// vd_ and watcher_ are null and Desktop() and Watcher() must not be called.
Session::Session(Config config) : program_(TOVAMI_TESTHOST) {
  const fs::path root(dir_.Path());
  fs::permissions(root, fs::perms::owner_all);
  data_ = (root / "data").string();
  for (const char* sub : {"data", "home", "config", "share", "src"}) fs::create_directories(root / sub);
  fs::permissions(data_, fs::perms::owner_all);
  // Set in the test process itself and before anything is started, so that child processes inherit
  // them. The last argument 1 replaces values from the user's shell or from an earlier session in
  // the same test process.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
  setenv("TOVAMI_DATA_DIR", data_.c_str(), 1);
  setenv("TOVAMI_ASR_WORKER", TOVAMI_SPEECH, 1);
  // Values from the caller's environment must not leak in. StartReady passes the control path to
  // each program it starts.
  unsetenv("TOVAMI_E2E_CONTROL");
  unsetenv("TOVAMI_OFFLINE");

  vd_ = platform::desktop::testing::VirtualDesktop::Start(config.WindowManager, "1920x1080x24");
  if (!vd_) {
    why_ = "the virtual desktop did not start";
    return;
  }
  watcher_ = std::make_unique<platform::testing::SniWatcher>();
  if (!watcher_->Ready()) {
    why_ = "the StatusNotifierWatcher did not start";
    return;
  }
  if (config.Audio) {
    pulse_ = std::make_unique<platform::testing::PulseServer>(platform::testing::PulseServer::Sinks::kSpeakerAndMic);
    if (!pulse_->Ready()) {
      why_ = "the private sound server did not start: " + pulse_->Log();
      return;
    }
    const std::string var = pulse_->ServerVariable();
    // ServerVariable gives NAME=value and setenv needs the value alone: PULSE_SERVER=unix:/x
    // becomes unix:/x.
    setenv("PULSE_SERVER", var.substr(var.find('=') + 1).c_str(), 1);
  } else {
    // A server address that nothing answers: no capture source at all, and no autospawn.
    setenv("PULSE_SERVER", ("unix:" + (root / "no-sound-server").string()).c_str(), 1);
  }

  // Filled before the host starts and not changed afterwards, so its handler reads it without a
  // lock, unlike the rewriter's.
  model_ = ReadFile(speech::fixtures::write_qwen3_asr_model(root / "src", speech::fixtures::qwen3_asr_hello_world()));
  host_.Server().Get("/tiny/qwen3-asr.gguf", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(model_, "application/octet-stream");
  });
  host_.Server().Get("/tiny/rewriter.gguf", [this](const httplib::Request&, httplib::Response& res) {
    // The host answers on its own thread while ServeRewriter may be replacing the model.
    std::lock_guard lock(rewriter_mu_);
    if (rewriter_.empty()) res.status = 404;
    else res.set_content(rewriter_, "application/octet-stream");
  });
  // The routes are registered before the start, and the catalogue below takes its address from the
  // running host.
  host_.Start();
  auto catalog = TestCatalog(host_.Base() + "/tiny/qwen3-asr.gguf", model_, bundle_);
  if (!catalog) {
    why_ = "the test catalogue is invalid: " + support::MessageOf(catalog.error());
    return;
  }
  catalog_ = (root / "catalog.json").string();
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // program reads it.
  std::ofstream(catalog_) << *catalog;
  setenv("TOVAMI_TEST_CATALOG", catalog_.c_str(), 1);
  WritePreferences(PreparedPreferences());
}

// The members left after the body go in reverse order of declaration: the host first, while the
// models and the mutex its handlers use still exist, then the sound server, and the temporary
// folder after both.
Session::~Session() {
  // The desktop ends everything it started before the sound server and the host go.
  vd_.reset();
  watcher_.reset();
}

bool Session::ServeRewriter(std::string model) {
  auto catalog = models::Parse(ReadFile(catalog_));
  if (!catalog) return false;
  // Digest and size must be taken before the model is moved into rewriter_ below.
  support::Sha256 h;
  h.Update(model);
  bool found = false;
  for (auto& r : catalog->Rewriters) {
    if (r.ID != models::kLocalRewriterID) continue;
    // Under the file name the worker loads.
    const std::string name = r.Files.empty() ? "model.gguf" : r.Files.begin()->first;
    r.Files = {{name, {host_.Base() + "/tiny/rewriter.gguf", h.HexDigest(), static_cast<std::int64_t>(model.size())}}};
    found = true;
  }
  if (!found) return false;
  const std::string text = models::ToJson(*catalog).dump(2);
  if (!models::Parse(text)) return false;
  {
    // The model is in place before the catalogue that names it is written. The failures above
    // return earlier and leave both as they were.
    std::lock_guard lock(rewriter_mu_);
    rewriter_ = std::move(model);
  }
  std::ofstream(catalog_) << text;
  return true;
}

std::string Session::CatalogText() const { return ReadFile(catalog_); }

json Session::PreparedPreferences() {
  return json{{"onboardingCompleted", true}, {"whatsNewSeen", bootstrap::kAppVersion}, {"polish", false},
              {"holdKey", "right_alt"},      {"sounds", true}};
}

void Session::WritePreferences(const json& prefs) {
  std::ofstream(data_ + "/preferences.json") << prefs.dump(2) << "\n";
}

pid_t Session::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // env sets the variables and then becomes the program in the same process, so the spawned pid is
  // the program's own. The assignments must precede the program's path, and the program's
  // arguments follow it.
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(program_);
  argv.insert(argv.end(), args.begin(), args.end());
  // A program killed before leaves its socket behind: this one's is a new file at the path.
  const std::string socket = vd_->RuntimeDir() + "/tovami/instance.sock";
  struct stat before {};
  // Remembers the old socket before the spawn. A new file can be given the freed inode number
  // again, so the change time is compared as well.
  const bool stale = lstat(socket.c_str(), &before) == 0;
  const pid_t pid = vd_->Spawn(argv);
  if (pid < 0) return pid;
  const bool up = Eventually([&] {
    struct stat st {};
    if (lstat(socket.c_str(), &st) == 0 && (!stale || st.st_ino != before.st_ino || st.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                                            st.st_ctim.tv_nsec != before.st_ctim.tv_nsec))
      return true;
    // A program that ended early stops the wait at once, and the check below turns that into -1.
    return Gone(pid);
  });
  return up && !Gone(pid) ? pid : -1;
}

int Session::RunToEnd(const std::vector<std::string>& args, std::string* err) {
  std::string command = Quote(program_);
  for (const auto& a : args) {
    command += ' ';
    command += Quote(a);
  }
  int status = -1;
  // The order of the redirections matters: stderr first joins the pipe, then stdout alone is
  // dropped.
  std::string out = Capture(command + " 2>&1 >/dev/null", &status);
  if (err) *err = std::move(out);
  return status;
}

// The pid must be a child of this process. A successful wait reaps it, so a second Wait for the
// same pid runs to its limit and gives -1.
int Session::Wait(pid_t pid, std::chrono::milliseconds limit) {
  int status = -1;
  if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Session::Stop(pid_t pid) {
  kill(pid, SIGTERM);
  return Wait(pid);
}

std::string Session::Quit(pid_t pid) {
  return Quit(pid, [&]() -> std::string {
    const auto items = watcher_->Items();
    if (items.empty()) return "the program has no tray item";
    // The item of this process: the watcher may still list one of an earlier run.
    std::string item = items.front();
    // The closing dash keeps pid 42 from matching an item of pid 421. If no item names the pid,
    // the first one is used.
    for (const auto& i : items)
      if (i.find("StatusNotifierItem-" + std::to_string(pid) + "-") != std::string::npos) item = i;
    if (auto err = watcher_->Call(item, "Activate", 0, 0)) return "Activate failed: " + support::MessageOf(err);
    // A press whose answer came too late may have been done all the same: the program is then gone.
    if (!Eventually([&] { return Press(pid, "Quit Tovami") || Gone(pid); }))
      return "the tray panel's \"Quit Tovami\" button was not found\n" + Frames();
    return "";
  });
}

std::string Session::Quit(pid_t pid, const std::function<std::string()>& ask) {
  // Listed before asking, because the program's /proc entry no longer names them once it has
  // ended.
  const auto children = Children(pid);
  if (std::string why = ask(); !why.empty()) return why;
  // From here faults are collected rather than returned one by one, so a single failure shows them
  // together.
  std::string out;
  if (const int status = Wait(pid); status != 0) out += "the program ended with status " + std::to_string(status) + "\n";
  for (pid_t child : children)
    if (!Gone(child) && !ClipboardKeeper(child)) out += "child " + std::to_string(child) + " outlived the program\n";
  const auto events = Events();
  if (events.empty() || events.back().value("event", "") != "app_stopped")
    out += "the log does not end with app_stopped:\n" + LogText();
  return out;
}

std::string Session::Output(const std::string& command) { return Capture(command, nullptr); }

std::vector<pid_t> Session::Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The kernel lists children under the thread that created them, so each thread's list is read.
  // If the process is gone, the error code makes the loop empty instead of throwing.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadFile(task.path().string() + "/children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

bool Session::ClipboardKeeper(pid_t pid) {
  // The command name in the stat line is cut to 15 characters.
  return ReadFile("/proc/" + std::to_string(pid) + "/stat").find(" (tovami-clipboar) ") != std::string::npos;
}

bool Session::Gone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // last one counts. The state letter is two places on: in "7 (a) b) Z 1" that is Z.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

std::string Session::LogText() const { return ReadFile(data_ + "/logs/events.0.jsonl"); }

std::vector<json> Session::Events() const {
  std::vector<json> out;
  std::istringstream in(ReadFile(data_ + "/logs/events.0.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // A line that does not parse, such as one still being written, is skipped without an
    // exception.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

bool Session::Logged(const std::string& event, const json& match) const { return Count(event, match) > 0; }

int Session::Count(const std::string& event, const json& match) const {
  int count = 0;
  for (const auto& e : Events()) {
    if (e.value("event", "") != event) continue;
    bool all = true;
    // contains comes first because reading a missing key of a const object is undefined. With an
    // empty `match` every record of the event counts.
    for (const auto& [k, v] : match.items()) all = all && e.contains(k) && e[k] == v;
    count += all ? 1 : 0;
  }
  return count;
}

std::string Session::Frames() {
  return Capture(Quote(TOVAMI_PYTHON) + " " + Quote(std::string(TOVAMI_SOURCE_DIR) + "/desktop/cmd/tovami/atspi_frames.py"),
                 nullptr);
}

bool Session::Shows(const std::string& title) {
  // The tabs on both sides make the title match whole, and the 1 requires the window to be
  // showing.
  return Eventually([&] { return Frames().find("frame\t" + title + "\t1\t") != std::string::npos; });
}

namespace {

// Output that is not JSON becomes an empty object, so the callers' value() falls back to false
// instead of throwing.
json Atspi(const std::string& verb, pid_t pid, const std::string& name) {
  auto j = json::parse(Capture(Quote(TOVAMI_PYTHON) + " " + Quote(std::string(TOVAMI_SOURCE_DIR) + "/tests/e2e/atspi_entry.py") +
                                   " " + verb + " " + std::to_string(pid) + " " + Quote(name),
                               nullptr),
                       nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

}  // namespace

// Has, Press and Section ask once and do not wait. Wrap them in Eventually when the element may
// still be on its way, as Quit does.
bool Session::Has(pid_t pid, const std::string& name) { return Atspi("has", pid, name).value("found", false); }

bool Session::Press(pid_t pid, const std::string& name) { return Atspi("press", pid, name).value("pressed", false); }

bool Session::Section(pid_t pid, const std::string& name) { return Atspi("tab", pid, name).value("pressed", false); }

// Made once per session and reused from the folder afterwards. An empty string means espeak-ng or
// sox failed.
std::string Session::HelloWave() {
  const std::string wave = dir_.Path() + "/hello.wav";
  if (fs::exists(wave)) return wave;
  const std::string raw = dir_.Path() + "/espeak.wav";
  if (std::system(("espeak-ng -w " + Quote(raw) + " 'hello world' && sox " + Quote(raw) + " -r 16000 -c 1 -b 16 " +
                   Quote(wave))
                      .c_str()) != 0)
    return "";
  return wave;
}

bool Harness::Connect() {
  return Eventually([&] {
    auto c = controlsock::Client::Dial(path_);
    if (c) client_.emplace(std::move(*c));
    return c.has_value();
  });
}

// Needs Connect first. Failures come back as an object with "error", so Observed() then gives an
// empty object and a polling caller simply tries again.
json Harness::Call(const std::string& op, json extra) {
  if (!client_) return {{"error", "not connected"}};
  auto reply = client_->Call(op, std::move(extra), std::chrono::seconds(120));
  return reply ? *reply : json{{"error", support::MessageOf(reply.error())}};
}

// Compares the whole object, so another bundle, another state or an additional field does not
// count as ready. A missing "model" reads as null and the poll goes on.
bool Harness::ModelReady(const std::string& bundle) {
  return Eventually([&] { return Observed()["model"] == json({{"bundle", bundle}, {"state", "ready"}}); }, kProvision);
}

// Plays only once the state is "capturing", or the beginning of the wave would be lost. The reply
// to the start is not examined: a refused start shows up as a state that never comes.
std::string Harness::Dictate(const std::string& wave) {
  Call("start");
  if (!Eventually([&] { return Observed()["session"]["state"] == "capturing"; }))
    return "the dictation does not capture: " + Observed().dump();
  return PlayAndStop(wave);
}

std::string Harness::PlayAndStop(const std::string& wave) {
  if (const json played = Call("play", {{"path", wave}}); played.contains("error"))
    return "the play of " + wave + " failed: " + played.dump();
  // Stopping before the audio was heard would cut off the end of the wave. An empty result does
  // not mean that text was committed; callers wait for commitCount.
  Call("wait-audio");
  Call("stop");
  return "";
}

std::string Session::StartReady(const std::string& control, Controlled& program, const std::vector<std::string>& env) {
  std::vector<std::string> with{"TOVAMI_E2E_CONTROL=" + control};
  with.insert(with.end(), env.begin(), env.end());
  program.pid = Start({}, with);
  if (program.pid <= 0) return "the program did not start";
  program.harness = std::make_unique<Harness>(control);
  Harness& harness = *program.harness;
  if (!harness.Connect()) return "the program does not answer on " + control;
  if (!harness.ModelReady(Bundle())) return "the model is not ready: " + harness.Observed().dump();
  return "";
}

std::string Session::DictationRound(const std::string& control, std::chrono::milliseconds recognition,
                                    Controlled& program, const std::vector<std::string>& env) {
  if (std::string why = StartReady(control, program, env); !why.empty()) return why;
  Harness& harness = *program.harness;
  if (std::string why = harness.Dictate(HelloWave()); !why.empty()) return why;
  // Tests for exactly one commit, so a count already past 1 fails like a missing one.
  if (!Eventually([&] { return harness.Observed()["commitCount"] == 1; }, recognition))
    return "the dictation was not committed once: " + harness.Observed().dump() + "\n" + LogText();
  return "";
}

std::string Session::StartUntilCapturing(Harness& harness) {
  // Counts over the whole log, so a failure of the current try shows as a rise above the number
  // noted before its start.
  auto failures = [&] {
    int n = 0;
    for (const auto& e : Events())
      n += e.value("event", "") == "session_error" ||
           (e.value("event", "") == "session_state" && e.value("state", "") == "cancelled");
    return n;
  };
  const bool captured = Eventually([&] {
    // Must be read before the start, since a start can fail at once and its record would then
    // already be in the count.
    const int before = failures();
    harness.Call("start");
    bool failed = false;
    // A new failure record ends this wait early and makes the outer loop start again, rather than
    // spending the full limit on a try that is already lost.
    Eventually([&] { return harness.Observed()["session"]["state"] == "capturing" || (failed = failures() > before); });
    return !failed;
  });
  return captured ? "" : "no start captured: " + harness.Observed().dump() + "\n" + LogText();
}

}  // namespace tovami::e2e

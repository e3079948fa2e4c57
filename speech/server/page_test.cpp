// The page's routes against the real server as a child: `speech_testhost serve` with a test
// catalogue whose files a loopback model host started here serves, `speech-testing serve` for
// voices, curl for the headers, a stand-in xdg-open for --open, and headless Chromium for the
// scripts of page_tests/.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/speech/speech_page.h"
#include "speech/server/page_files.h"
#include "speech/server/server_test_support.h"
#include "speech/testing/file_bytes.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/qwen3_tts_fixture.h"
#include "speech/testing/test_family.h"
#include "speech/worker/json.h"
#include "testsupport/wait.h"
#include "testsupport/files.h"
#include "testsupport/published.h"

namespace speech::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using tovami::testsupport::Eventually;
using fixtures::sha256;
using tovami::testsupport::ReadFile;
using tovami::testsupport::WriteFile;
using fixtures::TempDir;
using testing_support::run_shell;
using testing_support::ServeChild;
using testing_support::wave_of;
using worker::JsonValue;

// The catalogue's model host: files by name behind the host's redirect-free address form; a
// slow file sends `slow_piece` bytes every 100 ms and, while `slow_hold` is set, none past that
// offset, so a test can act on a fetch under way however loaded the machine is.
class ModelHost {
 public:
  ModelHost() {
    server_.Get(R"(/(.*)/resolve/([0-9a-f]+)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    });
    // For the browser scripts: how slow the slow files are, in bytes per 100 ms (0: at once),
    // and where they stop until the next call (no hold: to the end).
    server_.Get("/control/slow", [this](const httplib::Request& req, httplib::Response& res) {
      slow_piece = static_cast<size_t>(std::stoull(req.get_param_value("piece")));
      slow_hold = req.has_param("hold") ? static_cast<size_t>(std::stoull(req.get_param_value("hold"))) : 0;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~ModelHost() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void add(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = bytes;
  }
  std::vector<std::string> ranges(const std::string& name) {
    std::lock_guard lock(mutex_);
    return ranges_[name];
  }
  // Bytes the host has handed to the network for the file.
  size_t sent(const std::string& name) {
    std::lock_guard lock(mutex_);
    return sent_[name];
  }
  // Responses with the file that the host is still sending.
  int sending(const std::string& name) {
    std::lock_guard lock(mutex_);
    return sending_[name];
  }
  std::atomic<size_t> slow_piece{0};
  std::atomic<size_t> slow_hold{0};

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[3];
    std::shared_ptr<std::string> bytes;
    {
      std::lock_guard lock(mutex_);
      ranges_[name].push_back(req.get_header_value("Range"));
      const auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      bytes = std::make_shared<std::string>(it->second);
      ++sending_[name];
    }
    const bool slow = name.find("slow") != std::string::npos;
    res.set_content_provider(bytes->size(), "application/octet-stream",
                             [this, bytes, slow, name](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = length;
                               if (slow && slow_piece.load() > 0) {
                                 n = std::min(length, slow_piece.load());
                                 std::this_thread::sleep_for(100ms);
                               }
                               // Held: nothing past the mark; the host polls while the
                               // client is still there.
                               const size_t hold = slow ? slow_hold.load() : 0;
                               if (hold > 0) n = offset < hold ? std::min(n, hold - offset) : 0;
                               if (n == 0) {
                                 std::this_thread::sleep_for(100ms);
                                 return sink.is_writable();
                               }
                               {
                                 std::lock_guard lock(mutex_);
                                 sent_[name] += n;
                               }
                               return sink.write(bytes->data() + offset, n);
                             },
                             [this, name](bool) {
                               std::lock_guard lock(mutex_);
                               --sending_[name];
                             });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<std::string>> ranges_;
  std::map<std::string, size_t> sent_;
  std::map<std::string, int> sending_;
};

struct CatalogEntry {
  std::string name;
  std::string task;
  std::string file;
  std::string bytes;
  // The "source" object of a model made from its publisher's files, whose file the catalogue
  // gives no digest; empty for a file fetched by its digest.
  std::string source = "";
  std::string type = "f32";
};

std::string catalog_text(const std::vector<CatalogEntry>& entries) {
  std::string models;
  for (const CatalogEntry& e : entries) {
    if (!models.empty()) models += ",";
    const bool made = !e.source.empty();
    models += "{\"name\":\"" + e.name + "\",\"repository\":\"test/" + e.name + "-GGUF\",\"type\":\"" + e.type +
              "\",\"start\":[],\"revision\":\"" + std::string(40, '1') + "\",\"task\":\"" + e.task +
              "\",\"languages\":[\"en\"],\"voice_files\":false," + (made ? "\"source\":" + e.source + "," : "") +
              "\"files\":[{\"type\":\"" + e.type + "\",\"file\":\"" + e.file + "\",\"size\":" +
              std::to_string(made ? 300000 : e.bytes.size()) + ",\"sha256\":\"" +
              (made ? std::string(64, '0') : sha256(e.bytes)) + "\"}]}";
  }
  return "{\"models\":[" + models + "]}";
}

// A tiny Qwen3-ASR checkpoint in its publisher's layout, made once for the whole program: the
// files of a catalogue model that is made from them, as `speech pull` makes it.
struct PublishedCheckpoint {
  static constexpr const char* kRepository = "test/Qwen3-ASR-Tiny";
  static constexpr const char* kRevision = "5eb144179a02acc5e5ba31e748d22b0cf3e303b0";
  std::vector<std::pair<std::string, std::string>> files;  // path in the repository, bytes
  std::string made_by;  // the script's output when it failed

  static const PublishedCheckpoint& get() {
    static const PublishedCheckpoint checkpoint = [] {
      PublishedCheckpoint c;
      TempDir dir;
      const fs::path folder = dir.path() / "checkpoint";
      if (run_shell("'" TOVAMI_PYTHON "' '" TOVAMI_SOURCE_DIR "/reference/qwen3-asr/tiny_checkpoint.py' '" +
                        folder.string() + "' --shards 2 2>&1",
                    &c.made_by) != 0) {
        return c;
      }
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) c.files.emplace_back(e.path().lexically_relative(folder).string(), ReadFile(e.path()));
      }
      std::sort(c.files.begin(), c.files.end());
      return c;
    }();
    return checkpoint;
  }
  std::string source_json() const {
    std::string list;
    for (const auto& [file, bytes] : files) {
      list += std::string(list.empty() ? "" : ",") + "{\"file\":\"" + file + "\",\"size\":" +
              std::to_string(bytes.size()) + ",\"sha256\":\"" + sha256(bytes) + "\"}";
    }
    return std::string("{\"family\":\"qwen3-asr\",\"repository\":\"") + kRepository + "\",\"revision\":\"" +
           kRevision + "\",\"files\":[" + list + "]}";
  }
};

// Tiny model files of the three tasks, made once for the whole test program.
struct TinyModels {
  std::string asr, tts, vad;
  // Irodori-TTS without the null speaker: no voice until one is made from a recording.
  std::string irodori;
  static const TinyModels& get() {
    static const TinyModels models = [] {
      TinyModels m;
      TempDir dir;
      fixtures::write_qwen3_asr_model(dir.path(), fixtures::qwen3_asr_hello_world(), "asr.gguf");
      m.asr = ReadFile(dir.path() / "asr.gguf");
      // Random weights may end speech at its first frame; at least 16 frames (128 samples)
      // give the speak tests audio to play, save and transcribe whatever the seed.
      fixtures::Qwen3TtsFixture tts;
      tts.min_frames = 16;
      fixtures::qwen3_tts_writer(tts).write(dir.path() / "tts.gguf");
      m.tts = ReadFile(dir.path() / "tts.gguf");
      m.vad = ReadFile(SPEECH_SILERO_GGUF);
      m.irodori = ReadFile(fixtures::irodori_writer(fixtures::IrodoriFixture{}).write_to(dir.path(), "irodori.gguf"));
      return m;
    }();
    return models;
  }
};

// A test server: the testhost's `serve` over a catalogue of tiny models that the model host
// serves, with a model folder, caches and a temporary folder of its own.
class PageServer {
 public:
  PageServer() {
    const TinyModels& m = TinyModels::get();
    entries_ = {{"tiny-asr", "recognition", "asr.gguf", m.asr},
                {"tiny-asr-slow", "recognition", "asr-slow.gguf", m.asr + std::string()},
                {"tiny-tts", "synthesis", "tts.gguf", m.tts},
                {"tiny-vad", "detection", "vad.gguf", m.vad},
                // The catalogue says recognition, the file is a detection model: its swap fails.
                {"mislabelled", "recognition", "mislabelled.gguf", m.vad},
                // In the catalogue, not on the host: its fetch fails.
                {"tiny-missing", "recognition", "missing.gguf", m.asr + "?"}};
    for (const CatalogEntry& e : entries_) {
      if (e.name != "tiny-missing") host_.add(e.file, e.bytes);
    }
    WriteFile(dir_.path() / "catalog.json", catalog_text(entries_));
    fs::create_directories(tmp_);
    // A server without models needs --open; its opener here opens nothing.
    fs::create_directories(dir_.path() / "bin");
    WriteFile(dir_.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_.path() / "bin" / "xdg-open", fs::perms::owner_all);
  }
  std::vector<std::string> env() const {
    return {"SPEECH_TEST_CATALOG=" + dir_.file("catalog.json"), "SPEECH_TEST_HOST=" + host_.base(),
            "SPEECH_MODEL_DIR=" + dir_.file("models"), "XDG_CACHE_HOME=" + dir_.file("cache"),
            "XDG_DATA_HOME=" + dir_.file("data"), "TMPDIR=" + tmp_.string(),
            // The publishers' files come from the model host too, in the hub's address form.
            "HF_ENDPOINT=" + host_.base(), "TOVAMI_MODEL_PINS=" + dir_.file("no-pins.jsonl"),
            "PATH=" + dir_.file("bin") + ":/usr/bin:/bin",
            // A held fetch waits on the test, however long a loaded machine takes to act on it;
            // curl's stop of a stalled fetch would end it first.
            "SPEECH_TEST_STALL_SECONDS=3600"};
  }
  // Puts tiny-asr-made in the catalogue, a recognition model made from the tiny checkpoint's
  // files, which the host serves; before start().
  void add_made_model() {
    const PublishedCheckpoint& checkpoint = PublishedCheckpoint::get();
    ASSERT_FALSE(checkpoint.files.empty()) << checkpoint.made_by;
    for (const auto& [file, bytes] : checkpoint.files) host_.add(file, bytes);
    entries_.push_back({"tiny-asr-made", "recognition", "Tiny-ASR-Made-Q8_0.gguf", "", checkpoint.source_json(), "q8_0"});
    WriteFile(dir_.path() / "catalog.json", catalog_text(entries_));
  }
  // Starts `serve` with the arguments (--open alone when there are none); false when it did
  // not get ready.
  bool start(std::vector<std::string> args, std::vector<std::string> extra_env = {},
             const std::string& program = SPEECH_TESTHOST) {
    if (args.empty()) args = {"--open"};
    std::vector<std::string> all = {"serve", "--port", "0", "--no-warmup"};
    // One thread a model: tiny models gain nothing from more, and spinning pools on a shared
    // machine make them crawl.
    if (std::find(args.begin(), args.end(), "--threads") == args.end()) all.insert(all.end(), {"--threads", "1"});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> e = env();
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    child_.reset();
    child_ = std::make_unique<ServeChild>(program, all, e, dir_.path() / ("serve" + std::to_string(++serial_) + ".log"));
    return child_->ready() > 0;
  }
  int port() const { return child_->port(); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::string log() const { return child_ ? child_->log() : ""; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(60s);
    return c;
  }
  // Where the store keeps a catalogue file.
  fs::path model_path(const std::string& name) const {
    for (const CatalogEntry& e : entries_) {
      if (e.name == name) return dir_.path() / "models" / ("test--" + name + "-GGUF") / sha256(e.bytes) / e.file;
    }
    throw std::logic_error(name);
  }
  JsonValue models() {
    auto c = client();
    auto res = c.Get("/speech/models");
    if (!res || res->status != 200) throw std::runtime_error("GET /speech/models failed");
    return worker::parse_json(res->body);
  }
  // The speech-*.wav files left in the temporary folder.
  std::vector<std::string> recordings_left() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("speech-", 0) == 0 && entry.path().extension() == ".wav") out.push_back(name);
    }
    return out;
  }

  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  ModelHost host_;
  std::vector<CatalogEntry> entries_;
  std::unique_ptr<ServeChild> child_;
  int serial_ = 0;
};

struct Answer {
  int status = 0;
  std::string headers;  // lower-cased names, "name: value\n" each
  std::string body;
};

// GET or POST with curl, as a client outside the program.
Answer curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  TempDir dir;
  std::string command = "curl -sS -o '" + dir.file("body") + "' -D '" + dir.file("head") + "'";
  for (const std::string& e : extra) command += " '" + e + "'";
  command += " '" + url + "'";
  std::string out;
  run_shell(command + " 2>&1", &out);
  Answer a;
  std::istringstream head(ReadFile(dir.path() / "head"));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      a.status = std::atoi(line.c_str() + line.find(' ') + 1);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    a.headers += name + ": " + line.substr(colon + 2) + "\n";
  }
  a.body = ReadFile(dir.path() / "body");
  return a;
}

std::string header(const Answer& a, const std::string& name) {
  const std::string key = name + ": ";
  const size_t at = a.headers.find(key);
  if (at == std::string::npos) return "";
  return a.headers.substr(at + key.size(), a.headers.find('\n', at) - at - key.size());
}

const JsonValue& member(const JsonValue& v, const std::string& name) {
  const JsonValue* m = v.find(name);
  if (m == nullptr) throw std::runtime_error("no member " + name + " in " + worker::json_text(v));
  return *m;
}

std::string error_code(const std::string& body) {
  const JsonValue v = worker::parse_json(body);
  const JsonValue& code = member(member(v, "error"), "code");
  return code.kind == JsonValue::string ? code.text : "null";
}

const char* const kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; media-src "
    "'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// ---- the files and the guard ---------------------------------------------------------------

TEST(PageRoutes, TheFilesGoOutWithTheirTypesAndHeadersAndTheRootWithItsPolicy) {
  PageServer s;
  ASSERT_TRUE(s.start({})) << s.log();
  const Answer root = curl(s.url("/"));
  ASSERT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(header(root, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(root, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(root, "cache-control"), "no-cache");
  EXPECT_EQ(header(root, "content-security-policy"), kPolicy);
  EXPECT_EQ(header(root, "referrer-policy"), "no-referrer");
  EXPECT_EQ(header(root, "access-control-allow-origin"), "");
  const PageFile* index = find_page_file("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(root.body, std::string(reinterpret_cast<const char*>(index->bytes), index->length));
  EXPECT_NE(root.body.find("Vosquet"), std::string::npos);

  // Every other file of the build, by its ending, without the root's policy.
  for (const PageFile& file : page_files()) {
    const std::string name = file.name;
    if (name == "index.html") continue;
    const Answer a = curl(s.url("/page/" + name));
    EXPECT_EQ(a.status, 200) << name;
    const bool css = name.size() > 4 && name.substr(name.size() - 4) == ".css";
    EXPECT_EQ(header(a, "content-type"), css ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8") << name;
    EXPECT_EQ(header(a, "x-content-type-options"), "nosniff") << name;
    EXPECT_EQ(header(a, "cache-control"), "no-cache") << name;
    EXPECT_EQ(header(a, "content-security-policy"), "") << name;
    EXPECT_EQ(a.body, std::string(reinterpret_cast<const char*>(file.bytes), file.length)) << name;
  }

  const Answer nope = curl(s.url("/page/nope.js"));
  EXPECT_EQ(nope.status, 404);
  EXPECT_NE(nope.body.find("\"message\":\"The page has no file \\\"nope.js\\\".\""), std::string::npos) << nope.body;
  EXPECT_EQ(error_code(nope.body), "null");
  // Outside the pattern: the front's own answer.
  for (const std::string path : {"/page/index.html", "/page/Main.js", "/page/../index.html"}) {
    const Answer a = curl(s.url(path), {"--path-as-is"});
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_NE(a.body.find("Invalid URL (GET "), std::string::npos) << path << " " << a.body;
  }
}

TEST(PageRoutes, AForeignHostIsRefusedOnEveryPageRoute) {
  PageServer s;
  ASSERT_TRUE(s.start({})) << s.log();
  const std::string host = "Host: attacker.example:" + std::to_string(s.port());
  for (const std::string path : {"/", "/page/main.js", "/speech/models"}) {
    const Answer a = curl(s.url(path), {"-H", host});
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(error_code(a.body), "host_not_allowed") << path;
  }
  for (const std::string path : {"/speech/load", "/speech/voices"}) {
    const Answer a = curl(s.url(path), {"-H", host, "--data-binary", "{\"model\":\"tiny-asr\"}"});
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(error_code(a.body), "host_not_allowed") << path;
  }
  EXPECT_EQ(s.models().find("recognition")->find("replacing")->kind, JsonValue::null);
  // The loopback names of the address pass.
  EXPECT_EQ(curl(s.url("/"), {"-H", "Host: localhost:" + std::to_string(s.port())}).status, 200);
}

TEST(PageRoutes, OnAnyAddressThePageIsOffWithANoteOnTheRoot) {
  PageServer s;
  const TinyModels& m = TinyModels::get();
  WriteFile(s.dir_.path() / "asr.gguf", m.asr);
  ASSERT_TRUE(s.start({"--host", "0.0.0.0", s.dir_.file("asr.gguf")})) << s.log();
  const Answer root = curl(s.url("/"));
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(header(root, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body.rfind("<!doctype html>", 0), 0u) << root.body;
  EXPECT_NE(root.body.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(root.body.find("<title>Vosquet</title>"), std::string::npos);
  EXPECT_NE(root.body.find("<p>The page of speech serve, which fetches and loads models, is on only while the server "
                           "listens on 127.0.0.1, ::1 or localhost"),
            std::string::npos);
  EXPECT_EQ(root.body.substr(root.body.size() - 5), "</p>\n");
  // No host check runs while the page is off: a foreign host gets the same note.
  EXPECT_EQ(curl(s.url("/"), {"-H", "Host: attacker.example"}).status, 404);
  struct Case {
    std::string path;
    std::vector<std::string> extra;
  };
  for (const Case& c : {Case{"/page/main.js", {}}, Case{"/page/nope.js", {}}, Case{"/speech/models", {}},
                        Case{"/speech/load", {"--data-binary", "{\"model\":\"tiny-asr\"}"}},
                        Case{"/speech/voices", {"-F", "name=x", "-F", "file=@" + s.dir_.file("asr.gguf")}}}) {
    const Answer a = curl(s.url(c.path), c.extra);
    EXPECT_EQ(a.status, 404) << c.path;
    EXPECT_EQ(header(a, "content-type"), "application/json") << c.path;
    EXPECT_EQ(error_code(a.body), "page_off") << c.path << " " << a.body;
    EXPECT_NE(a.body.find("ssh -L 8080:127.0.0.1:8080 HOST"), std::string::npos) << c.path;
  }
  // The API itself still answers.
  EXPECT_EQ(curl(s.url("/v1/models")).status, 200);
}

// ---- /speech/models and /speech/load ------------------------------------------------------

struct Events {
  int status = 0;
  std::vector<JsonValue> list;
  std::string raw;
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const JsonValue& e : list) out.push_back(e.find("type")->text);
    return out;
  }
};

// POST /speech/load, read whole; `stop` (given the events so far) may end the read early.
Events load(const PageServer& s, const std::string& body,
            const std::function<bool(const Events&)>& stop = nullptr) {
  Events events;
  auto c = s.client();
  std::string pending;
  httplib::Request req;
  req.method = "POST";
  req.path = "/speech/load";
  req.body = body;
  req.set_header("Content-Type", "application/json");
  req.response_handler = [&](const httplib::Response& res) {
    events.status = res.status;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    events.raw.append(data, n);
    if (events.status != 200) return true;
    pending.append(data, n);
    for (size_t end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      const std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
      EXPECT_EQ(event.find('\n'), std::string::npos) << event;
      events.list.push_back(worker::parse_json(event.substr(6)));
    }
    return !(stop && stop(events));
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  c.send(req, res, error);
  if (events.status == 0) events.status = res.status;
  return events;
}

TEST(PageLoad, TheModelsOfAServerWithoutModels) {
  PageServer s;
  ASSERT_TRUE(s.start({})) << s.log();
  auto c = s.client();
  auto res = c.Get("/speech/models");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const JsonValue v = worker::parse_json(res->body);
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].first, "catalog");
  for (const char* task : {"synthesis", "recognition", "detection"}) {
    EXPECT_EQ(res->body.find(std::string("\"") + task + "\":{\"held\":null,\"replacing\":null}") != std::string::npos,
              true)
        << task << " " << res->body;
  }
  const JsonValue& models = member(member(v, "catalog"), "models");
  ASSERT_EQ(models.elements.size(), s.entries_.size());
  EXPECT_EQ(member(models.elements[0], "name").text, "tiny-asr");
}

TEST(PageLoad, RefusesBodiesAndNamesItCannotLoad) {
  PageServer s;
  ASSERT_TRUE(s.start({})) << s.log();
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::string send = "Send {\\\"model\\\": NAME}, the name of a model of the catalog.";
  const std::string file = "The page loads the models of the catalog alone, by the names speech models lists; give "
                           "speech serve a model file on its command line.";
  for (const Case& c : {Case{"{\"model\":5}", 400, "invalid_value", send},
                        Case{"{\"model\":\"tiny-asr\",\"more\":1}", 400, "invalid_value", send},
                        Case{"[\"tiny-asr\"]", 400, "invalid_value", send}, Case{"tiny-asr", 400, "invalid_value", send},
                        Case{"", 400, "invalid_value", send}, Case{"{}", 400, "invalid_value", send},
                        Case{"{\"model\":\"a.gguf\"}", 400, "invalid_value", file},
                        Case{"{\"model\":\"/tmp/A.GGUF\"}", 400, "invalid_value", file},
                        Case{"{\"model\":\"no-such-model\"}", 404, "model_not_found", "no-such-model"},
                        Case{"{\"model\":\"tiny-asr:q9\"}", 404, "model_not_found", "q9"}}) {
    const Events e = load(s, c.body);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(error_code(e.raw), c.code) << c.body;
    EXPECT_NE(e.raw.find(c.message), std::string::npos) << c.body << " " << e.raw;
    EXPECT_NE(e.raw.find("\"param\":\"model\""), std::string::npos) << c.body;
  }
  for (const char* task : {"synthesis", "recognition", "detection"}) {
    EXPECT_EQ(member(member(s.models(), task), "replacing").kind, JsonValue::null) << task;
  }
}

TEST(PageLoad, FetchesWithProgressThenLoadsSwapsAndSkipsTheFetchOnceInPlace) {
  PageServer s;
  ASSERT_TRUE(s.start({})) << s.log();
  s.host_.slow_piece = s.entries_[1].bytes.size() / 8 + 1;
  const Events first = load(s, "{\"model\":\"tiny-asr-slow\"}");
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::vector<std::string> types = first.types();
  ASSERT_GE(types.size(), 4u) << first.raw;
  EXPECT_EQ(types[types.size() - 2], "load") << first.raw;
  EXPECT_EQ(types.back(), "loaded") << first.raw;
  EXPECT_GE(std::count(types.begin(), types.end(), "fetch"), 2) << first.raw;
  uint64_t last = 0;
  for (const JsonValue& e : first.list) {
    if (e.find("type")->text != "fetch") continue;
    EXPECT_EQ(e.members.size(), 3u);
    EXPECT_EQ(member(e, "total").text, std::to_string(s.entries_[1].bytes.size()));
    const uint64_t done = std::stoull(member(e, "done").text);
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_EQ(first.raw.find("data: {\"type\":\"load\"}\n\n"), first.raw.find("data: {\"type\":\"load\""));
  const JsonValue& loaded = first.list.back();
  EXPECT_EQ(member(loaded, "task").text, "recognition");
  EXPECT_EQ(member(member(loaded, "held"), "name").text, "tiny-asr-slow");
  EXPECT_EQ(member(member(loaded, "held"), "path").text, s.model_path("tiny-asr-slow").string());
  EXPECT_EQ(first.raw.find("\"held\":{\"name\":\"tiny-asr-slow\",\"path\":"), first.raw.find("\"held\":"));
  EXPECT_NE(s.log().find("Loaded "), std::string::npos) << s.log();

  const JsonValue after = s.models();
  EXPECT_EQ(member(member(member(after, "recognition"), "held"), "name").text, "tiny-asr-slow");
  EXPECT_EQ(member(member(after, "recognition"), "replacing").kind, JsonValue::null);
  // The held model answers the API by its general name.
  auto c = s.client();
  auto list = c.Get("/v1/models");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"object\":\"model\""), std::string::npos) << list->body;

  // In place already: no note and no fetch.
  const Events again = load(s, "{\"model\":\"tiny-asr-slow\"}");
  EXPECT_EQ(again.types(), (std::vector<std::string>{"load", "loaded"})) << again.raw;
}

// A model made from its publisher's files is made by the load as `speech pull` makes it: its
// files fetched with progress, the import said in a note, nothing on the server's terminal, and
// the file where `speech pull` finds it made.
TEST(PageLoad, MakesAModelFromItsPublishersFilesWhereSpeechPullFindsIt) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  PageServer s;
  ASSERT_NO_FATAL_FAILURE(s.add_made_model());
  ASSERT_TRUE(s.start({})) << s.log();
  const Events made = load(s, "{\"model\":\"tiny-asr-made\"}");
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::vector<std::string> types = made.types();
  ASSERT_GE(types.size(), 2u) << made.raw;
  EXPECT_EQ(types[types.size() - 2], "load") << made.raw;
  ASSERT_EQ(types.back(), "loaded") << made.raw << "\n" << s.log();
  EXPECT_GE(std::count(types.begin(), types.end(), "fetch"), 1) << made.raw;
  bool preparing = false;
  for (const JsonValue& e : made.list) {
    if (e.find("type")->text != "note") continue;
    const std::string& text = member(e, "message").text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.front(), ' ') << text;
    preparing = preparing || text.rfind("Preparing the model\u2026 tiny-asr-made", 0) == 0;
  }
  EXPECT_TRUE(preparing) << made.raw;
  for (const auto& [file, bytes] : PublishedCheckpoint::get().files) {
    EXPECT_EQ(s.host_.ranges(file).size(), 1u) << file;
  }
  const std::string path = member(member(made.list.back(), "held"), "path").text;
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_EQ(s.log().find("Preparing the model"), std::string::npos) << s.log();
  EXPECT_FALSE(fs::exists(s.dir_.path() / "models" / "sources")) << "the publisher's files are removed";

  // `speech pull` finds the file made; the page loads it again without a fetch.
  std::string command = "env";
  for (const std::string& e : s.env()) command += " '" + e + "'";
  std::string out;
  EXPECT_EQ(run_shell(command + " SPEECH_NO_UPDATE_CHECK=1 '" SPEECH_TESTHOST "' pull tiny-asr-made 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("tiny-asr-made is fetched already"), std::string::npos) << out;
  EXPECT_NE(out.find(path + "\n"), std::string::npos) << out;
  const Events again = load(s, "{\"model\":\"tiny-asr-made\"}");
  EXPECT_EQ(again.types(), (std::vector<std::string>{"load", "loaded"})) << again.raw;
}

TEST(PageLoad, ASecondLoadOfTheTaskIsRefusedWhileALoadOfAnotherTaskProceeds) {
  PageServer s;
  ASSERT_TRUE(s.start({})) << s.log();
  s.host_.slow_piece = s.entries_[1].bytes.size() / 30 + 1;
  s.host_.slow_hold = s.entries_[1].bytes.size() / 2;
  std::atomic<bool> fetching{false};
  Events slow;
  std::thread first([&] {
    slow = load(s, "{\"model\":\"tiny-asr-slow\"}", [&](const Events& e) {
      if (!e.list.empty() && e.list.back().find("type")->text == "fetch") fetching = true;
      return false;
    });
  });
  ASSERT_TRUE(Eventually([&] { return fetching.load(); }));
  const Events refused = load(s, "{\"model\":\"tiny-asr\"}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error_code(refused.raw), "model_loading");
  EXPECT_NE(refused.raw.find("\"message\":\"The speech recognition model is being replaced by tiny-asr-slow; wait until "
                             "it is in place.\",\"type\":\"invalid_request_error\",\"param\":\"model\""),
            std::string::npos)
      << refused.raw;
  const JsonValue during = s.models();
  EXPECT_EQ(member(member(during, "recognition"), "replacing").text, "tiny-asr-slow");
  EXPECT_EQ(member(member(during, "recognition"), "held").kind, JsonValue::null);
  // Another task loads meanwhile.
  const Events other = load(s, "{\"model\":\"tiny-vad\"}");
  EXPECT_EQ(other.types().back(), "loaded") << other.raw;
  EXPECT_EQ(member(member(member(s.models(), "detection"), "held"), "name").text, "tiny-vad");
  s.host_.slow_hold = 0;
  s.host_.slow_piece = 0;
  first.join();
  EXPECT_EQ(slow.types().back(), "loaded") << slow.raw;
}

TEST(PageLoad, AClientThatLeavesStopsTheFetchKeepsTheHeldModelAndTheNextLoadResumes) {
  PageServer s;
  WriteFile(s.dir_.path() / "asr.gguf", TinyModels::get().asr);
  ASSERT_TRUE(s.start({s.dir_.file("asr.gguf")})) << s.log();
  const std::string file = "asr-slow.gguf";
  const size_t size = s.entries_[1].bytes.size();
  // Forty seconds for the whole file: the client leaves once bytes have come (the first reports
  // may come before any), and the fetch must still be under way when the server sees it gone,
  // however loaded the machine.
  s.host_.slow_piece = size / 400 + 1;
  const Events left = load(s, "{\"model\":\"tiny-asr-slow\"}", [](const Events& e) {
    return std::any_of(e.list.begin(), e.list.end(), [](const JsonValue& event) {
      return event.find("type")->text == "fetch" && member(event, "done").text != "0";
    });
  });
  EXPECT_EQ(left.status, 200);
  // The mark goes, the held model stays, the download stops with a part kept.
  ASSERT_TRUE(Eventually([&] {
    return member(member(s.models(), "recognition"), "replacing").kind == JsonValue::null;
  }))
      << s.log();
  const JsonValue after = s.models();
  const JsonValue& held = member(member(after, "recognition"), "held");
  ASSERT_EQ(held.kind, JsonValue::object);
  EXPECT_EQ(member(held, "name").kind, JsonValue::null);
  EXPECT_EQ(member(held, "path").text, s.dir_.file("asr.gguf"));
  const fs::path part = s.model_path("tiny-asr-slow").string() + ".part";
  ASSERT_TRUE(Eventually([&] { return fs::exists(part); }));
  // The host's response ends once curl is gone, with no request after it.
  ASSERT_TRUE(Eventually([&] { return s.host_.sending(file) == 0; })) << "the download went on";
  EXPECT_EQ(s.host_.ranges(file).size(), 1u);
  const size_t sent = s.host_.sent(file);
  EXPECT_LT(sent, size);
  EXPECT_FALSE(fs::exists(s.model_path("tiny-asr-slow")));
  const uintmax_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);

  s.host_.slow_piece = 0;
  const Events resumed = load(s, "{\"model\":\"tiny-asr-slow\"}");
  ASSERT_EQ(resumed.status, 200);
  ASSERT_FALSE(resumed.list.empty()) << resumed.raw;
  EXPECT_EQ(resumed.types().front(), "note") << resumed.raw;
  // The note names the file it resumes and where ("resuming asr-slow.gguf at 4 kB of 322 kB").
  const std::string resuming = member(resumed.list.front(), "message").text;
  EXPECT_EQ(resuming.rfind("resuming ", 0), 0u) << resumed.raw;
  EXPECT_NE(resuming.find(" at "), std::string::npos) << resumed.raw;
  EXPECT_EQ(resumed.types().back(), "loaded") << resumed.raw;
  EXPECT_EQ(s.host_.ranges(file).back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(ReadFile(s.model_path("tiny-asr-slow")), s.entries_[1].bytes);
}

TEST(PageLoad, AStopDuringAFetchEndsTheServerWithoutWaitingForTheDownload) {
  PageServer s;
  ASSERT_TRUE(s.start({})) << s.log();
  s.host_.slow_piece = 1000;  // minutes for the whole file
  std::atomic<bool> fetching{false};
  std::thread client([&] {
    load(s, "{\"model\":\"tiny-asr-slow\"}", [&](const Events& e) {
      if (!e.list.empty()) fetching = true;
      return false;
    });
  });
  ASSERT_TRUE(Eventually([&] { return fetching.load(); }));
  s.child_->signal(SIGINT);
  EXPECT_EQ(s.child_->wait_exit(30s), 0) << s.log();
  client.join();
  EXPECT_FALSE(fs::exists(s.model_path("tiny-asr-slow")));
}

TEST(PageLoad, AFailedFetchEndsTheStreamWithItsErrorClearsTheMarkAndKeepsTheHeldModel) {
  PageServer s;
  ASSERT_TRUE(s.start({"tiny-asr"})) << s.log();
  const Events failed = load(s, "{\"model\":\"tiny-missing\"}");
  ASSERT_EQ(failed.status, 200);
  const std::vector<std::string> types = failed.types();
  ASSERT_EQ(types.back(), "error") << failed.raw;
  EXPECT_EQ(std::count(types.begin(), types.end(), std::string("load")), 0) << failed.raw;
  const JsonValue& error = member(failed.list.back(), "error");
  EXPECT_EQ(member(error, "code").text, "io");
  EXPECT_NE(member(error, "message").text.find("404"), std::string::npos) << failed.raw;
  const JsonValue after = s.models();
  EXPECT_EQ(member(member(after, "recognition"), "replacing").kind, JsonValue::null);
  EXPECT_EQ(member(member(member(after, "recognition"), "held"), "name").text, "tiny-asr");
}

TEST(PageLoad, AFailedSwapLeavesTheTaskWithoutAModel) {
  PageServer s;
  ASSERT_TRUE(s.start({"tiny-asr"})) << s.log();
  EXPECT_EQ(member(member(member(s.models(), "recognition"), "held"), "name").text, "tiny-asr");
  const Events failed = load(s, "{\"model\":\"mislabelled\"}");
  ASSERT_EQ(failed.status, 200);
  const std::vector<std::string> types = failed.types();
  ASSERT_GE(types.size(), 2u) << failed.raw;
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"load", "error"}))
      << failed.raw;
  const JsonValue& error = member(failed.list.back(), "error");
  EXPECT_EQ(member(error, "code").text, "model_file");
  EXPECT_NE(member(error, "message").text.find("is a speech detection model, where the catalog says recognition"),
            std::string::npos)
      << failed.raw;
  EXPECT_EQ(worker::json_text(member(s.models(), "recognition")), "{\"held\":null,\"replacing\":null}");
  auto c = s.client();
  httplib::UploadFormDataItems form = {{"file", "RIFF", "a.wav", "audio/wav"}, {"model", "x", "", ""}};
  auto res = c.Post("/v1/audio/transcriptions", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404) << res->body;
  // A good load fills the slot again.
  EXPECT_EQ(load(s, "{\"model\":\"tiny-asr\"}").types().back(), "loaded");
}

// ---- /speech/voices -----------------------------------------------------------------------

std::string wave_bytes(int samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) pcm[static_cast<size_t>(i)] = static_cast<int16_t>((i * 37) % 2000);
  return wave_of(pcm, 16000);
}

TEST(PageVoices, AddsAVoiceFromARecordingAndRefusesAllElseLeavingNoTemporaryFile) {
  PageServer s;
  // Without a synthesis model.
  ASSERT_TRUE(s.start({}, {}, SPEECH_TESTING_PROGRAM)) << s.log();
  {
    auto c = s.client();
    auto res = c.Post("/speech/voices", httplib::UploadFormDataItems{{"name", "v", "", ""},
                                                                         {"file", wave_bytes(100), "v.wav", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(error_code(res->body), "model_not_found");
  }
  fixtures::TestModel speaker{"irodori-tts", "Test Speaker"};
  const std::string tts = fixtures::write_test_model(s.dir_.path(), speaker, "tts.gguf");
  ASSERT_TRUE(s.start({tts}, {}, SPEECH_TESTING_PROGRAM)) << s.log();
  auto c = s.client();
  struct Case {
    httplib::UploadFormDataItems form;
    int status;
    std::string code;
  };
  const std::string gguf = ReadFile(tts);
  for (const Case& k : {Case{{{"file", wave_bytes(100), "v.wav", ""}}, 400, "missing_required_parameter"},
                        Case{{{"name", "v", "", ""}, {"file", wave_bytes(100), "", ""}}, 400,
                             "missing_required_parameter"},
                        Case{{{"name", "v", "n.txt", ""}, {"file", wave_bytes(100), "v.wav", ""}}, 400,
                             "missing_required_parameter"},
                        Case{{{"name", "v", "", ""}, {"file", gguf, "voice.gguf", ""}}, 400, "unsupported_value"},
                        Case{{{"name", "v", "", ""}, {"file", "RIFF\0\0\0\0WAVX"s, "v.wav", ""}}, 400, "unsupported_value"},
                        Case{{{"name", "v", "", ""}, {"file", "", "v.wav", ""}}, 400, "unsupported_value"},
                        // WAVE outside, not a recording the engine can read: the client's fault, told
                        // in the words of its upload.
                        Case{{{"name", "v", "", ""}, {"file", "RIFF\4\0\0\0WAVE"s, "v.wav", ""}}, 400, "invalid_value"},
                        Case{{{"name", "v", "", ""}, {"file", "RIFF\x24\0\0\0WAVEfmt \x40\0\0\0\1\0"s, "v.wav", ""}},
                             400, "invalid_value"},
                        Case{{{"name", "v", "", ""}, {"file", wave_bytes(100).substr(0, 36) + "LIST\4\0\0\0abcd", "v.wav", ""}},
                             400, "invalid_value"}}) {
    auto res = c.Post("/speech/voices", k.form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    EXPECT_EQ(error_code(res->body), k.code) << res->body;
    EXPECT_NE(res->body.find("\"param\":\"file\""), std::string::npos) << res->body;
    // Nothing of the server's own files: neither its temporary folder nor its file's name.
    EXPECT_EQ(res->body.find(s.tmp_.string()), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("speech-"), std::string::npos) << res->body;
  }
  // Not a form at all.
  auto plain = c.Post("/speech/voices", "name=v", "application/x-www-form-urlencoded");
  ASSERT_TRUE(plain);
  EXPECT_EQ(error_code(plain->body), "missing_required_parameter");
  EXPECT_EQ(s.recordings_left(), std::vector<std::string>{});

  auto res = c.Post("/speech/voices", httplib::UploadFormDataItems{{"name", "Mine <b>", "", ""},
                                                                       {"file", wave_bytes(1600), "v.wav", "audio/wav"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const JsonValue v = worker::parse_json(res->body);
  const JsonValue& held = member(v, "held");
  EXPECT_EQ(member(held, "path").text, tts);
  EXPECT_NE(res->body.find("Mine <b>"), std::string::npos) << res->body;
  EXPECT_NE(s.log().find("Added the voice Mine <b> to Test Speaker"), std::string::npos) << s.log();
  EXPECT_EQ(s.recordings_left(), std::vector<std::string>{});
  // The voice speaks.
  auto spoken = c.Post("/v1/audio/speech", "{\"model\":\"Test Speaker\",\"input\":\"hi\",\"voice\":\"Mine <b>\"}",
                       "application/json");
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->status, 200) << spoken->body;
}

// The page with one synthesis model, where a test adds voices by name from one recording.
class VoiceNames : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::TestModel speaker{"irodori-tts", "Test Speaker"};
    const std::string tts = fixtures::write_test_model(s.dir_.path(), speaker, "tts.gguf");
    ASSERT_TRUE(s.start({tts}, {}, SPEECH_TESTING_PROGRAM)) << s.log();
    c = std::make_unique<httplib::Client>(s.client());
  }
  httplib::Result add(const std::string& name) {
    return c->Post("/speech/voices", httplib::UploadFormDataItems{{"name", name, "", ""},
                                                                 {"file", recording, "v.wav", "audio/wav"}});
  }

  PageServer s;
  std::unique_ptr<httplib::Client> c;  // once the server has started
  const std::string recording = wave_bytes(1600);
};

TEST_F(VoiceNames, NamesAreShortAndPrintableAndAModelTakesABoundedNumber) {
  // Besides controls and slashes: text read backwards (U+202E), invisible (U+200B, U+FEFF,
  // U+2060) and line or paragraph separators (U+2028, U+2029), and names of blanks alone.
  for (const std::string& name : std::vector<std::string>{"../../x", "a/b\0c"s, "back\\slash", std::string(100000, 'n'), std::string(65, 'n'),
                                 "esc\x1b[2J", "del\x7f", "bad\xff", "c1\xc2\x85", ""s,
                                 "\xe2\x80\xae" "evil", "\xe2\x80\x8b", "a\xe2\x80\x8b" "b", "a\xe2\x80\xa8" "b", "a\xe2\x80\xa9" "b",
                                 "\xef\xbb\xbf" "bom", "word\xe2\x81\xa0joiner", " \xc2\xa0\xe3\x80\x80 "}) {
    auto res = add(name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << name.substr(0, 40) << ": " << res->body.substr(0, 300);
    EXPECT_EQ(error_code(res->body), "invalid_value") << res->body.substr(0, 300);
    EXPECT_NE(res->body.find("\"param\":\"name\""), std::string::npos) << res->body.substr(0, 300);
    // The answer does not echo a long name back.
    EXPECT_LT(res->body.size(), 1000u);
  }
  EXPECT_EQ(s.recordings_left(), std::vector<std::string>{});
  // Names at the bounds, in other scripts and with punctuation, are voices; the blanks at their
  // ends (a space, NBSP, U+3000) are trimmed away, so a name of 64 bytes may come with more.
  for (const std::string& name : std::vector<std::string>{std::string(64, 'n'), "\xe5\xa3\xb0 two", "Mine <b> (2)",
                                                          " lead", "\xc2\xa0nbsp\xe3\x80\x80",
                                                          "\xe3\x80\x80" + std::string(64, 'm') + " "}) {
    auto res = add(name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body.substr(0, 300);
  }
  // Trimmed, they are the names their blanks hid.
  for (const char* name : {"lead", "nbsp"}) {
    auto again = add(name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400) << name << ": " << again->body;
  }
  // A refused add takes no place: a name already taken is the engine's refusal, and 29 more
  // still fit under the cap of 32.
  auto taken = add("Mine <b> (2)");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 400) << taken->body;
  int added = 6;
  for (; added < 32; ++added) {
    auto res = add("voice " + std::to_string(added));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << added << ": " << res->body.substr(0, 300);
  }
  auto full = add("one more");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 400) << full->body;
  EXPECT_NE(full->body.find("32 voices"), std::string::npos) << full->body;
  EXPECT_NE(full->body.find("\"param\":\"name\""), std::string::npos) << full->body;
  EXPECT_EQ(s.recordings_left(), std::vector<std::string>{});
}

// Names that show nothing (fillers, blank patterns, marks or selectors alone, a placeholder) are
// refused, and a name is one voice however its accents are composed.
TEST_F(VoiceNames, NamesShowALetterOrDigitAndAreOneVoiceInEitherComposition) {
  // U+3164, U+115F U+1160, U+2800, U+034F, U+FE0F, U+0301, U+E0100, U+FFFC, and some between blanks.
  for (const std::string& name : {"\xe3\x85\xa4"s, "\xe1\x85\x9f\xe1\x85\xa0"s, "\xe2\xa0\x80"s, "\xcd\x8f"s,
                                  "\xef\xb8\x8f"s, "\xcc\x81"s, "\xf3\xa0\x84\x80"s, "\xef\xbf\xbc"s,
                                  " \xe3\x85\xa4\xe2\xa0\x80 "s}) {
    auto res = add(name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find("has no letter or digit to tell it by"), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("\"param\":\"name\""), std::string::npos) << res->body;
  }
  EXPECT_EQ(s.recordings_left(), std::vector<std::string>{});
  // "café" composed, then with its accent apart: one voice, named in the composed form.
  auto composed = add("caf\xc3\xa9");
  ASSERT_TRUE(composed);
  EXPECT_EQ(composed->status, 200) << composed->body;
  auto apart = add("cafe\xcc\x81");
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->status, 400) << apart->body;
  auto marked = add("cafe\xcc\x81 2");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->status, 200) << marked->body;
  EXPECT_NE(marked->body.find("caf\xc3\xa9 2"), std::string::npos) << marked->body;
  EXPECT_EQ(marked->body.find("cafe\xcc\x81"), std::string::npos) << marked->body;
  // A request names the voice either way.
  for (const char* voice : {"caf\xc3\xa9", "cafe\xcc\x81"}) {
    auto spoken = c->Post("/v1/audio/speech", std::string("{\"input\":\"hi\",\"voice\":\"") + voice + "\"}",
                         "application/json");
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->status, 200) << spoken->body.substr(0, 300);
  }
}

TEST(PageVoices, ARecordingFileIsMadeNewAndOwnerOnlyAndNeverReplacesOrFollowsWhatIsThere) {
  TempDir dir;
  bool created = false;
  const std::string path = dir.file("speech-0000000000000000.wav");
  const mode_t mask = ::umask(0);
  const tovami::support::Err made = tovami::platform::write_new_private_file(path, "RIFF....WAVE", &created);
  ::umask(mask);
  ASSERT_EQ(made, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(ReadFile(path), "RIFF....WAVE");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file there already is neither written nor claimed.
  EXPECT_NE(tovami::platform::write_new_private_file(path, "other", &created), nullptr);
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFile(path), "RIFF....WAVE");
  // Nor is a link, whether or not its target exists.
  const std::string target = dir.file("target"), link = dir.file("link.wav");
  fs::create_symlink(target, link);
  EXPECT_NE(tovami::platform::write_new_private_file(link, "x", &created), nullptr);
  EXPECT_FALSE(created);
  EXPECT_FALSE(fs::exists(target));
}

// ---- --open -------------------------------------------------------------------------------

TEST(ServeOpen, OpensThePageWithTheOpenerOnThePathAndOnlyLogsItsFailure) {
  PageServer s;
  const fs::path bin = s.dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = s.dir_.path() / "opened";
  WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\nexit \"${OPENER_STATUS:-0}\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";
  ASSERT_TRUE(s.start({"--open"}, {path})) << s.log();
  ASSERT_TRUE(Eventually([&] { return !ReadFile(opened).empty(); })) << s.log();
  EXPECT_EQ(ReadFile(opened), "http://127.0.0.1:" + std::to_string(s.port()) + "/\n");
  EXPECT_NE(s.log().find("No model yet: pick one of each task on the page"), std::string::npos);
  EXPECT_EQ(curl(s.url("/health")).status, 200);
  EXPECT_EQ(s.log().find("Cannot open a browser"), std::string::npos);

  // A failing opener is logged, and the server goes on.
  fs::remove(opened);
  ASSERT_TRUE(s.start({"--open"}, {path, "OPENER_STATUS=3"})) << s.log();
  ASSERT_TRUE(Eventually([&] { return s.log().find("Cannot open a browser") != std::string::npos; })) << s.log();
  EXPECT_NE(s.log().find("Cannot open a browser (error 3); open the address above in one"), std::string::npos);
  EXPECT_EQ(curl(s.url("/health")).status, 200);
  // None on the path at all.
  ASSERT_TRUE(s.start({"--open"}, {"PATH=" + (s.dir_.path() / "empty").string()})) << s.log();
  ASSERT_TRUE(Eventually([&] { return s.log().find("Cannot open a browser (error 127)") != std::string::npos; }))
      << s.log();
  EXPECT_EQ(curl(s.url("/health")).status, 200);
}

// ---- the page in Chromium -------------------------------------------------------------------

// A WAVE of espeak-ng speech at 16 kHz for the fake microphone, made in the folder; empty
// when espeak-ng or sox fail.
std::string spoken_wav(const fs::path& folder) {
  const std::string raw = (folder / "espeak.wav").string(), out = (folder / "spoken.wav").string();
  std::string log;
  if (run_shell("espeak-ng -w '" + raw + "' 'Hello world, this is a test of the page.' 2>&1", &log) != 0 ||
      run_shell("sox -q '" + raw + "' -r 16000 -c 1 -b 16 '" + out + "' pad 0.5 0.5 2>&1", &log) != 0) {
    return std::string();
  }
  return out;
}

std::vector<std::string> page_scripts() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(TOVAMI_SOURCE_DIR) / "speech/server/page_tests", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 9 && name.substr(name.size() - 9) == ".test.mjs") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The models a script asks for on a line "// serve: MODEL ..." of its first lines: catalogue
// names, or tts-file:PATH, asr-file:PATH, vad-file:PATH and irodori-file:PATH (Irodori-TTS) for
// a tiny model written at PATH (relative, with any bytes but blanks) under a folder of the
// test, given as a file.
std::vector<std::string> script_models(const std::string& text, const fs::path& folder) {
  std::vector<std::string> models;
  std::istringstream lines(text);
  std::string line;
  const TinyModels& tiny = TinyModels::get();
  const std::map<std::string, const std::string*> kinds = {
      {"tts-file:", &tiny.tts}, {"asr-file:", &tiny.asr}, {"vad-file:", &tiny.vad},
      {"irodori-file:", &tiny.irodori}};
  for (int i = 0; i < 20 && std::getline(lines, line); ++i) {
    if (line.rfind("// serve:", 0) != 0) continue;
    std::istringstream words(line.substr(9));
    for (std::string w; words >> w;) {
      bool file = false;
      for (const auto& [prefix, bytes] : kinds) {
        if (w.rfind(prefix, 0) != 0) continue;
        const fs::path path = folder / w.substr(prefix.size());
        fs::create_directories(path.parent_path());
        WriteFile(path, *bytes);
        models.push_back(path.string());
        file = true;
      }
      if (!file) models.push_back(w);
    }
  }
  return models;
}

class PageBrowser : public ::testing::TestWithParam<std::string> {};

// Each script of page_tests/ under Node's test runner, against a server of its own holding the
// models its "// serve:" line names, with Chromium on its page.
TEST_P(PageBrowser, Script) {
  const fs::path script = fs::path(TOVAMI_SOURCE_DIR) / "speech/server/page_tests" / GetParam();
  PageServer s;
  // A line "// made:" puts tiny-asr-made, made from its publisher's files, in the catalogue.
  if (ReadFile(script).find("\n// made:") != std::string::npos) {
    TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
    ASSERT_NO_FATAL_FAILURE(s.add_made_model());
  }
  // The word "stand-in-speaker" is the stand-in synthesis family without voices, which makes
  // them from recordings, served by the program built over the stand-in families.
  std::vector<std::string> models = script_models(ReadFile(script), s.dir_.path() / "given");
  std::string program = SPEECH_TESTHOST;
  for (std::string& word : models) {
    if (word != "stand-in-speaker") continue;
    fixtures::TestModel speaker{"irodori-tts", "Test Speaker"};
    speaker.voices = {};
    word = fixtures::write_test_model(s.dir_.path(), speaker, "speaker.gguf");
    program = SPEECH_TESTING_PROGRAM;
  }
  ASSERT_TRUE(s.start(models, {}, program)) << s.log();
  const fs::path files = s.dir_.path() / "files";
  fs::create_directories(files);
  const std::string command = "cd '" + s.dir_.path().string() + "' && SPEECH_PAGE_URL='" + s.url("/") +
                              "' TOVAMI_CHROMIUM='" TOVAMI_CHROMIUM "' TOVAMI_NODE_MODULES='" TOVAMI_NODE
                              "/node_modules' SPEECH_TEST_WAV='" + spoken_wav(s.dir_.path()) + "' SPEECH_TEST_FILES='" +
                              files.string() + "' SPEECH_TEST_HOST='" + s.host_.base() + "' HOME='" +
                              s.dir_.path().string() + "' node --test --test-reporter=tap '" + script.string() + "'";
  std::string out;
  const int status = run_shell(command + " 2>&1", &out);
  EXPECT_EQ(status, 0) << out << "\n--- server log ---\n" << s.log();
}

INSTANTIATE_TEST_SUITE_P(Page, PageBrowser, ::testing::ValuesIn(page_scripts()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.size() - 9);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace speech::server

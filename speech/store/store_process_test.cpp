// The real speech_testhost run as a child against a loopback model host started here: pulls
// with progress, resumes after kill -9, refused downloads, lock waits, listings, removals, the
// release check on a pty and update on a fake installed layout.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/support/model_pins.h"
#include "core/support/url_escape.h"
#include "platform/speech/speech_store_os.h"
#include "speech/import/import.h"
#include "httplib.h"
#include "speech/store/deployment.h"
#include "speech/store/fetch.h"
#include "speech/testing/file_bytes.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/worker/failure.h"
#include "testsupport/wait.h"
#include "testsupport/files.h"

namespace speech::store {
namespace {

namespace fs = std::filesystem;
using tovami::testsupport::Eventually;
using fixtures::sha256;
using tovami::testsupport::ReadFile;
using tovami::testsupport::WriteFile;
using fixtures::TempDir;

// The generator and seed fix the bytes, so a test file has the same content and digest on every
// run. Noise also makes a misplaced or repeated block visible when a fetched file is compared with
// its source, which a run of one letter would hide.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// The search goes on one byte past the last hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The model host and release page: files by name, each with its fault.
class TestHost {
 public:
  // The order matters: the routes are in place before the thread starts to listen, and the port is
  // bound on the calling thread, so base() and port() are valid as soon as the constructor
  // returns. The last wait keeps a test from sending a request, or the destructor from stopping
  // the server, before it listens.
  TestHost() {
    server_.Get(R"(/releases/latest)", [this](const httplib::Request&, httplib::Response& res) {
      ++release_queries;
      std::lock_guard lock(mutex_);
      res.status = 302;
      res.set_header("Location", release_target);
    });
    server_.Get(R"(/releases)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server_.Get(R"(/releases/tag/(.*))", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // The captured part includes the tag: /releases/download/v0.9.0/install.sh looks up
    // "v0.9.0/install.sh", which is how the keys given to set_release_files must be written.
    server_.Get(R"(/releases/download/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const auto it = release_files.find(req.matches[1]);
      if (it == release_files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Every file is reached through a redirect, as the real host does.
    server_.Get(R"(/(.*)/resolve/([0-9a-f]+)/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      // Only the file name goes into the new address: /test/tiny-GGUF/resolve/111.../tiny.gguf
      // leads to /blob/tiny.gguf. The repository and revision are not compared with anything, so
      // file names must be unique over all models of a test.
      res.set_header("Location", "/blob/" + std::string(req.matches[3]));
    });
    server_.Get(R"(/blob/(.*))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    // The system picks a free port, so several test processes can run side by side.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~TestHost() {
    // stop() makes listen_after_bind() return, and only then can the join end. The join must come
    // before the members go, because the handlers use the maps and the mutex, and a std::thread
    // destroyed while joinable terminates the process.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

  void add(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = bytes;
  }
  // Counts requests for the file's bytes, answered or refused; the redirect before them is not
  // counted. A name nobody asked for gives 0, so tests use this to show that nothing was fetched.
  int gets(const std::string& name) {
    std::lock_guard lock(mutex_);
    return gets_[name];
  }
  // One entry for each request in order of arrival, with an empty string where the request had no
  // Range header. The copy is made under the lock, so the caller may keep it while the server goes
  // on.
  std::vector<std::string> ranges(const std::string& name) {
    std::lock_guard lock(mutex_);
    return ranges_[name];
  }
  // The files being sent now.
  int connections() const { return connections_.load(); }

  void set_release(const std::string& target) {
    // The handler reads the target on a server thread, so a test that changes it between two runs
    // has to go through this lock.
    std::lock_guard lock(mutex_);
    release_target = target;
  }
  void set_release_files(std::map<std::string, std::string> files) {
    std::lock_guard lock(mutex_);
    release_files = std::move(files);
  }
  // Bytes a slow file sends every 100 ms; 0 sends at once.
  std::atomic<size_t> slow_piece{0};
  std::atomic<int> release_queries{0};
  // The default is newer than the 0.8.11 the tested program reports, so an update is on offer
  // unless a test sets another target.
  std::string release_target = "/releases/tag/v0.9.0";
  std::map<std::string, std::string> release_files;

 private:
  // The fault is picked by a word in the file's name: "missing" is refused, "extra" gets one byte
  // more, "norange" ignores the Range, "early" breaks off at half and "slow" is paced. The bytes
  // are copied out under the lock and sent without it, so a slow transfer does not hold up the
  // counters or other requests.
  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      const auto it = files_.find(name);
      ++gets_[name];
      // Recorded before the fault is looked at, so refused requests show up in gets() and ranges()
      // as well.
      ranges_[name].push_back(req.get_header_value("Range"));
      if (it == files_.end() || name.find("missing") != std::string::npos) {
        res.status = 404;
        return;
      }
      bytes = it->second;
    }
    // A file the catalogue gives as 5000 bytes goes out as 5001, with a matching length in the
    // answer. The client can notice the excess only by comparing with the catalogue's size.
    if (name.find("extra") != std::string::npos) bytes.push_back('!');
    if (name.find("norange") != std::string::npos) {
      res.status = 200;  // the whole file, whatever the request asked for
      res.set_content(bytes, "application/octet-stream");
      return;
    }
    const bool early = name.find("early") != std::string::npos;
    const bool slow = name.find("slow") != std::string::npos;
    // The provider runs after serve() has returned, so the bytes need an owner that lives as long
    // as the transfer. The lambda's copy of the shared pointer is that owner.
    auto shared = std::make_shared<std::string>(std::move(bytes));
    // Raised here and lowered by the callback at the end of the transfer, whether it succeeded or
    // broke off. Refused requests and "norange" files return earlier and are never part of the
    // count.
    ++connections_;
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [this, shared, early, slow](size_t offset, size_t length, httplib::DataSink& sink) {
                               // For 100000 bytes the limit is 50000: a request from byte 0 gets
                               // the first 50000, and the false return then drops the connection
                               // short of the announced length. When the request starts past the
                               // half, the inner minimum makes the count 0 instead of letting the
                               // unsigned subtraction wrap.
                               if (early && offset + length > shared->size() / 2) {
                                 sink.write(shared->data() + offset, shared->size() / 2 - std::min(offset, shared->size() / 2));
                                 return false;
                               }
                               // Read anew for every piece, so a test can change the pace during a
                               // transfer. A piece of 4000 bytes each 100 ms is 40 kB/s, or ten
                               // seconds for the 400000 bytes of tiny-slow.gguf; 8000 takes five
                               // seconds and 40000 one.
                               size_t piece = slow ? slow_piece.load() : 0;
                               if (piece == 0) piece = length;
                               const size_t n = std::min(piece, length);
                               if (slow && slow_piece.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               // Sending less than `length` is allowed: the server calls the
                               // provider again with the offset moved on until the whole range is
                               // sent.
                               return sink.write(shared->data() + offset, n);
                             },
                             [this](bool) { --connections_; });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> gets_;
  std::map<std::string, std::vector<std::string>> ranges_;
  std::atomic<int> connections_{0};
};

// The status is the exit code, or 128 plus the signal's number when a signal ended the process.
// For a run on a pty both output streams arrive in `out`, since the terminal merges them.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// One speech_testhost child with its output in files.
class Child {
 public:
  // With `file_limit`, no file the child writes grows past that many bytes, as on a disk that
  // fills: a write past it fails (EFBIG) instead of stopping the process.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& folder,
      bool pty = false, uint64_t file_limit = 0)
      : out_(folder / ("out" + std::to_string(serial()))), err_(folder / ("err" + std::to_string(serial()))) {
    std::vector<std::string> argv;
    // script runs the command on a pseudo-terminal: -q drops its own start and end lines, -e
    // passes on the command's exit status, and the typescript goes to /dev/null. What the terminal
    // shows comes out on script's stdout and so in `out_`. The command goes through a shell in
    // single quotes, so an argument must not contain a single quote.
    if (pty) {
      std::string command = SPEECH_TESTHOST;
      for (const std::string& a : args) command += " '" + a + "'";
      argv = {"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"};
    } else {
      argv = {SPEECH_TESTHOST};
      argv.insert(argv.end(), args.begin(), args.end());
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int fi = open("/dev/null", O_RDONLY), fo = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                fe = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fi, 0);
      dup2(fo, 1);
      dup2(fe, 2);
      // The terminal settings of whoever runs the tests must not change the styling the tests look
      // for. The caller's entries are applied afterwards and can still override these two.
      unsetenv("NO_COLOR");
      setenv("TERM", "xterm", 1);
      // putenv stores the pointer and not a copy; `env` lives until execv replaces the process, so
      // that is enough. An entry replaces an earlier one of the same name, so the last in the list
      // wins.
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      // Both settings survive execv and pass to processes the child starts, such as curl. SIGXFSZ
      // would by default end the writer; ignored, it leaves the write to fail with an error the
      // program can report. The global signal function is named with :: because the class has a
      // member called signal.
      if (file_limit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_limit, file_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      // execv finds the end of the argument list by this null pointer.
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      // Reached only when execv failed. _exit skips the exit handlers and the flushing of stdio
      // buffers copied from the test process; 127 is the shell's status for a command that could
      // not be run.
      _exit(127);
    }
  }
  // A failed ASSERT leaves the test before wait() is called. Killing and reaping here keeps such a
  // child from running on, or staying as a zombie, beside the tests that follow.
  ~Child() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Blocks until the child ends, then reads its output files, so the texts are complete. A child
  // ended by SIGKILL gives 128 + 9 = 137. Call it once: the exit status can be collected a single
  // time, and a later call has none to report.
  Outcome wait() {
    int status = 0;
    if (pid_ > 0 && !done_) waitpid(pid_, &status, 0);
    done_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(out_), ReadFile(err_)};
  }
  void kill9() { signal(SIGKILL); }
  // Reaches the process that was forked and nothing it started itself. On a pty that process is
  // script and not speech, so the tests that send signals run without one. Use it before wait(),
  // while the pid still belongs to the child.
  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }
  // Can be read while the child runs; tests poll it to learn that the child has come to a certain
  // point, such as waiting for a lock.
  std::string err() const { return ReadFile(err_); }

 private:
  // The constructor calls this twice, once for each file name, and halving gives the pair one
  // number: calls 0 and 1 give out0 and err0, calls 2 and 3 give out1 and err1. A third call in
  // the constructor would break the pairing.
  static int serial() {
    static std::atomic<int> n{0};
    return n++ / 2;
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool done_ = false;
};

// A missing file counts as 0 instead of throwing, so a poll may start before the download has
// created the file.
uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// An empty digest is filled in from the bytes in SetUp; a digest given here is kept, which is how
// a catalogue entry comes to disagree with its file.
struct TestFile {
  std::string type, name, bytes, digest;
};

// Each test gets its own folder, host and catalogue, and runs the program with settings that point
// only at these. Two models are on offer: "tiny", whose files arrive correctly, and "faults", with
// one file for each way a download can go wrong.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {{"f32", "tiny.gguf", random_bytes(300000, 1), ""},
              {"q8_0", "tiny-slow.gguf", random_bytes(400000, 2), ""},
              {"a", "wrong.gguf", random_bytes(5000, 3), std::string(64, 'a')},
              {"b", "extra.gguf", random_bytes(5000, 4), ""},
              {"c", "missing.gguf", random_bytes(5000, 5), ""},
              {"d", "early.gguf", random_bytes(100000, 6), ""},
              {"e", "norange.gguf", random_bytes(5000, 7), ""}};
    std::string tiny, faults;
    for (TestFile& f : files_) {
      // wrong.gguf keeps its made-up digest of 64 letters "a". It arrives complete and with the
      // right size, so the digest check is the only thing that can refuse it.
      if (f.digest.empty()) f.digest = sha256(f.bytes);
      host_.add(f.name, f.bytes);
      const std::string entry = "{\"type\":\"" + f.type + "\",\"file\":\"" + f.name + "\",\"size\":" +
                                std::to_string(f.bytes.size()) + ",\"sha256\":\"" + f.digest + "\"}";
      // The name's start decides the model: tiny.gguf and tiny-slow.gguf go to "tiny", the rest to
      // "faults". path_of() uses the same test to find the folder, so the two must change
      // together.
      std::string& list = f.name.rfind("tiny", 0) == 0 ? tiny : faults;
      list += (list.empty() ? "" : ",") + entry;
    }
    // Forty hexadecimal digits, the form of a commit id; the host's resolve route accepts only
    // hexadecimal digits here.
    const std::string revision(40, '1');
    WriteFile(catalog_, "{\"models\":[{\"name\":\"tiny\",\"repository\":\"test/tiny-GGUF\",\"type\":\"f32\",\"start\":[\"en\"],"
                    "\"revision\":\"" + revision + "\",\"task\":\"recognition\",\"languages\":[\"en\",\"de\"],"
                    "\"voice_files\":false,\"files\":[" + tiny + "]},"
                    "{\"name\":\"faults\",\"repository\":\"test/faults-GGUF\",\"type\":\"a\",\"start\":[],"
                    "\"revision\":\"" + revision + "\",\"task\":\"detection\",\"languages\":[],"
                    "\"voice_files\":false,\"files\":[" + faults + "]}]}");
  }

  // The cache, data, model and pin paths all lie in the test's own folder, so a run neither reads
  // nor changes what the user has. The release check is off unless asked for, since its queries
  // would otherwise disturb tests that have nothing to do with it.
  std::vector<std::string> env(bool update_check = false) const {
    std::vector<std::string> e = {"SPEECH_TEST_CATALOG=" + catalog_.string(), "SPEECH_TEST_HOST=" + host_.base(),
                                  "SPEECH_TEST_RELEASES=" + host_.base() + "releases/latest",
                                  "SPEECH_MODEL_DIR=" + models_.string(), "XDG_CACHE_HOME=" + dir_.file("cache"),
                                  "XDG_DATA_HOME=" + dir_.file("data"),
                                  "TOVAMI_MODEL_PINS=" + dir_.file("no-pins.jsonl")};
    e.push_back(update_check ? "SPEECH_NO_UPDATE_CHECK=" : "SPEECH_NO_UPDATE_CHECK=1");
    return e;
  }
  Outcome speech(const std::vector<std::string>& args, std::vector<std::string> extra = {}, bool pty = false,
                 uint64_t file_limit = 0) {
    std::vector<std::string> e = env();
    // Appended after the standard entries, so an extra entry replaces the fixture's value of the
    // same name.
    e.insert(e.end(), extra.begin(), extra.end());
    Child run(args, e, dir_.path(), pty, file_limit);
    return run.wait();
  }
  // An unknown name is a mistake in the test itself and throws, which gtest reports as a failure.
  // The reference points into files_, which stays unchanged after SetUp.
  const TestFile& file(const std::string& name) const {
    for (const TestFile& f : files_) {
      if (f.name == name) return f;
    }
    throw std::logic_error(name);
  }
  // The layout is the model folder, the repository with "--" for "/", the digest, then the file
  // name: test/tiny-GGUF becomes test--tiny-GGUF. As the digest is part of the path, another
  // content of the same name would get another folder.
  fs::path path_of(const std::string& name) const {
    const TestFile& f = file(name);
    return models_ / (name.rfind("tiny", 0) == 0 ? "test--tiny-GGUF" : "test--faults-GGUF") / f.digest / f.name;
  }

  // Another process holds the file's lock for `seconds`: flock and its sleep in a process group
  // of their own, so that one kill of the group ends both.
  static pid_t hold_lock_elsewhere(const fs::path& target, const char* seconds) {
    // flock creates the lock file but not the folder it lies in.
    fs::create_directories(target.parent_path());
    const std::string lock = target.string() + ".lock";
    const pid_t holder = fork();
    if (holder == 0) {
      // The child becomes the leader of a new group whose id is its own pid, so kill(-holder)
      // reaches flock and sleep but not the test process.
      setpgid(0, 0);
      // With -o flock closes the lock's descriptor in the command it starts, so sleep does not
      // hold the lock too and it is released when flock itself ends. The caller has to kill the
      // group and reap the returned pid.
      execl("/usr/bin/flock", "flock", "-o", lock.c_str(), "sleep", seconds, static_cast<char*>(nullptr));
      _exit(127);
    }
    return holder;
  }

  // The order of these members counts: models_ and catalog_ are built from dir_. On the way out
  // host_ goes before dir_, so the server has stopped before the folder is removed.
  TempDir dir_;
  fs::path models_ = dir_.path() / "models";
  fs::path catalog_ = dir_.path() / "catalog.json";
  TestHost host_;
  std::vector<TestFile> files_;
};

TEST_F(Store, PullFetchesThroughARedirectWithProgressOnALogAndPrintsThePath) {
  // 400000 bytes at 40000 per 100 ms take about a second, long enough for the two or more progress
  // lines expected below.
  host_.slow_piece = 40000;
  const Outcome o = speech({"pull", "tiny:q8_0"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, path_of("tiny-slow.gguf").string() + "\n");
  EXPECT_EQ(ReadFile(path_of("tiny-slow.gguf")), file("tiny-slow.gguf").bytes);
  EXPECT_NE(o.err.find("Fetching tiny:q8_0, tiny-slow.gguf (0.4 MB), from " + host_.base() + "test/tiny-GGUF into " +
                       path_of("tiny-slow.gguf").parent_path().string() + "\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("  needs 0.4 MB in " + path_of("tiny-slow.gguf").parent_path().string() + "; "),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find(" GB are free\n"), std::string::npos) << o.err;
  // Sizes are decimal: 400000 bytes are 400 kB here and 0.4 MB in the line that announces the
  // fetch.
  EXPECT_NE(o.err.find("  400 kB of 400 kB, 100%, "), std::string::npos) << o.err;
  EXPECT_GE(count(o.err, " MB/s\n"), 2u) << o.err;
  EXPECT_NE(o.err.find("Fetched tiny:q8_0 in "), std::string::npos);
  EXPECT_NE(o.err.find(" s and checked its SHA-256\n"), std::string::npos);
  // Success leaves only the model file: the part has been moved to the final name and the lock
  // file is gone.
  EXPECT_FALSE(fs::exists(path_of("tiny-slow.gguf").string() + ".part"));
  EXPECT_FALSE(fs::exists(path_of("tiny-slow.gguf").string() + ".lock"));

  // In place: nothing fetched, the path printed again.
  const Outcome again = speech({"pull", "tiny:q8_0", "tiny:q8_0"});
  ASSERT_EQ(again.status, 0);
  // The path is printed once for each argument, also when the same pin is given twice, so a script
  // can match output lines to arguments. The unchanged request count below shows that the host was
  // not asked again.
  EXPECT_EQ(again.out, o.out + o.out);
  EXPECT_EQ(count(again.err, "tiny:q8_0 is fetched already\n"), 2u) << again.err;
  EXPECT_EQ(host_.gets("tiny-slow.gguf"), 1);
}

// A file larger than the runs the disk is given while the download goes on arrives whole.
TEST_F(Store, ALargePullArrivesWhole) {
  // 40 << 20 is 41943040 bytes, about a hundred times the size of the fixture's largest file.
  const std::string large = random_bytes(size_t{40} << 20, 8);
  const std::string digest = sha256(large);
  host_.add("large.gguf", large);
  // Replaces the catalogue SetUp wrote. This works because each child reads the file when it
  // starts.
  WriteFile(catalog_, "{\"models\":[{\"name\":\"large\",\"repository\":\"test/large-GGUF\",\"type\":\"f32\",\"start\":[],"
                  "\"revision\":\"" + std::string(40, '1') + "\",\"task\":\"detection\",\"languages\":[],"
                  "\"voice_files\":false,\"files\":[{\"type\":\"f32\",\"file\":\"large.gguf\",\"size\":" +
                  std::to_string(large.size()) + ",\"sha256\":\"" + digest + "\"}]}]}");
  const Outcome o = speech({"pull", "large"});
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path path = models_ / "test--large-GGUF" / digest / "large.gguf";
  EXPECT_EQ(o.out, path.string() + "\n");
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 40 MB.
  EXPECT_TRUE(ReadFile(path) == large);
  EXPECT_FALSE(fs::exists(path.string() + ".part"));
}

// A host that trickles below 1,024 B/s for the stall time is given up on; the part stays.
TEST_F(Store, AFetchBelowTheSpeedLimitIsStopped) {
  host_.slow_piece = 50;  // 500 B/s
  // The shortened stall time keeps the test quick. At this pace the whole file would need 800
  // seconds, so a run that ends soon with curl's own message about the limit can only have been
  // stopped by it.
  const Outcome o = speech({"pull", "tiny:q8_0"}, {"SPEECH_TEST_STALL_SECONDS=2"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("1024 bytes/sec"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(path_of("tiny-slow.gguf")));
}

TEST_F(Store, TheLiveBarOnATerminal) {
  host_.slow_piece = 40000;
  const Outcome o = speech({"pull", "tiny:q8_0"}, {}, true);
  ASSERT_EQ(o.status, 0) << o.out;
  // The carriage return goes back to the start of the line and the escape sequence clears it, so
  // each state of the bar replaces the one before instead of adding a line.
  EXPECT_NE(o.out.find("\r\033[K  "), std::string::npos);
  EXPECT_NE(o.out.find(" s left"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\u2713"), std::string::npos);
  EXPECT_EQ(ReadFile(path_of("tiny-slow.gguf")), file("tiny-slow.gguf").bytes);
}

TEST_F(Store, AKilledPullResumesWhereItStoppedAndChecksTheWholeFile) {
  // Ten seconds for the whole file, so the kill lands part-way however loaded the machine.
  host_.slow_piece = 4000;
  const std::string part = path_of("tiny-slow.gguf").string() + ".part";
  {
    Child first({"pull", "tiny:q8_0"}, env(), dir_.path());
    // At 40 kB/s the part reaches 60000 bytes after about a second and a half, which leaves most
    // of the file still to come.
    ASSERT_TRUE(Eventually([&] { return fs::exists(part) && fs::file_size(part) >= 60000; }));
    // SIGKILL cannot be caught, so the program gets no chance to tidy up or to note how far it
    // came. The next pull has nothing but the part's size to go by.
    first.kill9();
    first.wait();
  }
  const uintmax_t kept = fs::file_size(part);
  ASSERT_LT(kept, file("tiny-slow.gguf").bytes.size());
  host_.slow_piece = 0;
  const Outcome o = speech({"pull", "tiny:q8_0"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Whole-number division, so a part of 63999 bytes is shown as 63 kB.
  EXPECT_NE(o.err.find("  resuming tiny-slow.gguf at " + std::to_string(kept / 1000) + " kB of 400 kB\n"),
            std::string::npos)
      << o.err;
  // Byte positions start at 0, so a part of `kept` bytes lacks byte number `kept` first. An offset
  // wrong by one would repeat or drop a byte, which the comparison of the whole file would show.
  EXPECT_EQ(host_.ranges("tiny-slow.gguf").back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(ReadFile(path_of("tiny-slow.gguf")), file("tiny-slow.gguf").bytes);
}

// Ctrl-C or the service manager's stop: curl is stopped, the part kept, the line says the same
// command resumes, the status is the shell's for an interrupt; the next pull resumes.
TEST_F(Store, ASignalStopsThePullKeepsThePartAndTheSameCommandResumes) {
  const std::string part = path_of("tiny-slow.gguf").string() + ".part";
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    // The second round needs an empty model folder; otherwise the file fetched at the end of the
    // first round would be found in place and there would be nothing to interrupt.
    fs::remove_all(models_);
    // Ten seconds for the whole file, so the signal lands part-way however loaded the machine.
    host_.slow_piece = 4000;
    Child pull({"pull", "tiny:q8_0"}, env(), dir_.path());
    ASSERT_TRUE(Eventually([&] { return size_of(part) >= 20000; }));
    pull.signal(number);
    const Outcome o = pull.wait();
    // 130 is 128 plus SIGINT's number 2. SIGTERM gives the same status and not 143, because the
    // program catches the signal and exits by itself.
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_NE(o.err.find("\nspeech: cancelled: the fetch of tiny:q8_0 was stopped; the same command resumes it\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
    const uintmax_t kept = size_of(part);
    EXPECT_GE(kept, 20000u);
    EXPECT_LT(kept, file("tiny-slow.gguf").bytes.size());
    EXPECT_FALSE(fs::exists(path_of("tiny-slow.gguf").string() + ".lock"));
    // curl went with it: the host sends nothing more.
    EXPECT_TRUE(Eventually([&] { return host_.connections() == 0; })) << "curl still fetches";

    // The host reads the new pace at once, so the resumed rest arrives without delay.
    host_.slow_piece = 0;
    const Outcome again = speech({"pull", "tiny:q8_0"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(host_.ranges("tiny-slow.gguf").back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(ReadFile(path_of("tiny-slow.gguf")), file("tiny-slow.gguf").bytes);
  }
}

TEST_F(Store, RefusedDownloadsLeaveNothingUnderTheModelsName) {
  struct Case {
    std::string pin, file, message;
    bool part_kept;
  };
  // The last field separates two kinds of failure. Bytes that can never become the right file,
  // with a wrong digest or more than the catalogue's size, are removed; after a refusal or a lost
  // connection the part stays, as nothing in it is known to be wrong.
  const std::vector<Case> cases = {
      {"faults:a", "wrong.gguf",
       "the SHA-256 of the fetched wrong.gguf is " + sha256(file("wrong.gguf").bytes) + ", not the catalog's " +
           std::string(64, 'a') + "; the fetched bytes are removed, and the same command fetches the file again from its start",
       false},
      {"faults:b", "extra.gguf",
       "the server sent more than the file's 5000 bytes; the fetched bytes are removed, and the same command fetches the "
       "file again from its start",
       false},
      {"faults:c", "missing.gguf", "missing.gguf failed: 127.0.0.1:" + std::to_string(host_.port()) +
                                   " refused it with the HTTP status 404 (curl: (22) The requested URL returned error: "
                                   "404); it is not there: check the address", true},
      {"faults:d", "early.gguf", "the connection to 127.0.0.1:" + std::to_string(host_.port()) +
                                 " was lost after 50 kB of the 100 kB of early.gguf (curl: (18) ", true},
  };
  for (const Case& c : cases) {
    const Outcome o = speech({"pull", c.pin});
    EXPECT_EQ(o.status, 1) << c.pin;
    EXPECT_NE(o.err.find("speech: io: "), std::string::npos) << o.err;
    // The messages are compared as substrings, since some end in curl's own wording. The one for
    // early.gguf stops inside the parenthesis, after curl's exit code 18 for a transfer cut short.
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(path_of(c.file))) << c.pin;
    EXPECT_EQ(fs::exists(path_of(c.file).string() + ".part"), c.part_kept) << c.pin;
    EXPECT_FALSE(fs::exists(path_of(c.file).string() + ".lock")) << c.pin;
  }
  // A part kept from an early close resumes; a host without ranges sends the whole file, which
  // takes the place of the part.
  const std::string early = path_of("early.gguf").string() + ".part";
  // Half of the 100000 bytes, which is where the host drops an "early" file.
  EXPECT_EQ(fs::file_size(early), 50000u);
  fs::create_directories(path_of("norange.gguf").parent_path());
  // The first 1000 bytes are correct, so the client has good reason to ask for the rest. The host
  // answers with the whole file, and appending that would give 6000 bytes with a doubled start.
  WriteFile(path_of("norange.gguf").string() + ".part", file("norange.gguf").bytes.substr(0, 1000));
  const Outcome norange = speech({"pull", "faults:e"});
  EXPECT_EQ(norange.status, 0) << norange.err;
  EXPECT_NE(norange.err.find("127.0.0.1:" + std::to_string(host_.port()) + " answered the Range from byte 1000 with the whole file (HTTP "
                             "status 200); "
                             "the fetched bytes are removed, and norange.gguf is fetched again from its start\n"),
            std::string::npos)
      << norange.err;
  EXPECT_EQ(ReadFile(path_of("norange.gguf")), file("norange.gguf").bytes);
  // Two requests: the first with the Range, the second without one because the file is fetched
  // from its start.
  EXPECT_EQ(host_.ranges("norange.gguf"), (std::vector<std::string>{"bytes=1000-", ""}));
  // With the model in place the next pull would return at once and never look at the part.
  fs::remove(path_of("norange.gguf"));
  // A part longer than the file is removed before curl starts.
  WriteFile(path_of("norange.gguf").string() + ".part", file("norange.gguf").bytes + "x");
  const Outcome longer = speech({"pull", "faults:e"});
  EXPECT_NE(longer.err.find(".part holds 5001 bytes, more than the file's 5000; the fetched bytes are removed"),
            std::string::npos)
      << longer.err;
  EXPECT_FALSE(fs::exists(path_of("norange.gguf").string() + ".part"));
}

TEST_F(Store, AFullPartIsCheckedAndMovedWithoutCurl) {
  fs::create_directories(path_of("tiny.gguf").parent_path());
  WriteFile(path_of("tiny.gguf").string() + ".part", file("tiny.gguf").bytes);
  // The program named for curl does not exist, so an attempt to start it would fail the pull. The
  // part already holds all 300000 bytes and needs nothing but the check and the move.
  const Outcome o = speech({"pull", "tiny"}, {"SPEECH_TEST_CURL=/nonexistent/curl"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("  resuming tiny.gguf at 300 kB of 300 kB\n"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFile(path_of("tiny.gguf")), file("tiny.gguf").bytes);
  EXPECT_EQ(host_.gets("tiny.gguf"), 0);
}

TEST_F(Store, TwoPullsOfOneFileMakeOneDownloadAndRmWaitsForAPull) {
  // Five seconds a download: the second pull and the rm come while one runs.
  host_.slow_piece = 8000;
  Child first({"pull", "tiny:q8_0"}, env(), dir_.path());
  // The request shows that the first pull has taken the lock and begun to fetch. Starting the
  // second one earlier would leave open which of the two downloads.
  ASSERT_TRUE(Eventually([&] { return host_.gets("tiny-slow.gguf") == 1; }));
  Child second({"pull", "tiny:q8_0"}, env(), dir_.path());
  ASSERT_TRUE(Eventually([&] { return second.err().find("waiting for another") != std::string::npos; }));
  // Once the first lets go, the second gets the lock, finds the file in place and prints the same
  // path. The count of one request below shows that it looked again after the wait instead of
  // fetching.
  const Outcome a = first.wait(), b = second.wait();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  // The count has to be exactly one: the line is said when the wait begins and not repeated while
  // it lasts.
  EXPECT_EQ(count(b.err, "  waiting for another process that fetches or removes " + path_of("tiny-slow.gguf").string() +
                             "\n"),
            1u)
      << b.err;
  EXPECT_EQ(host_.gets("tiny-slow.gguf"), 1);

  // rm while a pull of the same file runs: it waits, then removes the whole file.
  fs::remove(path_of("tiny-slow.gguf"));
  Child pull({"pull", "tiny:q8_0"}, env(), dir_.path());
  ASSERT_TRUE(Eventually([&] { return host_.gets("tiny-slow.gguf") == 2; }));
  // Bytes in the part mean the pull is in the middle of its work under the lock when rm starts.
  ASSERT_TRUE(Eventually([&] { return size_of(path_of("tiny-slow.gguf").string() + ".part") > 0; }));
  const Outcome rm = speech({"rm", "tiny:q8_0"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(count(rm.err, "waiting for another process that fetches or removes "), 1u) << rm.err;
  EXPECT_NE(rm.err.find("Removed tiny:q8_0, 0.4 MB\n"), std::string::npos) << rm.err;
  // Status 0 shows that rm did not take the part away from under the running pull. The digest's
  // folder goes together with its file.
  EXPECT_EQ(pull.wait().status, 0);
  EXPECT_FALSE(fs::exists(path_of("tiny-slow.gguf").parent_path()));
}

TEST_F(Store, ALockLeftByAKilledHolderBlocksNothing) {
  const fs::path target = path_of("tiny.gguf");
  const std::string lock = target.string() + ".lock";
  const pid_t holder = hold_lock_elsewhere(target, "60");
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(Eventually([&] { return fs::exists(lock); }));
  // The lock file appears when flock opens it, a moment before the lock is taken, so a short pause
  // follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The kernel drops a flock lock when the last descriptor to it closes, which the death of the
  // holder brings about. What stays is a plain file that nobody has locked; the pull must take it
  // without a wait and remove it.
  kill(-holder, SIGKILL);  // the holder and its sleep, one group of our own
  waitpid(holder, nullptr, 0);
  const Outcome o = speech({"pull", "tiny"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("waiting"), std::string::npos);
  EXPECT_FALSE(fs::exists(lock));
}

// Ctrl-C or a stop while another process holds the file's lock ends the wait at once, with the
// shell's status for an interrupt and a line that says so; the holder is left alone.
TEST_F(Store, ASignalEndsAWaitForAnotherProcesssLock) {
  const fs::path target = path_of("tiny.gguf");
  const std::string lock = target.string() + ".lock";
  const pid_t holder = hold_lock_elsewhere(target, "600");
  ASSERT_GT(holder, 0);
  const auto end_holder = [holder] {
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  };
  // The holder has the lock once flock has started its sleep.
  ASSERT_TRUE(Eventually([&] {
    // Tries the lock through a descriptor of its own, without blocking. A refusal means that flock
    // holds it; if the probe gets the lock instead, it gives it back at once so as not to stand in
    // flock's way, and the poll tries again.
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!held) flock(fd, LOCK_UN);
    close(fd);
    return held;
  })) << (end_holder(), "flock did not take the lock");
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    Child pull({"pull", "tiny"}, env(), dir_.path());
    ASSERT_TRUE(Eventually([&] { return pull.err().find("waiting for another process") != std::string::npos; }))
        << pull.err();
    pull.signal(number);
    // Before the wait looked for a stop, it went on until the holder let go.
    const bool ended = Eventually([&] { return pull.err().find("speech: cancelled: ") != std::string::npos; });
    // Lets the holder go before the assertion leaves the test, so that its ten minutes of sleep do
    // not outlive a failed run.
    if (!ended) end_holder();
    ASSERT_TRUE(ended) << pull.err();
    const Outcome o = pull.wait();
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_NE(o.err.find("\nspeech: cancelled: stopped while waiting for another process that holds " + lock +
                         "; nothing of it was changed here\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
    // The lock file belongs to the process that still holds it. Removing it would let a third
    // process create a new file of that name and lock it, and two holders would then work on one
    // model.
    EXPECT_TRUE(fs::exists(lock));
  }
  end_holder();
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Store, ModelsListsPinsPartsAndOldFilesInThreeForms) {
  fs::create_directories(path_of("tiny-slow.gguf").parent_path());
  // 328000 of 400000 bytes are 82 percent, the figure expected in the table.
  WriteFile(path_of("tiny-slow.gguf").string() + ".part", std::string(328000, 'x'));
  fs::create_directories(path_of("tiny.gguf").parent_path());
  WriteFile(path_of("tiny.gguf"), file("tiny.gguf").bytes);
  // A well-formed digest that no catalogue entry has, under a repository the catalogue knows: this
  // is what counts as an old file. The empty lock file beside it must not be listed as a model.
  const fs::path old_digest = models_ / "test--tiny-GGUF" / std::string(64, 'b');
  fs::create_directories(old_digest);
  WriteFile(old_digest / "older.gguf", std::string(1500, 'o'));
  WriteFile(old_digest / "older.gguf.lock", "");
  // Digest folders are written in lower case, so this one was not made by a pull. Like the loose
  // file below, it must be neither listed nor removed, as it may be the user's own.
  const fs::path upper = models_ / "test--tiny-GGUF" / std::string(64, 'B');
  fs::create_directories(upper);
  WriteFile(upper / "kept.gguf", "k");
  WriteFile(models_ / "loose.gguf", "l");

  const Outcome plain = speech({"models"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The inner find gives the first line's end and the outer one the second's, so the cut holds the
  // title line and the empty line after it.
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n', plain.out.find('\n') + 1) + 1),
            "The models of Vosquet 0.8.11, fetched into " + models_.string() + "\n\n");
  // The plain table has fixed columns and no styling. A model's default type is listed under the
  // bare name and other types with a suffix, and 5000 bytes round to 0.0 MB.
  EXPECT_NE(plain.out.find("NAME       TYPE  SIZE     FETCHED  TASK         LANGUAGES\n"
                           "tiny       f32   0.3 MB   yes      recognition  en de\n"
                           "tiny:q8_0  q8_0  0.4 MB   82%      recognition  en de\n"
                           "faults     a     0.0 MB   no       detection    \n"),
            std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("The model to start with for each language:\n  recognition  tiny       en\n"), std::string::npos);
  EXPECT_NE(plain.out.find("\nOld files, which no model of this release names; speech rm --old removes them:\n  0.0 MB   "
                           "test--tiny-GGUF/" + std::string(64, 'b') + "/older.gguf\n"),
            std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.out.find("kept.gguf"), std::string::npos);

  const Outcome json = speech({"models", "--json"});
  ASSERT_EQ(json.status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(json.out.rfind("{\"version\":\"0.8.11\",\"directory\":", 0), 0u);
  EXPECT_NE(json.out.find("{\"type\":\"q8_0\",\"file\":\"tiny-slow.gguf\",\"size\":400000,\"sha256\":\"" +
                          file("tiny-slow.gguf").digest + "\",\"url\":\"" + host_.base() + "test/tiny-GGUF/resolve/" +
                          std::string(40, '1') + "/tiny-slow.gguf\",\"path\":\"" + path_of("tiny-slow.gguf").string() +
                          "\",\"fetched\":false,\"partial\":328000}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"old\":[{\"path\":\"" + (old_digest / "older.gguf").string() + "\",\"size\":1500}]}\n"),
            std::string::npos);

  // A fixed width makes the layout independent of the terminal the tests are run from.
  const Outcome styled = speech({"models"}, {"COLUMNS=80"}, true);
  ASSERT_EQ(styled.status, 0);
  EXPECT_NE(styled.out.find("Recognition"), std::string::npos) << styled.out;
  EXPECT_NE(styled.out.find("\u2713"), std::string::npos);
  EXPECT_NE(styled.out.find("Start with"), std::string::npos);

  const Outcome rm = speech({"rm", "--old"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.err, "Removed test--tiny-GGUF/" + std::string(64, 'b') + "/older.gguf, 0.0 MB\n");
  // Once the old file and its lock file are gone, the digest's folder goes too.
  EXPECT_FALSE(fs::exists(old_digest));
  EXPECT_TRUE(fs::exists(upper / "kept.gguf"));
  EXPECT_TRUE(fs::exists(models_ / "loose.gguf"));
  EXPECT_EQ(speech({"rm", "--old"}).err, "No old files in " + models_.string() + "\n");
}

TEST_F(Store, RmChecksEveryPinBeforeRemovingAny) {
  fs::create_directories(path_of("tiny.gguf").parent_path());
  WriteFile(path_of("tiny.gguf"), file("tiny.gguf").bytes);
  // The first pin is there and the second is not. Removing while checking would already have
  // deleted tiny.gguf when the error came up.
  const Outcome missing = speech({"rm", "tiny", "tiny:q8_0"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "speech: invalid_argument: tiny:q8_0 is not in " + models_.string() +
                             "; speech models says what is\n");
  EXPECT_TRUE(fs::exists(path_of("tiny.gguf")));
  const Outcome gguf = speech({"rm", "tiny", "x.gguf"});
  // Status 2 stands for a command line that makes no sense, 1 for a sound request that could not
  // be carried out.
  EXPECT_EQ(gguf.status, 2);
  EXPECT_NE(gguf.err.find("\"x.gguf\" is a model file; give the name of a model `speech models` lists"), std::string::npos);
  EXPECT_EQ(speech({"rm"}).status, 2);
  // Both arguments pass the check, as it runs before anything is removed. The second removal then
  // finds nothing left and reports 0.0 MB instead of failing.
  const Outcome twice = speech({"rm", "tiny", "tiny"});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.err, "Removed tiny, 0.3 MB\nRemoved tiny, 0.0 MB\n");
  // Folders left empty are removed up to the repository's; the model folder itself stays.
  EXPECT_FALSE(fs::exists(models_ / "test--tiny-GGUF"));
  EXPECT_TRUE(fs::exists(models_));
}

// Returns what the command wrote to stdout; its exit status is not reported, and callers who want
// the error text as well redirect it with 2>&1. Reading to the end before pclose lets the command
// write as much as it likes.
std::string run_shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// Whole seconds since the epoch by the wall clock, the unit in which the release cache keeps the
// time of its last check.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(Store, TheReleaseCheckOnATerminalCachesItsAnswerForADay) {
  const fs::path cache = dir_.path() / "cache" / "Vosquet" / "release.json";
  // The text before the number, {"checked":, has 11 characters, and stoll stops at the comma that
  // follows the digits.
  auto checked = [] (const std::string& text) { return std::stoll(text.substr(11)); };
  std::vector<std::string> e = env(true);
  // A run long enough for the query (five seconds, for a loaded machine): the HEAD is answered
  // by a redirect to the release's tag page.
  host_.slow_piece = 8000;
  {
    // Needs the pty, since the check is made only when stderr is a terminal; the notice therefore
    // appears in `out`.
    Child run({"pull", "tiny:q8_0"}, e, dir_.path(), true);
    const Outcome o = run.wait();
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("speech: Vosquet 0.9.0 is out (this is 0.8.11); run speech update to install it"),
              std::string::npos)
        << o.out;
  }
  EXPECT_EQ(host_.release_queries, 1);
  const std::string written = ReadFile(cache);
  EXPECT_EQ(written.rfind("{\"checked\":", 0), 0u);
  EXPECT_EQ(written.substr(written.find(",")), ",\"latest\":\"0.9.0\"}\n");
  EXPECT_LE(std::abs(checked(written) - now_seconds()), 60);

  // 23 hours old: no query; the notice comes from the cache.
  WriteFile(cache, "{\"checked\":" + std::to_string(now_seconds() - 23 * 3600) + ",\"latest\":\"0.9.0\"}\n");
  {
    // 23 hours are 82800 seconds, below the 86400 of a day. The notice still appears while the
    // query count stays at 1, so it can only come from the file.
    Child run({"models"}, e, dir_.path(), true);
    const Outcome o = run.wait();
    EXPECT_NE(o.out.find("Vosquet 0.9.0 is out"), std::string::npos) << o.out;
  }
  EXPECT_EQ(host_.release_queries, 1);
  // 24 hours old: a query is made and the cache written again, whatever the query's end.
  WriteFile(cache, "{\"checked\":" + std::to_string(now_seconds() - 86400) + ",\"latest\":\"\"}\n");
  // The host now names the version that is running, so the query must end without a notice. The
  // cache's time is still renewed, which the check at the end of this part looks for.
  host_.set_release("/releases/tag/v0.8.11");
  fs::remove(path_of("tiny-slow.gguf"));  // a pull long enough for the query again
  {
    Child run({"pull", "tiny:q8_0"}, e, dir_.path(), true);
    const Outcome o = run.wait();
    EXPECT_EQ(o.out.find("is out"), std::string::npos) << o.out;
  }
  EXPECT_EQ(host_.release_queries, 2);
  EXPECT_LE(std::abs(checked(ReadFile(cache)) - now_seconds()), 60);

  // Turned off, or stderr not a terminal: no curl, no cache.
  fs::remove(cache);
  std::vector<std::string> off = e;
  // Comes after the entry that turned the check on and so replaces it. A value of 0 turns the
  // check off as well; the variable is not read as a yes or no.
  off.push_back("SPEECH_NO_UPDATE_CHECK=0");
  Child quiet({"models"}, off, dir_.path(), true);
  quiet.wait();
  // No pty here: stderr is a file, as in a script or a service, and the check stays silent
  // although it is not turned off.
  Child logged({"models"}, e, dir_.path(), false);
  logged.wait();
  EXPECT_EQ(host_.release_queries, 2);
  EXPECT_FALSE(fs::exists(cache));
}

// Adds what an update needs: two signing keys, of which only "release" is made known to the
// program, a copy of the program in the installed layout, and an installer that leaves a trace
// when it runs.
class StoreUpdate : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    const fs::path keys = dir_.path() / "keys";
    fs::create_directories(keys);
    for (const char* name : {"release", "other"}) {
      const std::string key = (keys / name).string();
      run_shell("openssl genpkey -algorithm ed25519 -out " + key + ".pem 2>&1 && openssl pkey -in " + key +
                ".pem -pubout -out " + key + ".pub 2>&1");
    }
    // The data folder, the product's folder, the running version, then the program: the place by
    // which update recognises a copy put there by the installer.
    installed_ = dir_.path() / "data" / "Vosquet" / "0.8.11" / "speech";
    fs::create_directories(installed_.parent_path());
    // A hard link gives the same executable a second path without copying it. Resolving a symbolic
    // link would lead back to the build's own path, which is not in the installed layout. Both
    // names must be on one file system.
    fs::create_hard_link(SPEECH_TESTHOST, installed_);
    // The script writes its arguments to "ran" and appends whatever comes on stdin, so the file
    // shows whether it ran and with what. The unusual status 7 can be told apart from the
    // program's own 0, 1 and 2.
    installer_ = "#!/bin/sh\necho \"$@\" > " + dir_.file("ran") + "\ncat >> " + dir_.file("ran") +
                 "\necho installer-output\nexit 7\n";
  }
  // The release's files: the installer, SHA256SUMS listing `listed`, signed by `signer`.
  void publish(const std::string& listed, const std::string& signer) {
    // The format of sha256sum, with two spaces between digest and name. The second entry makes the
    // program find the installer's line among others.
    const std::string sums = listed + "  install.sh\n" + std::string(64, 'c') + "  speech-linux.tar.gz\n";
    WriteFile(dir_.path() / "keys" / "sums", sums);
    // With -rawin the file itself is signed and not a digest made beforehand. The signature covers
    // exactly the bytes served as SHA256SUMS, so the same `sums` has to go into both.
    run_shell("openssl pkeyutl -sign -rawin -inkey " + dir_.file("keys/" + signer + ".pem") + " -in " +
              dir_.file("keys/sums") + " -out " + dir_.file("keys/sig"));
    host_.set_release_files({{"v0.9.0/install.sh", installer_},
                           {"v0.9.0/SHA256SUMS", sums},
                           {"v0.9.0/SHA256SUMS.sig", ReadFile(dir_.path() / "keys" / "sig")}});
  }
  // Runs the program by the path given instead of the fixed one Child uses, because update decides
  // by its own path whether it may replace this copy. The output files have fixed names and are
  // emptied by each run, so runs must follow one another.
  Outcome update(const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> e = env();
    // Only the public half of "release" is handed over; a list signed with "other" therefore fails
    // the check although its signature is well formed.
    e.push_back("SPEECH_TEST_RELEASE_KEY=" + ReadFile(dir_.path() / "keys" / "release.pub"));
    const pid_t pid = fork();
    const fs::path out = dir_.path() / "u.out", err = dir_.path() / "u.err";
    if (pid == 0) {
      const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), fi = open("/dev/null", O_RDONLY);
      dup2(fi, 0);
      dup2(fo, 1);
      dup2(fe, 2);
      for (const std::string& v : e) putenv(const_cast<char*>(v.c_str()));
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(out), ReadFile(err)};
  }
  fs::path installed_;
  std::string installer_;
};

TEST_F(StoreUpdate, ASignedListedInstallerRunsAndItsStatusIsTheCommands) {
  publish(sha256(installer_), "release");
  const Outcome o = update(installed_.string(), {"update"});
  EXPECT_EQ(o.status, 7) << o.err;
  // stdout stays empty: what the installer prints is passed on to stderr, after the line that
  // announces it.
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Vosquet 0.9.0 is out (this is 0.8.11); running the installer\ninstaller-output\n"),
            std::string::npos)
      << o.err;
  // The one expected argument and nothing after it, so the installer got an empty stdin.
  EXPECT_EQ(ReadFile(dir_.path() / "ran"), "--no-modify-path\n");
  EXPECT_NE(ReadFile(dir_.path() / "cache" / "Vosquet" / "release.json").find("\"latest\":\"0.9.0\""), std::string::npos);
}

TEST_F(StoreUpdate, NothingRunsUnlessTheReleaseKeySignedAListThatNamesTheInstaller) {
  struct Case {
    std::string listed, signer, message;
  };
  // Each case breaks one link of the chain and leaves the other whole: first the right digest
  // signed by the wrong key, then the right key under a list with another digest.
  const std::vector<Case> cases = {
      {sha256(installer_), "other",
       "speech: unsupported: the SHA256SUMS of Vosquet 0.9.0 does not carry a signature by the release key built into "
       "this speech, so its installer was not run; install the release from " + host_.base() + "releases/latest by hand\n"},
      {std::string(64, 'd'), "release",
       "speech: unsupported: the installer of Vosquet 0.9.0 is not listed in its signed SHA256SUMS, so it was not run; "
       "install the release from " + host_.base() + "releases/latest by hand\n"},
  };
  for (const Case& c : cases) {
    publish(c.listed, c.signer);
    const Outcome o = update(installed_.string(), {"update"});
    EXPECT_EQ(o.status, 1);
    // The first line of stderr is cut off and the rest compared in full, so an additional line
    // would also fail the test.
    EXPECT_EQ(o.err.substr(o.err.find('\n') + 1), c.message);
    EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
  }
}

TEST_F(StoreUpdate, CheckEqualOlderAndACopyTheInstallerDidNotPlace) {
  publish(sha256(installer_), "release");
  Outcome o = update(installed_.string(), {"update", "--check"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Vosquet 0.9.0 is out (this is 0.8.11); speech update installs it\n");
  // The same executable started from the build folder. Since it does not lie in the installed
  // layout, update must leave it alone and say where it is.
  o = update(SPEECH_TESTHOST, {"update"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "speech: unsupported: Vosquet 0.9.0 is out (this is 0.8.11), but this speech, " +
                       fs::canonical(SPEECH_TESTHOST).string() +
                       ", was not put in place by Vosquet's installer, so speech update leaves it alone; install the "
                       "release from " + host_.base() + "releases/latest, or pull and build Vosquet again if you built "
                       "it from source\n");
  // Nearly right: the folder says 0.8 while the program is 0.8.11. The version in the path has to
  // match exactly.
  const fs::path misplaced = dir_.path() / "data" / "Vosquet" / "0.8" / "speech";
  fs::create_directories(misplaced.parent_path());
  fs::create_hard_link(SPEECH_TESTHOST, misplaced);
  EXPECT_EQ(update(misplaced.string(), {"update"}).status, 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
  host_.set_release("/releases/tag/v0.8.11");
  o = update(installed_.string(), {"update", "--check"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Vosquet 0.8.11 is the latest release\n");
  // Versions are compared number by number: 2 is less than 11, so 0.8.2 is the older one, although
  // as text "0.8.2" sorts after "0.8.11".
  host_.set_release("/releases/tag/v0.8.2");
  o = update(installed_.string(), {"update"});
  EXPECT_EQ(o.err, "this is Vosquet 0.8.11, and the latest release is 0.8.2\n");
  // The redirect leads to the list of releases and not to a tag, so no version can be read from
  // it. That has to be an error and not "no update".
  host_.set_release("/releases");
  o = update(installed_.string(), {"update"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("which is no release's page; run this again later"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
}

// The pin file fills the catalogue's placeholders: a file:// pin is fetched, checked and
// published like any other; a pin whose digest does not match publishes nothing; a bad entry is
// named by its line while the others still count.
TEST_F(Store, PinsGivePlaceholderFilesTheirSourceAndAreCheckedAsTheCatalogueIs) {
  const std::string zeros(64, '0');
  WriteFile(catalog_, "{\"models\":[{\"name\":\"placeholder\",\"repository\":\"test/placeholder-GGUF\",\"type\":\"q8_0\","
                  "\"start\":[],\"revision\":\"" + std::string(40, '0') + "\",\"task\":\"detection\",\"languages\":[],"
                  "\"voice_files\":false,\"files\":["
                  "{\"type\":\"q8_0\",\"file\":\"P-Q8_0.gguf\",\"size\":150000,\"sha256\":\"" + zeros + "\"},"
                  "{\"type\":\"f16\",\"file\":\"P-F16.gguf\",\"size\":150000,\"sha256\":\"" + zeros + "\"},"
                  "{\"type\":\"q4_k\",\"file\":\"P-Q4_K.gguf\",\"size\":150000,\"sha256\":\"" + zeros + "\"}]}]}");
  fs::create_directories(dir_.path() / "my models");
  // The pin's 200000 bytes differ from the 150000 in the catalogue, so the pull succeeds only if
  // the pin replaces the size as well as the digest.
  const std::string bytes = random_bytes(200000, 9);
  // The spaces in the folder and file names must appear as %20 in the URL, so the program has to
  // decode the path before it opens the file.
  const fs::path source = dir_.path() / "my models" / "P Q8_0.gguf";
  WriteFile(source, bytes);
  const std::string url = "file://" + tovami::support::PercentEncode(source.string(), tovami::support::PercentForm::kPath);
  const std::string pins = dir_.file("pins.jsonl");
  const auto entry = [&](const std::string& id, const std::string& digest) {
    return "{\"id\": \"" + id + "\", \"url\": \"" + url + "\", \"size\": " + std::to_string(bytes.size()) +
           ", \"sha256\": \"" + digest + "\", \"revision\": \"r1\"}\n";
  };
  // Five lines: 1 is not JSON, 2 is correct, 3 has a digest the file does not have, 4 names a
  // model the catalogue lacks and 5 has an id of another form. The messages below are matched by
  // these line numbers, so the order must stay.
  WriteFile(pins, "{broken\n" + entry("placeholder:q8_0", sha256(bytes)) + entry("placeholder:f16", std::string(64, 'b')) +
                  entry("nosuch:q8_0", sha256(bytes)) + entry("some-artifact/model.gguf", sha256(bytes)));
  const std::vector<std::string> pinned = {"TOVAMI_MODEL_PINS=" + pins};
  // The folder is named after the pin's digest, not the one in the catalogue, while the file keeps
  // the catalogue's name.
  const fs::path published = models_ / "test--placeholder-GGUF" / sha256(bytes) / "P-Q8_0.gguf";

  const Outcome o = speech({"pull", "placeholder"}, pinned);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, published.string() + "\n");
  EXPECT_EQ(ReadFile(published), bytes);
  EXPECT_NE(o.err.find("speech: model pin file " + pins + ":1: not a JSON object"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("speech: model pin file " + pins + ":4: it pins nosuch:q8_0, which is no file of speech's catalog"),
            std::string::npos)
      << o.err;
  // The desktop program's entries are not speech's to judge.
  EXPECT_EQ(o.err.find(":5:"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("from " + url + " into "), std::string::npos) << o.err;

  // In place: nothing read again.
  fs::remove(source);
  const Outcome again = speech({"pull", "placeholder"}, pinned);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, o.out);
  EXPECT_NE(again.err.find("placeholder is fetched already"), std::string::npos) << again.err;

  WriteFile(source, bytes);
  const Outcome wrong = speech({"pull", "placeholder:f16"}, pinned);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("the SHA-256 of the fetched P-F16.gguf is " + sha256(bytes) + ", not the catalog's " +
                           std::string(64, 'b')),
            std::string::npos)
      << wrong.err;
  const fs::path folder = models_ / "test--placeholder-GGUF" / std::string(64, 'b');
  EXPECT_FALSE(fs::exists(folder / "P-F16.gguf"));
  EXPECT_FALSE(fs::exists(folder / "P-F16.gguf.part"));

  const Outcome unpinned = speech({"pull", "placeholder:q4_k"}, pinned);
  EXPECT_EQ(unpinned.status, 1);
  EXPECT_NE(unpinned.err.find("this build has no verified source for placeholder:q4_k (P-Q4_K.gguf)"), std::string::npos)
      << unpinned.err;
}

// What would fill the disk or hang is refused at once, before a word of fetching: a pinned size
// far beyond the catalogue's, one beyond the disk's free space (with both figures), a file://
// pin of a FIFO, a device, a folder or a file of another size. Outside text is shown escaped.
TEST_F(Store, HostilePinsAndSizesAreRefusedBeforeAnythingIsFetched) {
  const std::string zeros(64, '0');
  // 2 to the power 52 is 4503599627370496 bytes, shown as 4503599.63 GB in the message below. The
  // entry uses the name and digest of a file the host does offer, so a request for it would
  // succeed and be counted.
  const std::string huge = std::to_string(uint64_t{1} << 52);  // 4.5 PB, beyond any test disk
  WriteFile(catalog_, "{\"models\":[{\"name\":\"p\",\"repository\":\"test/p-GGUF\",\"type\":\"q8_0\","
                  "\"start\":[],\"revision\":\"" + std::string(40, '1') + "\",\"task\":\"detection\",\"languages\":[],"
                  "\"voice_files\":false,\"files\":["
                  "{\"type\":\"q8_0\",\"file\":\"P.gguf\",\"size\":5000,\"sha256\":\"" + zeros + "\"},"
                  "{\"type\":\"huge\",\"file\":\"tiny.gguf\",\"size\":" + huge + ",\"sha256\":\"" +
                  file("tiny.gguf").digest + "\"}]}]}");
  // Opening a FIFO to read blocks until a writer comes, and none ever does here; a program that
  // opened the path before looking at its type would hang.
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_.path() / "folder");
  WriteFile(dir_.path() / "bigger.gguf", std::string(5001, 'b'));
  const std::string digest = std::string(64, 'c');
  struct Case {
    std::string what, url, size, message;
  };
  // The catalogue gives 5000 bytes, so a pin may claim up to 10000. The first case claims the
  // largest signed 64-bit number, which also shows whether the doubling and the comparison stand
  // up to extreme values.
  const std::vector<Case> cases = {
      {"a size beyond the catalogue's", "file:///dev/zero", "9223372036854775807",
       "the model pin file gives p 9223372036.85 GB, more than twice the catalog's 0.0 MB for that file"},
      {"a device", "file:///dev/zero", "5000", "names /dev/zero, which is no regular file (a pipe, a device or a socket)"},
      {"a FIFO", "file://" + fifo.string(), "5000", "names " + fifo.string() + ", which is no regular file"},
      {"a folder", "file://" + dir_.file("folder"), "5000", "names the folder " + dir_.file("folder") + ", not a file"},
      {"a file of another size", "file://" + dir_.file("bigger.gguf"), "5000",
       dir_.file("bigger.gguf") + " holds 5001 bytes, not the 5000 its pin gives p"},
      {"control bytes", "file://" + dir_.file("\\u001b[31mred"), "5000",
       "names " + dir_.file("\\x1b[31mred") + ", which is not there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pins = dir_.file("pins.jsonl");
    // The pin file is written anew for each case. In the last one the JSON escape for the ESC
    // character is decoded by the parser, so the program holds a real control byte and has to
    // print it as the four characters \x1b.
    WriteFile(pins, "{\"id\": \"p:q8_0\", \"url\": \"" + c.url + "\", \"size\": " + c.size + ", \"sha256\": \"" +
                    digest + "\", \"revision\": \"r\"}\n");
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = speech({"pull", "p"}, {"TOVAMI_MODEL_PINS=" + pins});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("speech: io: " ), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Fetching"), std::string::npos) << o.err;
    // A raw ESC in the message could move the cursor or change colours on the user's terminal.
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "refused at once";
    EXPECT_FALSE(fs::exists(models_ / "test--p-GGUF" / digest / "P.gguf.part"));
  }

  const Outcome full = speech({"pull", "p:huge"});
  EXPECT_EQ(full.status, 1);
  uint64_t free = 0;
  ASSERT_TRUE(tovami::platform::free_space(models_.string(), free));
  EXPECT_NE(full.err.find("speech: io: p:huge needs 4503599.63 GB free in " + (models_ / "test--p-GGUF").string() +
                          "/" + file("tiny.gguf").digest + "; "),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find(" GB are free. Make room there, or set SPEECH_MODEL_DIR"), std::string::npos) << full.err;
  EXPECT_EQ(full.err.find("Fetching"), std::string::npos) << full.err;
  EXPECT_EQ(host_.gets("tiny.gguf"), 0);
}

// A disk that fills while the file comes: the pull says how much room it still needs beside the
// room there is, keeps what it wrote, and the same command resumes it once there is room.
TEST_F(Store, APullOnADiskThatFillsSaysHowMuchRoomItStillNeeds) {
  // The limit of 100000 bytes stops the write a third of the way through the 300000. It applies to
  // this run only, so the pull at the end of the test has room again.
  const Outcome full = speech({"pull", "tiny"}, {}, false, 100000);
  EXPECT_EQ(full.status, 1) << full.err;
  const std::string part = path_of("tiny.gguf").string() + ".part";
  ASSERT_TRUE(fs::exists(part)) << full.err;
  const uint64_t written = fs::file_size(part);
  EXPECT_LE(written, 100000u);
  EXPECT_NE(full.err.find("speech: io: cannot write " + part + " ("), std::string::npos) << full.err;
  // What is still needed is the rest and not the whole file: with 100000 bytes written, 200000 are
  // missing. The figure is computed from the part's real size, as the last write before the
  // failure may stop short of the limit.
  EXPECT_NE(full.err.find(": tiny needs " + size_text(300000 - written) + " more in " +
                          path_of("tiny.gguf").parent_path().string() + "; "),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find(" are free. Make room there, or set SPEECH_MODEL_DIR to a folder on a disk with more space; "
                          "the same command resumes it"),
            std::string::npos)
      << full.err;
  EXPECT_FALSE(fs::exists(path_of("tiny.gguf")));
  const Outcome resumed = speech({"pull", "tiny"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(ReadFile(path_of("tiny.gguf")), file("tiny.gguf").bytes);
}

TEST_F(Store, QuantizePrintsThePinEntryOfWhatItWroteLast) {
  fixtures::Qwen3AsrFixture fixture;
  const std::string model = fixtures::write_qwen3_asr_model(dir_.path(), fixture);
  struct Case {
    std::string out, written, id;
  };
  fs::create_directories(dir_.path() / "folder");
  const Case cases[] = {
      // The name of a catalogue file: that file's id.
      {dir_.file("tiny-slow.gguf"), dir_.file("tiny-slow.gguf"), "tiny:q8_0"},
      // Else one made of the name.
      {dir_.file("folder"), dir_.file("folder/qwen3-asr-tiny-1M-Q8_0.gguf"), "qwen3-asr-tiny-1m:q8_0"},
  };
  for (const Case& c : cases) {
    // The type is the text after the colon of the expected id: "tiny:q8_0" gives "q8_0".
    const Outcome o = speech({"quantize", model, c.out, "--type", c.id.substr(c.id.find(':') + 1)});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_FALSE(o.out.empty());
    // Takes the last line. The output ends in a newline, so the search starts one character before
    // it: for "a\nb\n" it begins at index 2, finds the newline at 1 and cuts from 2, which gives
    // "b\n". With a single line nothing is found and the cut starts at 0.
    const std::string last = o.out.substr(o.out.rfind('\n', o.out.size() - 2) == std::string::npos
                                              ? 0
                                              : o.out.rfind('\n', o.out.size() - 2) + 1);
    // Read back with the parser that handles pin files, so the printed line is shown to be usable
    // as it stands.
    const tovami::support::ModelPins pin = tovami::support::ParseModelPins(last, "stdout");
    ASSERT_EQ(pin.Pins.size(), 1u) << o.out;
    EXPECT_EQ(pin.Pins[0].ID, c.id);
    EXPECT_EQ(tovami::support::FileURLPath(pin.Pins[0].URL), c.written);
    const std::string bytes = ReadFile(c.written);
    EXPECT_EQ(pin.Pins[0].Size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(pin.Pins[0].SHA256, sha256(bytes));
  }
}

TEST_F(Store, QuantizeNamesTheFileByItsMetadataAndRefusesNamesThatLeaveOut) {
  fixtures::Qwen3AsrFixture fixture;
  const std::string model = fixtures::write_qwen3_asr_model(dir_.path(), fixture);
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  // The type is accepted in capitals, and as OUT is a folder, the file's name is made from the
  // model's metadata.
  Outcome o = speech({"quantize", model, out.string(), "--type", "Q8_0"});
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path written = out / "qwen3-asr-tiny-1M-Q8_0.gguf";
  EXPECT_TRUE(fs::is_regular_file(written));
  EXPECT_NE(o.err.find("Wrote " + written.string() + " in "), std::string::npos) << o.err;
  // OUT is not a folder here, so it is taken as the exact path of the file.
  o = speech({"quantize", model, dir_.file("exact.gguf"), "--type", "f16"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "exact.gguf"));
  o = speech({"quantize", model, out.string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("give the type to write with --type: f16, q8_0, q6_k, q5_k or q4_k"), std::string::npos);

  // Names that would climb out of the folder, reach into a subfolder, or carry a backslash or a
  // control character. The name comes from inside the model file and is not the user's own choice.
  for (const char* basename : {"../../escape", "a/b", "a\\b", "bell\a"}) {
    const fs::path crafted = dir_.path() / "crafted.gguf";
    fixtures::qwen3_asr_writer(fixture).set("general.basename", basename).write(crafted);
    // Counts over the whole test folder, so a file that landed in some other subfolder would be
    // noticed too. The first count is taken after the crafted input is written, as that is a .gguf
    // itself.
    const auto ggufs = [this] {
      size_t n = 0;
      for (const auto& e : fs::recursive_directory_iterator(dir_.path())) n += e.path().extension() == ".gguf";
      return n;
    };
    const size_t before = ggufs();
    o = speech({"quantize", crafted.string(), out.string(), "--type", "q8_0"});
    EXPECT_EQ(o.status, 1) << basename;
    EXPECT_NE(o.err.find("speech: invalid_argument: the model file's basename \""), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("give OUT as the path of the file to write"), std::string::npos);
    EXPECT_EQ(ggufs(), before);
    // From the "out" folder, "../../escape" leads to the parent of the test folder, where the
    // count above does not reach.
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape-1M-Q8_0.gguf"));
  }
}

TEST(StoreProduct, APlaceholderDigestIsRefusedBeforeCurlStarts) {
  TempDir dir;
  const std::string marker = dir.file("curl-ran");
  WriteFile(dir.path() / "curl", "#!/bin/sh\ntouch " + marker + "\n");
  fs::permissions(dir.path() / "curl", fs::perms::owner_all);
  // No test catalogue is set here, so the run uses the one built into the program.
  Child run({"pull", "reazonspeech-v2"},
          {"SPEECH_MODEL_DIR=" + dir.file("models"), "SPEECH_TEST_CURL=" + dir.file("curl"), "SPEECH_NO_UPDATE_CHECK=1",
           "TOVAMI_MODEL_PINS=" + dir.file("pins.jsonl")},
          dir.path());
  const Outcome o = run.wait();
  EXPECT_EQ(o.status, 1);
  // Said as it is: nothing was fetched, and the way to a source is named.
  EXPECT_NE(o.err.find("speech: io: this build has no verified source for reazonspeech-v2 (reazonspeech-nemo-619M-v2-Q8_0.gguf)"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("The section \"Models\" of the README says how to get the file and pin it in " +
                       dir.file("pins.jsonl")),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("corrupt"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Fetching"), std::string::npos) << "nothing said of fetching what cannot be fetched: " << o.err;
  EXPECT_FALSE(fs::exists(marker));

  // The help says which models are made from their publishers' files, and how the others get a source.
  Child help({"pull", "--help"}, {"SPEECH_NO_UPDATE_CHECK=1"}, dir.path());
  const Outcome h = help.wait();
  EXPECT_EQ(h.status, 0) << h.err;
  for (const char* said : {"is made here (", "HF_ENDPOINT", "HF_TOKEN", "--keep-sources",
                           "Free space for both is checked first", "have no verified source in this build"}) {
    EXPECT_NE(h.out.find(said), std::string::npos) << said << "\n" << h.out;
  }
  // The models named there are those this build can import, the default speech model among them.
  const size_t open = h.out.find("is made here (") + 14;
  // Cuts out the text between the opening bracket and "):"; the 14 added above is the length of
  // the phrase searched for.
  std::string list = h.out.substr(open, h.out.find("):", open) - open);
  // Turns the last " and " into a comma, so that "a, b and c" can be split at ", " alone.
  for (size_t at; (at = list.find(" and ")) != std::string::npos;) list.replace(at, 5, ", ");
  std::set<std::string> named, want;
  // When no further comma is found, `end` becomes the text's length, and the step of two puts
  // `start` past it, which ends the loop after the last name.
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(", ", start), list.size());
    named.insert(list.substr(start, end - start));
    start = end + 2;
  }
  const std::vector<std::string> families = import::imported_families();
  // The expected names come from the catalogue and the importer's own list of families, so the
  // help text cannot fall behind when a model or family is added.
  for (const CatalogModel& m : model_catalog()) {
    if (m.source.present() && std::count(families.begin(), families.end(), m.source.family) != 0) want.insert(m.name);
  }
  EXPECT_EQ(named, want) << h.out;
  EXPECT_EQ(named.count("qwen3-asr-1.7b"), 1u);
  EXPECT_EQ(h.out.find("from Hugging Face into the model folder"), std::string::npos) << h.out;
  // Asking for help must not create the model folder, and the refused pull before it must not have
  // done so either.
  EXPECT_FALSE(fs::exists(dir.file("models")));
}

}  // namespace
}  // namespace speech::store

namespace speech::store {
namespace {

TEST(StoreProduct, ABrokenCatalogueFailsEveryCommandThatReadsItAndNoOther) {
  TempDir dir;
  // The number 3 stands where a language code is expected. The JSON itself is well formed, so this
  // reaches the check of the values and not the parser's.
  WriteFile(dir.path() / "catalog.json", R"({"models":[{"name":"m","repository":"o/r","type":"f32","start":[3]}]})");
  const std::vector<std::string> env = {"SPEECH_TEST_CATALOG=" + dir.file("catalog.json"),
                                        "SPEECH_MODEL_DIR=" + dir.file("models"), "SPEECH_NO_UPDATE_CHECK=1"};
  Child models({"models"}, env, dir.path());
  const Outcome o = models.wait();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "speech: internal: the catalog's \"start\" holds a value that is not a string\n");
  // info is given a path and needs no catalogue. Its complaint is about the missing file, which
  // shows that the broken catalogue was never read.
  Child info({"info", dir.file("missing.gguf")}, env, dir.path());
  EXPECT_EQ(info.wait().err.rfind("speech: io: cannot open", 0), 0u);
}

}  // namespace
}  // namespace speech::store

namespace speech::store {
namespace {

TEST_F(Store, AProgressThatAsksToStopEndsTheFetchAndKeepsThePart) {
  // fetch_file runs inside the test process here, so the host and the model folder are set for
  // this process instead of in a child's environment. The other fields keep their values because
  // the struct is read, changed and set again.
  Deployment d = deployment();
  d.host_base = host_.base();
  d.curl_program = "/usr/bin/curl";
  set_deployment(d);
  setenv("SPEECH_MODEL_DIR", models_.c_str(), 1);
  const TestFile& slow = file("tiny-slow.gguf");
  CatalogModel model;
  model.name = "tiny";
  model.repository = "test/tiny-GGUF";
  model.revision = std::string(40, '1');
  model.type = "f32";
  const CatalogFile entry{"q8_0", slow.name, slow.bytes.size(), slow.digest, "", ""};
  // Ten seconds for the whole file: the stop comes long before its end on any machine.
  host_.slow_piece = 4000;
  const std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  bool same_thread = true;
  const auto started = std::chrono::steady_clock::now();
  try {
    fetch_file(
        {&model, &entry},
        [&](uint64_t done, uint64_t total) {
          // The callback has to run on the thread that called fetch_file: the captured counters
          // have no lock, and a caller may rely on this for its own state.
          same_thread = same_thread && std::this_thread::get_id() == caller;
          EXPECT_EQ(total, slow.bytes.size());
          // The first call returns true and the second false, which asks the fetch to stop. The
          // exact count of 2 below shows that no further call follows a refusal.
          return ++calls < 2 && done < total;
        },
        [](const std::string&) {});
    // A stop must surface as an exception; a normal return would let the caller take the model for
    // fetched.
    ADD_FAILURE() << "the fetch went on";
  } catch (const worker::Failure& f) {
    EXPECT_EQ(std::string(f.what()), "the fetch of tiny:q8_0 was stopped; the same command resumes it");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(same_thread);
  // Eight seconds is less than the ten the whole file needs, so the fetch cannot have run to its
  // end before it stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  const fs::path part = path_of("tiny-slow.gguf").string() + ".part";
  // What arrived stays for a later resume, but nothing appears under the model's own name, and the
  // lock file is removed on this way out too.
  EXPECT_TRUE(fs::exists(part));
  EXPECT_LT(fs::file_size(part), slow.bytes.size());
  EXPECT_FALSE(fs::exists(path_of("tiny-slow.gguf")));
  EXPECT_FALSE(fs::exists(path_of("tiny-slow.gguf").string() + ".lock"));
}

}  // namespace
}  // namespace speech::store

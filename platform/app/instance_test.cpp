/*
 * Exercises the single-instance lock and the desktop entries with real files, sockets and threads
 * in temporary folders. The instance tests play both sides in one process: an flock belongs to the
 * open file, not to the process, and Take opens the lock file anew, so a second Take is refused as
 * another process would be. Handlers run on the server's thread, so what they share with a test is
 * guarded by a mutex and declared before the server, whose destructor joins that thread. The
 * desktop tests first point environment variables at the temporary folder, since the entries'
 * paths follow from them.
 */
#include "platform/app/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/app/desktop_entry.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/write_fault.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::platform::app {
namespace {

// Collects the launches a server hears. The handler keeps a pointer to this object, so it must
// outlive the server: declare it first.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Launch> launches;
  InstanceServer::Handler Handler() {
    return [this](const Launch& l) {
      std::lock_guard<std::mutex> lock(mu);
      launches.push_back(l);
      cv.notify_all();
    };
  }
  // True once at least n launches have arrived, false after 30 seconds. The tests then read the
  // list without the mutex, which holds only while no further launch is on its way.
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return launches.size() >= n; });
  }
};

// A bare client that bypasses Take, so a test can send a line of its own choosing. The zeroed
// address and the copy of one byte less than the field keep the path terminated.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Instance, ASecondLaunchIsHandedToTheFirst) {
  testing::TempDir dir;
  Heard heard;
  auto first = InstanceServer::Take(dir.Path(), {{"a"}, "/"}, heard.Handler());
  ASSERT_TRUE(first) << support::MessageOf(first.error());
  // Success has two forms: a server, or null when the launch was handed over. Hence the second
  // check, on the pointer itself.
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(lstat((dir.Path() + "/instance.sock").c_str(), &st), 0);
  // Take narrows the umask while it binds and then sets the mode, so the result does not depend on
  // the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The null handler is never called, since this Take is to end as a hand-over and make no server.
  auto second = InstanceServer::Take(dir.Path(), {{"tovami://feedback", "x y"}, "/tmp"}, nullptr);
  ASSERT_TRUE(second) << support::MessageOf(second.error());
  EXPECT_FALSE(*second);
  // The server answers "ok" before it calls the handler, so the second Take can return before the
  // launch is recorded.
  ASSERT_TRUE(heard.WaitFor(1));
  // The first Take's own launch, "a", is not passed to its handler; entry 0 is therefore the
  // second launch.
  EXPECT_EQ(heard.launches[0].Args, (std::vector<std::string>{"tovami://feedback", "x y"}));
  EXPECT_EQ(heard.launches[0].Cwd, "/tmp");
}

TEST(Instance, AnOverlongLineIsDroppedAndTheServerGoesOn) {
  testing::TempDir dir;
  Heard heard;
  auto first = InstanceServer::Take(dir.Path(), {}, heard.Handler());
  ASSERT_TRUE(first && *first);
  int fd = Connect(dir.Path() + "/instance.sock");
  ASSERT_GE(fd, 0);
  // The argument alone is 65536 bytes, the whole cap; the JSON around it adds 23, so the line has
  // 65559 and ReadLine refuses it.
  std::string line = EncodeLaunch({{std::string(kMaxLaunchLine, 'x')}, "/"}) + "\n";
  (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  char c;
  // Blocks until the server closes the connection. End of stream gives 0 and a reset gives -1; an
  // answer would give 1.
  EXPECT_LE(read(fd, &c, 1), 0);  // closed without an answer
  close(fd);
  ASSERT_TRUE(*InstanceServer::Take(dir.Path(), {{"ok"}, "/"}, nullptr) == nullptr);
  ASSERT_TRUE(heard.WaitFor(1));
  // Clients are served one after another and the overlong one was finished before this launch, so
  // a count of one shows that it never reached the handler.
  EXPECT_EQ(heard.launches.size(), 1u);
  EXPECT_EQ(heard.launches[0].Args, std::vector<std::string>{"ok"});
}

TEST(Instance, AStaleSocketIsRemovedOnlyWhenItIsOurs) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/instance.sock";
  {
    // A socket left by a crashed instance: bound, never unlinked.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    // Closing a bound socket leaves its file behind. Take holds the lock, finds that nobody
    // answers at the path, unlinks it and binds anew.
    auto server = InstanceServer::Take(dir.Path(), {}, nullptr);
    ASSERT_TRUE(server) << support::MessageOf(server.error());
    EXPECT_TRUE(*server);
  }
  // The server above ended with its block and unlinked its socket, so the path is free for a
  // regular file.
  std::ofstream(path) << "not a socket";
  auto refused = InstanceServer::Take(dir.Path(), {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(support::MessageOf(refused.error()).find("not a socket"), std::string::npos);
  struct stat st {};
  // The refusal must also leave the foreign file in place, with its type unchanged.
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// An instance whose server is held up (here: in its handler, as a stopped process would be)
// must not hold later launches: a burst larger than any backlog gives up, each within the
// hand-over's deadline, with the not-answering error.
TEST(Instance, LaunchesGiveUpOnAnInstanceThatDoesNotAnswer) {
  testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  // Waiting here holds up the server's only thread, so nothing more is accepted until release is
  // set.
  auto first = InstanceServer::Take(dir.Path(), {}, [&](const Launch&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    EXPECT_TRUE(tovami::testsupport::WaitFor(cv, lock, [&] { return release; }));
  });
  ASSERT_TRUE(first && *first);
  // This launch still succeeds, because its "ok" goes out before the handler starts to wait.
  ASSERT_TRUE(*InstanceServer::Take(dir.Path(), {{"hold"}, "/"}, nullptr) == nullptr);
  {
    std::unique_lock<std::mutex> lock(mu);
    // The burst may start only when the handler is known to be waiting; earlier, a launch could
    // still be served.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // Listen asks for a backlog of 64 on each socket. With 70 launches some find the first address
  // full and go on to the second; connected or not, none gets a reply.
  constexpr int kBurst = 70;
  std::vector<std::thread> launches;
  std::atomic<int> done{0}, not_answering{0};
  for (int i = 0; i < kBurst; ++i) {
    launches.emplace_back([&] {
      auto r = InstanceServer::Take(dir.Path(), {{"late"}, "/"}, nullptr);
      if (!r && support::IsIn(r.error(), *ErrNotAnswering())) ++not_answering;
      {
        // The count is atomic, yet it is raised under the mutex: otherwise the notification could
        // fall between the waiter's check and its sleep, and be lost.
        std::lock_guard<std::mutex> lock(mu);
        ++done;
      }
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Each gives up after 5 s; the bound is for a loaded machine.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return done.load() == kBurst; });
    // An ASSERT would return from here with threads still joinable, which ends the process, and
    // with the handler never released.
    EXPECT_EQ(done.load(), kBurst) << "launches still blocked on the held instance";
    // Stays true from here on, so the handler does not wait again if the server goes on to
    // launches still in its queue. Without it the server's destructor would wait on the held
    // thread.
    release = true;
    cv.notify_all();
  }
  for (auto& t : launches) t.join();
  EXPECT_EQ(not_answering.load(), kBurst);
}

// The lock file or the whole folder removed under a running instance: a later launch is still
// handed to it, and the running instance's socket is left alone.
TEST(Instance, RemovingTheLockDoesNotLetASecondInstanceRun) {
  testing::TempDir dir;
  // A subfolder, so that a case can remove the whole instance folder and make it again under the
  // same path. The abstract name is a hash of that path and so stays the same.
  const std::string folder = dir.Path() + "/tovami";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  Heard heard;
  auto first = InstanceServer::Take(folder, {}, heard.Handler());
  ASSERT_TRUE(first && *first);
  struct Case {
    const char* name;
    std::function<void()> remove;
  };
  const std::vector<Case> cases = {
      {"lock file", [&] { ASSERT_EQ(unlink((folder + "/instance.lock").c_str()), 0); }},
      {"folder",
       [&] {
         std::filesystem::remove_all(folder);
         // Take does not create the folder; without it, opening the lock file would fail before
         // the abstract name is tried.
         ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
       }},
  };
  std::size_t heard_count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.remove();
    // The lock file is a new one here, so its flock succeeds. What stops this launch is the
    // abstract name: binding it gives EADDRINUSE and the first instance answers on it.
    auto second = InstanceServer::Take(folder, {{c.name}, "/"}, nullptr);
    ASSERT_TRUE(second) << support::MessageOf(second.error());
    EXPECT_FALSE(*second) << "a second instance took over";
    ASSERT_TRUE(heard.WaitFor(++heard_count));
    EXPECT_EQ(heard.launches.back().Args, std::vector<std::string>{c.name});
  }
  // Once the first ends, the next launch is the instance.
  first->reset();
  // The first server's end closed the abstract name's listener, and the lock file left by the
  // earlier launches is locked by nobody.
  auto next = InstanceServer::Take(folder, {}, nullptr);
  ASSERT_TRUE(next) << support::MessageOf(next.error());
  EXPECT_TRUE(*next);
}

TEST(DesktopEntry, ExecLinesNeedNoQuoting) {
  for (const char* good : {"/usr/bin/tovami", "/opt/Tovami-1.2/bin/tovami_x"}) EXPECT_TRUE(ExecSafe(good)) << good;
  // In an Exec line a percent sign starts a field code, and the space, quotes, dollar, backtick
  // and backslash are reserved characters that need quoting. The empty and the relative path are
  // refused as well.
  for (const char* bad : {"", "relative/tovami", "/opt/my apps/tovami", "/opt/a\"b", "/opt/a'b", "/opt/$HOME",
                          "/opt/a`b", "/opt/100%", "/opt/a\\b"})
    EXPECT_FALSE(ExecSafe(bad)) << bad;
}

TEST(DesktopEntry, SchemeAndLoginEntries) {
  testing::TempDir dir;
  setenv("XDG_DATA_HOME", (dir.Path() + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.Path() + "/config").c_str(), 1);
  bool written = false;
  ASSERT_EQ(RegisterScheme("/opt/tovami/tovami", "tovami", "tovami", &written), nullptr);
  EXPECT_EQ(SchemeEntryPath("tovami"), dir.Path() + "/data/applications/tovami.desktop");
  const std::string text = testsupport::ReadFile(dir.Path() + "/data/applications/tovami.desktop");
  // The desktop replaces %u with the one link being opened, which then arrives as an argument of
  // the launch.
  EXPECT_NE(text.find("Exec=/opt/tovami/tovami %u\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/tovami;"), std::string::npos);
  // The user is told of the entry when it is new or changed, not on every start.
  EXPECT_TRUE(written);
  ASSERT_EQ(RegisterScheme("/opt/tovami/tovami", "tovami", "tovami", &written), nullptr);
  EXPECT_FALSE(written);
  ASSERT_EQ(RegisterScheme("/opt/tovami-2/tovami", "tovami", "tovami", &written), nullptr);
  EXPECT_TRUE(written);
  // The name "other" has no entry yet, so the missing file below shows that the refused call wrote
  // nothing.
  auto refused = RegisterScheme("/opt/my apps/tovami", "other", "tovami");
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(support::MessageOf(refused).find("needs quoting"), std::string::npos);
  EXPECT_FALSE(std::ifstream(dir.Path() + "/data/applications/other.desktop").good());

  EXPECT_FALSE(AutostartEnabled("tovami"));
  ASSERT_EQ(SetAutostart("/opt/tovami/tovami", "tovami", true), nullptr);
  EXPECT_TRUE(AutostartEnabled("tovami"));
  const std::string entry = testsupport::ReadFile(AutostartPath("tovami"));
  EXPECT_NE(entry.find("Exec=/opt/tovami/tovami --launched-at-login\n"), std::string::npos);
  ASSERT_EQ(SetAutostart("/opt/tovami/tovami", "tovami", false), nullptr);
  EXPECT_FALSE(AutostartEnabled("tovami"));
  // Autostart was just turned off, so the check after this refusal can tell whether an entry was
  // written all the same.
  EXPECT_NE(SetAutostart("/opt/my apps/tovami", "tovami", true), nullptr);
  EXPECT_FALSE(AutostartEnabled("tovami"));
}

// With the desktop's own xdg-mime and a temporary HOME: the handler is claimed only when its
// mimeapps.list names it. A read-only ~/.config, or one of another user, lets xdg-mime exit 0
// having recorded nothing; that is said plainly, with why, and no handler is claimed.
TEST(DesktopEntry, TheHandlerIsMadeOnlyWhenTheDesktopRecordsIt) {
  if (std::system("command -v xdg-mime > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-mime is not installed";
  testing::TempDir dir;
  const std::string home = dir.Path() + "/home", config = home + "/.config";
  std::filesystem::create_directories(config);
  setenv("HOME", home.c_str(), 1);
  // With XDG_CONFIG_HOME unset the configuration folder falls back to $HOME/.config, which is the
  // one the faults below are applied to.
  unsetenv("XDG_CONFIG_HOME");
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  bool written = false, handler = false;
  ASSERT_EQ(RegisterScheme("/opt/tovami/tovami", "tovami", "tovami", &written, &handler), nullptr);
  EXPECT_TRUE(written);
  EXPECT_TRUE(handler);
  EXPECT_NE(testsupport::ReadFile(config + "/mimeapps.list").find("x-scheme-handler/tovami=tovami.desktop"),
            std::string::npos);

  // The record of the good run must go, or it would still name the handler during the faulty runs
  // and spoil the last check for the file.
  std::filesystem::remove(config + "/mimeapps.list");
  std::vector<std::string> skipped;
  for (auto [fault, why] : {std::pair{testing::WriteFault::kReadOnly, "Read-only file system"},
                            std::pair{testing::WriteFault::kRefused, "Permission denied"}}) {
    auto run = testing::UnderWriteFault(fault, config, [] {
      // Starts as true, so a call that fails without setting it shows up as "made".
      bool made = true;
      auto err = RegisterScheme("/opt/tovami/tovami", "tovami", "tovami", nullptr, &made);
      return std::string(made ? "made" : "not made") + "\n" + support::MessageOf(err);
    });
    if (!run.skipped.empty()) {
      skipped.push_back(run.skipped);
      continue;
    }
    // The output is a verdict line and then the message. For "not made" the break is at index 8,
    // so the message starts at 9.
    const std::string message = run.output.substr(run.output.find('\n') + 1);
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')), "not made");
    EXPECT_NE(message.find("could not make tovami.desktop the desktop's handler of x-scheme-handler/tovami: "),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(why), std::string::npos) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(config + "/mimeapps.list"));
  unsetenv("XDG_DATA_HOME");
  // A fault that cannot be made here does not stop the other from being checked; the test is
  // reported as skipped only at the end.
  if (!skipped.empty()) GTEST_SKIP() << "this machine could not make the fault: " << skipped.front();
}

// The handler is set by the desktop's xdg-mime, which is given the entry and the scheme and
// none of this process's descriptors beyond the standard three.
TEST(DesktopEntry, XdgMimeGetsOnlyTheStandardDescriptors) {
  testing::TempDir dir;
  setenv("XDG_DATA_HOME", (dir.Path() + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.Path() + "/config").c_str(), 1);
  const std::string bin = dir.Path() + "/bin", report = dir.Path() + "/report";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-mime");
    script << "#!/usr/bin/python3\n"
              "import os, sys\n"
              "lines = [' '.join(sys.argv[1:])]\n"
              "for name in os.listdir('/proc/self/fd'):\n"
              "    if int(name) > 2:\n"
              "        try:\n"
              "            lines.append(name + ' ' + os.readlink('/proc/self/fd/' + name))\n"
              "        except OSError:\n"
              "            pass  # the listing's own\n"
              "open('" << report << "', 'w').write('\\n'.join(lines) + '\\n')\n"
              "status = int(os.environ.get('FAKE_XDG_MIME_STATUS', '0'))\n"
              "if status == 0 and not os.environ.get('FAKE_XDG_MIME_SILENT'):\n"
              "    config = os.environ['XDG_CONFIG_HOME']\n"
              "    os.makedirs(config, exist_ok=True)\n"
              "    open(config + '/mimeapps.list', 'w').write('[Default Applications]\\n' + sys.argv[3] + '=' + sys.argv[2] + '\\n')\n"
              "sys.exit(status)\n";
  }
  std::filesystem::permissions(bin + "/xdg-mime", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The script's folder goes first so that it is found before an installed xdg-mime; the rest of
  // PATH stays.
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  // A destructor, so the environment is put back even when a failed ASSERT leaves the test early.
  struct Restore {
    std::string path;
    ~Restore() {
      setenv("PATH", path.c_str(), 1);
      unsetenv("FAKE_XDG_MIME_STATUS");
      unsetenv("FAKE_XDG_MIME_SILENT");
    }
  } restore{path};
  // A descriptor opened the careless way, which a plain fork and exec would pass on.
  const int careless = open(dir.Path().c_str(), O_RDONLY);
  // From 3 up, the script would list the descriptor if it were passed on.
  ASSERT_GE(careless, 3);

  bool handler = false;
  EXPECT_EQ(RegisterScheme("/opt/tovami/tovami", "tovami", "tovami", nullptr, &handler), nullptr);
  // The whole report is compared, so one inherited descriptor would add a line and fail this.
  EXPECT_EQ(testsupport::ReadFile(report), "default tovami.desktop x-scheme-handler/tovami\n");
  EXPECT_TRUE(handler);

  // An xdg-mime that exits 0 having recorded nothing did not make the handler.
  std::filesystem::remove(dir.Path() + "/config/mimeapps.list");
  setenv("FAKE_XDG_MIME_SILENT", "1", 1);
  // The flag is still true from the call before, so the false below shows that the call itself
  // clears it.
  auto silent = RegisterScheme("/opt/tovami/tovami", "tovami", "tovami", nullptr, &handler);
  ASSERT_NE(silent, nullptr);
  EXPECT_FALSE(handler);
  EXPECT_NE(support::MessageOf(silent).find("could not make tovami.desktop the desktop's handler of "
                                            "x-scheme-handler/tovami"),
            std::string::npos)
      << support::MessageOf(silent);
  unsetenv("FAKE_XDG_MIME_SILENT");

  // With a status other than 0 the script records nothing either, but the error must now speak of
  // xdg-mime's own failure.
  setenv("FAKE_XDG_MIME_STATUS", "3", 1);
  auto failed = RegisterScheme("/opt/tovami/tovami", "tovami", "tovami");
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(support::MessageOf(failed).find("xdg-mime did not set the handler"), std::string::npos);
  close(careless);
}

}  // namespace
}  // namespace tovami::platform::app

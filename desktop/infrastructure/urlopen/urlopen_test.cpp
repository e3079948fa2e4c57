/*
 * Exercises the address check and the launching of the two openers, browser and urlopen. The first
 * two tests only compare returned errors and need no desktop. The last one starts real processes:
 * it registers a shell script as the handler for two schemes in temporary XDG folders, opens one
 * address through each opener, and polls the file to which the script appends its argument.
 */
#include "desktop/infrastructure/urlopen/urlopen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/infrastructure/browser/browser.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace tovami {
namespace {

namespace fs = std::filesystem;

TEST(Browser, Validate) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org/a?b", true},  {"HTTPS://example.org", true},   {"http://example.org", true},
      {"https://user@example.org", false}, {"file:///etc/passwd", false}, {"mailto:someone@example.org", false},
      {"https://", false},                {"claude://chat/new", false},   {"https://example.org/?q=a b", false},
  };
  // Validate returns null for an accepted address, so the comparison turns the error into the
  // expected bool. The table shows that the scheme is matched without regard to case, and that
  // user info, an empty host and a space are each refused.
  for (const auto& c : cases) EXPECT_EQ(browser::Validate(c.address) == nullptr, c.ok) << c.address;
  EXPECT_EQ(support::MessageOf(browser::Validate("claude://chat")), "browser url must be http or https");
}

TEST(UrlOpen, RefusedAddressesOpenNothing) {
  for (const char* a : {"https://user@example.org", "ftp://example.org", "https://example.org/a b", "https://",
                        "https://example.org\\x"})
    EXPECT_EQ(support::MessageOf(urlopen::Open(a)), "selection url scheme is not allowed") << a;
  // This address passes the check, so the failure comes from starting the program and carries the
  // other message.
  EXPECT_EQ(support::MessageOf(urlopen::OpenWith("/nonexistent/opener", "https://example.org")),
            "selection url open failed");
  EXPECT_NE(browser::OpenWith("/nonexistent/opener", "https://example.org"), nullptr);
}

// dbus-daemon on a socket of its own, ended by the destructor.
class PrivateBus {
 public:
  PrivateBus() {
    // With --fork the daemon goes to the background and the launched process exits, so pclose
    // returns while the bus keeps running. The two print options write the address on the first
    // line and the process id on the second, and the reads below rely on that order.
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!p) return;
    char line[512];
    if (std::fgets(line, sizeof line, p)) address_ = std::string(line).substr(0, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
    pclose(p);
  }
  ~PrivateBus() {
    // The guard matters when the daemon did not start: kill with pid 0 would signal the test's own
    // process group.
    if (pid_ > 0) kill(pid_, SIGTERM);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool Started() const { return pid_ > 0 && !address_.empty(); }
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// xdg-open with a handler of our own in temporary XDG folders.
TEST(UrlOpen, OpensThroughTheUsersHandler) {
  testsupport::TempDir temp("tovami-urlopen");
  const fs::path root = temp.Path();
  fs::create_directories(root / "data/applications");
  fs::create_directories(root / "config");
  const fs::path out = root / "opened.txt";
  {
    // The streams live in this block so that they are flushed and closed before an opener reads
    // the files.
    std::ofstream d(root / "data/applications/tovami-test.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Test handler\n"
      << "Exec=" << (root / "handler.sh").string() << " %u\n"
      << "MimeType=x-scheme-handler/https;x-scheme-handler/claude;\n";
    std::ofstream h(root / "handler.sh");
    h << "#!/bin/sh\necho \"$1\" >> " << out.string() << "\n";
    h.close();
    fs::permissions(root / "handler.sh", fs::perms::owner_all);
    std::ofstream m(root / "config/mimeapps.list");
    m << "[Default Applications]\nx-scheme-handler/https=tovami-test.desktop\n"
      << "x-scheme-handler/claude=tovami-test.desktop\n";
  }
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // Replacing the system data folders as well keeps installed applications from being found as
  // handlers.
  setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  unsetenv("BROWSER");
  // The last argument 0 keeps a DISPLAY that is already set.
  setenv("DISPLAY", ":0", 0);  // xdg-open asks the desktop's handlers only on a display
  // A session bus of the test's own, ended with it: without one the openers' D-Bus clients
  // would start a daemon for the display that outlives the test.
  PrivateBus bus;
  ASSERT_TRUE(bus.Started());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  // xdg-open detects the desktop environment from variables such as these and would then prefer
  // that desktop's own tool.
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("DESKTOP_SESSION");
  ASSERT_EQ(urlopen::Open("claude://chat/new"), nullptr);
  ASSERT_EQ(browser::Open("https://example.org/page"), nullptr);
  std::string text;
  // The script runs in other processes, so its output may come after Open has returned. Two
  // newlines mean both addresses were written; their order is not fixed, which is why each is
  // searched for separately below.
  testsupport::Eventually(
      [&] {
        text = testsupport::ReadFile(out);
        return std::count(text.begin(), text.end(), '\n') >= 2;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(25));
  EXPECT_NE(text.find("claude://chat/new\n"), std::string::npos) << text;
  EXPECT_NE(text.find("https://example.org/page\n"), std::string::npos) << text;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the openers are reaped
}

}  // namespace
}  // namespace tovami

/*
 * Runs the notifier against real message buses started just for the test, one with a Python
 * notification server and one with none. The server logs the calls it receives as JSON lines,
 * which the test reads back, while a second connection makes the server report user actions. The
 * notifier is declared after its bus and so is destroyed before the bus is stopped.
 */
#include "platform/notifications/dbus_notifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/support/json.h"
#include <gio/gio.h>

#include "platform/testing/loopback_server.h"

namespace tovami::platform {
namespace {

using namespace std::chrono_literals;

// A private session bus running `command`, which prints the bus address first.
struct PrivateBus {
  pid_t pid = -1;
  // Stays empty when the bus could not start, which the tests check before connecting.
  std::string address;
  explicit PrivateBus(const std::string& command) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child leads its own process group, so the destructor can signal it together with the
      // processes it starts.
      setpgid(0, 0);
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    // With the parent's write end open, the read below would not see the end of the pipe if the
    // child died early.
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    close(out[0]);
  }
  ~PrivateBus() {
    if (pid > 0) {
      // The negative pid addresses the whole group; signalling only dbus-run-session could leave
      // its command running.
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Reads the log from the start on each call, so the result holds the calls so far in order.
std::vector<support::Json> Calls(const std::string& log) {
  std::vector<support::Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(support::Json::parse(line));
  return out;
}

TEST(DBusNotifier, ShowsReplacesRemovesAndReportsActions) {
  testing::TempDir tmp;
  std::string log = tmp.Path() + "/calls.jsonl";
  PrivateBus bus(std::string("exec '") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR +
                 "/platform/notifications/notification_server.py' '" + log + "'");
  ASSERT_FALSE(bus.address.empty());
  auto n = DBusNotifier::Connect("Tovami", bus.address);
  ASSERT_TRUE(n) << support::MessageOf(n.error());
  EXPECT_EQ((*n)->Permission(), "allowed");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> actions;
  (*n)->OnAction([&](const std::string& id, const std::string& action) {
    std::lock_guard lock(mu);
    actions.emplace_back(id, action);
    cv.notify_all();
  });

  SystemNotification note{"tovami.update.stable.2.0.available", "Update available", "Version 2.0", true, "updates",
                          {{"", "Open"}, {"install", "Install"}}};
  ASSERT_EQ((*n)->Show(note), nullptr);
  // The same id with a new body: the notifier must send the first call's number as the one to
  // replace.
  note.body = "Version 2.0 is ready";
  ASSERT_EQ((*n)->Show(note), nullptr);
  ASSERT_EQ((*n)->Show({"other", "Other", "Body", false, "", {}}), nullptr);
  auto calls = Calls(log);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["summary"], "Update available");
  EXPECT_EQ(calls[0]["actions"], (support::Json{"default", "Open", "install", "Install"}));
  EXPECT_EQ(calls[0]["hints"]["suppress-sound"], true);
  EXPECT_EQ(calls[1]["replaces"], calls[0]["id"]);
  EXPECT_FALSE(calls[2]["hints"].contains("suppress-sound"));

  // The server's ids come back as ours; "default" is the empty action.
  GError* e = nullptr;
  GDBusConnection* test = g_dbus_connection_new_for_address_sync(
      bus.address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  ASSERT_TRUE(test);
  // Asks the test server to act as if the user had picked an action on the notification with this
  // number.
  auto invoke = [&](int id, const char* key) {
    GVariant* r = g_dbus_connection_call_sync(test, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                              "org.tovami.Test", "Invoke", g_variant_new("(us)", id, key), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  };
  invoke(calls[0]["id"].get<int>(), "install");
  invoke(calls[0]["id"].get<int>(), "default");
  // A number the notifier has not recorded, so its signal handler returns without calling the
  // listener.
  invoke(999, "install");
  {
    std::unique_lock lock(mu);
    // The listener runs on the notifier's thread. The predicate also covers actions that arrived
    // before this wait began.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return actions.size() >= 2; }));
  }
  EXPECT_EQ(actions[0], (std::pair<std::string, std::string>{note.id, "install"}));
  EXPECT_EQ(actions[1], (std::pair<std::string, std::string>{note.id, ""}));

  ASSERT_EQ((*n)->Remove(note.id), nullptr);
  calls = Calls(log);
  EXPECT_EQ(calls.back()["call"], "CloseNotification");
  EXPECT_EQ(calls.back()["id"], calls[0]["id"]);
  g_object_unref(test);
}

TEST(DBusNotifier, UnsupportedWithoutAServer) {
  // The shell prints the address and then becomes a sleep that keeps the bus alive, with no
  // notification server on it.
  PrivateBus bus("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 60");
  ASSERT_FALSE(bus.address.empty());
  auto n = DBusNotifier::Connect("Tovami", bus.address);
  // Connecting needs only the bus, so a missing server shows up first in Permission and Show.
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->Permission(), "unsupported");
  EXPECT_NE((*n)->Show({"x", "t", "b", false, "", {}}), nullptr);
}

}  // namespace
}  // namespace tovami::platform

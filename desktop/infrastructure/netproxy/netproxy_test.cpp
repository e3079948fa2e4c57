/*
 * Checks the choice of proxy through `Proxy`, and the matching rules directly through
 * `Settings::For` and the helpers. Cases that depend on the environment run their body in a forked
 * child, which sends its result back as text over a pipe for the parent to compare. Counters,
 * clocks and sources changed in the child stay there, so whatever a case wants to check has to be
 * part of the returned string.
 */
#include "desktop/infrastructure/netproxy/netproxy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>

namespace tovami::netproxy {
namespace {

const char* kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};

// The environment rule is read once per process, so each case runs in a child of its own with
// the environment set; the child reports one line per call.
std::string InChild(const std::map<std::string, std::string>& env, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe>";
  pid_t pid = fork();
  if (pid < 0) return "<fork>";
  if (pid == 0) {
    close(fds[0]);
    // Both spellings of each variable are cleared first, so a proxy set on the machine that runs
    // the tests cannot decide a case.
    for (const char* v : kProxyVars) unsetenv(v);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::string out = body();
    ssize_t w = write(fds[1], out.data(), out.size());
    // `_exit` skips the exit handlers copied from the parent, so the child cannot finish the
    // parent's test run a second time. A short write ends with status 1, which the parent reports.
    _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // While the parent holds its own copy of the write end, `read` never reports the end of the data
  // and the loop below would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a child blocked on a full pipe could otherwise never exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

std::string Show(const std::string& url) {
  auto p = Proxy(url);
  if (!p) return "fail:" + p.error()->Message() + "\n";
  return (*p ? **p : "direct") + "\n";
}

TEST(NetProxy, EnvironmentWinsAndExcludesHosts) {
  int reads = 0;
  auto system = [&] {
    ++reads;
    Settings s;
    s.HTTP = "http://system:1";
    s.HTTPS = "http://system:2";
    return s;
  };
  std::string out = InChild({{"HTTPS_PROXY", "http://envproxy:8080"}, {"NO_PROXY", "internal.example, .corp"}}, [&] {
    SetSystemSource(system);
    std::string s;
    for (const char* url : {"https://api.example.com/v1", "https://internal.example/x", "https://a.internal.example/",
                            "https://x.corp/", "https://127.0.0.1/", "https://localhost:8443/", "http://plain.example/"}) {
      s += Show(url);
    }
    // The child counts in its own copy of `reads`; the parent's stays 0, so the number travels in
    // the output.
    return s + std::to_string(reads) + "\n";
  });
  // The first address gets the proxy; the next five are two matches of internal.example, one of
  // .corp and two loopback hosts.
  EXPECT_EQ(out,
            "http://envproxy:8080\n"
            "direct\ndirect\ndirect\ndirect\ndirect\n"
            "direct\n"  // the environment has decided: no system settings for plain http either
            "0\n");

  // Lower-case names, a proxy without a scheme, and a malformed one.
  EXPECT_EQ(InChild({{"http_proxy", "proxy.example:3128"}}, [] { return Show("http://a.example/"); }),
            "http://proxy.example:3128\n");
  // `rfind` from position 0 can match only at the start, so 0 means the output begins with "fail:"
  // whatever the message says.
  EXPECT_EQ(InChild({{"HTTP_PROXY", "http://bad host:1"}}, [] { return Show("http://a.example/"); }).rfind("fail:", 0),
            0u);
}

TEST(NetProxy, BlankEnvironmentFallsBackToTheCachedSystemSettings) {
  std::string out = InChild({{"HTTPS_PROXY", "   "}}, [] {
    int reads = 0;
    support::FakeClock clock;
    SetSystemSource(
        [&] {
          ++reads;
          Settings s;
          s.HTTPS = "http://system:2";
          s.Exceptions = {"*.example.org"};
          return s;
        },
        &clock);
    std::string s = std::string(HasEnvironment() ? "env" : "noenv") + "\n";
    s += Show("https://a.example.com/");
    s += Show("https://a.example.org/");
    s += Show("http://a.example.com/");
    s += std::to_string(reads) + "\n";
    // The three calls so far shared one read. 31 seconds exceed the cache age of 30, so the next
    // call raises the count to 2.
    clock.Advance(std::chrono::seconds(31));
    s += Show("https://a.example.com/");
    s += std::to_string(reads) + "\n";
    return s;
  });
  EXPECT_EQ(out, "noenv\nhttp://system:2\ndirect\ndirect\n1\nhttp://system:2\n2\n");
  // Without any source of its own this system goes direct.
  EXPECT_EQ(InChild({}, [] { return Show("https://a.example.com/"); }), "direct\n");
}

TEST(NetProxy, ForRules) {
  Settings s;
  s.HTTP = "http://p:1";
  s.HTTPS = "http://p:2";
  s.Exceptions = {" *.Example.COM ", "exact.org", "*", "", "."};
  struct Case {
    const char* url;
    const char* want;  // "" for direct
  };
  const Case cases[] = {
      {"https://example.com/", ""},         {"https://a.b.example.com/", ""},
      {"https://badexample.com/", "http://p:2"}, {"http://exact.org/", ""},
      {"http://a.exact.org/", "http://p:1"}, {"https://localhost/", ""},
      {"http://127.0.0.1:8080/", ""},        {"http://[::1]:80/", ""},
      {"http://[0:0:0:0:0:0:0:1]/", ""},     {"https://127.9.9.9/", ""},
      {"https://10.0.0.1/", "http://p:2"},   {"http://LOCALHOST/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(s.For(c.url).value_or(""), c.want) << c.url;
  EXPECT_FALSE(Settings{}.For("https://a.example/"));
  EXPECT_FALSE(Settings{}.For("http://a.example/"));
  EXPECT_EQ(HostOf("http://[::1]:8080/x"), "::1");
  EXPECT_EQ(HostOf("https://User@Host.Example:1/"), "host.example");
  EXPECT_FALSE(IsLoopbackHost("::2"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
}

}  // namespace
}  // namespace tovami::netproxy

// The other ends the text service meets, for tests and tools: a server on the per-user pipe
// that speaks JSON lines, and a child program driven through its standard input and output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovami::platform::tsf {

class LineServer {
 public:
  // Listens at the path; with a user other than the caller's, the listening is done by a child
  // process running as that user (the caller must be root), which hands each connection back.
  explicit LineServer(const std::string& path, std::optional<std::uint32_t> asUser = std::nullopt);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  bool listening() const { return listen_ >= 0; }
  // Waits for a client; an earlier connection is closed.
  bool accept(int timeoutMs);
  bool connected() const { return conn_ >= 0; }
  // The next line without its newline; nothing on timeout or end of connection.
  std::optional<std::string> readLine(int timeoutMs);
  bool writeRaw(const std::string& bytes, int timeoutMs = 2000);
  bool writeLine(const std::string& line) { return writeRaw(line + "\n"); }
  // Whether the client closed the connection within the time.
  bool closedByPeer(int timeoutMs);
  void closeConnection();

 private:
  std::string path_;
  int listen_ = -1;
  int conn_ = -1;
  int child_ = -1;
  std::string pending_;
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const { return pid_ > 0; }
  bool writeLine(const std::string& line);
  std::optional<std::string> readLine(int timeoutMs);
  void closeInput();
  // Exit status, or -1 when it had to be killed after the time.
  int wait(int timeoutMs);

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

std::uint32_t CurrentUserId();

}  // namespace tovami::platform::tsf

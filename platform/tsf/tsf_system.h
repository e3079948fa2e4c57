// The operating-system facilities the text service needs besides windows: process tokens,
// the per-user pipe (a local stream socket here), the module's own file and the roaming folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace tovami::platform::tsf {

// What a token says about a process. On this system every process runs at medium integrity
// and none is elevated or in an app container; root counts as an ordinary user.
struct ProcessToken {
  std::string userSid;  // the uid in decimal
  bool elevated = false;
  bool appContainer = false;
  std::uint32_t integrity = 0x2000;
};

inline constexpr std::uint32_t kMediumIntegrity = 0x2000;

std::optional<ProcessToken> CurrentProcessToken();
// The token of another process by its id; nothing when the process does not exist.
std::optional<ProcessToken> ProcessTokenOf(std::uint32_t pid, std::uint32_t uid);
std::uint32_t CurrentProcessId();
// The login session of a process, empty when the system does not keep one.
std::optional<std::string> ProcessSession(std::uint32_t pid);

// Whether the user's interface language is Chinese.
bool UserLanguageIsChinese();
// The roaming application-data folder, empty when unknown.
std::string RoamingFolder();
// The full path of the loaded module that holds the address; empty when unknown.
std::string ModulePathOf(const void* address);
// Folder of the per-user pipes, empty when the runtime folder is not set.
std::string PipeFolder();

// A signalled-or-not object that waits can include, like an event object.
class Event {
 public:
  explicit Event(bool manualReset);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool valid() const { return fd_ >= 0; }
  void set();
  void reset();
  int fd() const { return fd_; }
  bool manualReset() const { return manual_; }

 private:
  int fd_ = -1;
  bool manual_;
};

// Waits for the first of the events; an auto-reset event is consumed by the wait. Returns its
// index, -1 on timeout (timeoutMs < 0 waits forever), -2 on failure.
int WaitAny(std::initializer_list<Event*> events, int timeoutMs);

enum class Io { done, stopped, ended, failed, timeout };

// One client end of a per-user pipe.
class Pipe {
 public:
  Pipe() = default;
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool open(const std::string& path);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // The server's process and user as the system recorded them when it started listening.
  bool peer(std::uint32_t& pid, std::uint32_t& uid) const;
  // Up to `capacity` bytes, or the stop event, or the end of the pipe.
  Io read(char* buffer, std::size_t capacity, std::size_t& got, Event& stop);
  // Some of the bytes within the time left, unless the stop event fires first.
  Io write(const char* data, std::size_t size, std::size_t& wrote, Event& stop, int timeoutMs);

 private:
  int fd_ = -1;
};

// Monotonic milliseconds.
std::uint64_t TickCount();

}  // namespace tovami::platform::tsf

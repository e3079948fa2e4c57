// A started child with pipes to the standard streams asked for: the pipe, kill and wait code
// every child-process type of the program shares. Errors are the system's error numbers, so that
// each caller keeps its own wording.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process_start.h"

namespace tovami::platform::process {

enum class Stream {
  kPipe,      // a pipe to this process
  kNull,      // /dev/null
  kInherit,   // this process's own
  kToOutput,  // standard error only: joins standard output
};

struct ChildPlan {
  std::vector<std::string> argv;  // argv[0] is the program's path
  const std::vector<std::string>* environment = nullptr;  // "NAME=value" each; null: this process's
  Stream input = Stream::kPipe;
  Stream output = Stream::kPipe;
  Stream error = Stream::kNull;
  bool own_group = false;
};

// Where a start failed: making the pipe of input, of output or error, or starting the program.
enum class StartStep { kInput, kOutput, kError, kStart };
struct StartError {
  StartStep step;
  int error;  // errno
};

// This process's environment with `extra` ("NAME=value" each) added after it; an entry of
// `extra` replaces this process's of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

class Child {
 public:
  // The child, or where and why it could not be started (a program that cannot be executed
  // fails here with the exec error).
  static std::unique_ptr<Child> Start(const ChildPlan& plan, StartError* failure);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child if it still runs, reaps it and closes every pipe.
  ~Child();

  pid_t Pid() const { return pid_; }
  // The pipes' ends on this side; -1 where the stream is not a pipe.
  int OutputFd() const { return out_; }
  int ErrorFd() const { return err_; }

  // Writes all bytes to standard input: 0, EBADF once the input is closed, or the write's errno.
  int Write(std::string_view bytes);
  void CloseInput();
  bool InputOpen();
  // One read(2) of standard output (or error), repeated on EINTR: the count, or -errno.
  static long Read(int fd, char* buf, std::size_t n);

  // Sends a signal to the child (or its group) unless it has been reaped, so a reused process
  // id is never hit; safe from any thread.
  void Signal(int signal, bool whole_group = false);
  void Kill();  // SIGKILL
  // Waits for the end and reaps once; the exit status, 128 + signal when killed. Later calls
  // give the same.
  int Wait();
  // The status once the child has ended (reaping it; -1 when it was reaped elsewhere), none
  // while it runs.
  std::optional<int> TryWait();
  // Whether it has ended, without reaping it.
  bool Exited();

 private:
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  void Reap(int raw);

  const pid_t pid_;
  std::mutex in_mu_;
  int in_;
  const int out_, err_;
  std::mutex wait_mu_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace tovami::platform::process

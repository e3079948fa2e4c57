// A child program with its standard input and output on pipes: the worker processes of the
// recognition client. Pipes are close-on-exec and the child inherits descriptors 0-2 only, so a
// stray copy of one child's standard input never keeps another child from seeing its end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::process {
class Child;
}  // namespace tovami::platform::process

namespace tovami::platform {

struct ChildOptions {
  std::string Program;            // absolute path
  std::vector<std::string> Args;  // without the program name
  // "NAME=value" entries added after this process's own environment (a later one wins).
  std::vector<std::string> ExtraEnv;
};

class Child {
 public:
  // Starts the program hidden: standard input and output on pipes, standard error discarded.
  // A program that cannot be executed fails here with the exec error.
  static support::Result<std::unique_ptr<Child>> Start(const ChildOptions& config);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child if it still runs, reaps it and closes the pipes.
  ~Child();

  int Pid() const;

  // Writes all bytes to the child's standard input; an error once it stopped reading.
  support::Err Write(std::string_view bytes);
  // Reads what the child wrote to standard output; 0 at its end.
  support::Result<std::size_t> Read(char* buf, std::size_t n);
  // The child sees the end of its input.
  void CloseInput();
  // Kills the child (SIGKILL); nothing once it was reaped.
  void Kill();
  // Waits until the child has ended and reaps it; its exit status, 128 + signal when killed.
  int Wait();

 private:
  explicit Child(std::unique_ptr<process::Child> child);
  std::unique_ptr<process::Child> child_;
};

// A program as a command line would find it: a bare name on PATH, a path as given; it must be
// an executable regular file. The result is absolute.
support::Result<std::string> ResolveProgram(std::string_view program);
// The absolute form of a path (not resolving links); an error for an empty one.
support::Result<std::string> AbsolutePath(std::string_view path);
// Whether the path names something that is not a folder.
bool IsFileNotFolder(const std::string& path);
// Whether the Vulkan loader is installed; found by its file, never loaded.
bool VulkanLoaderPresent();
// Writing to a closed pipe returns an error instead of ending the program.
void IgnoreBrokenPipes();

}  // namespace tovami::platform

/*
 * Starts the configured curl through the platform's process wrapper and sorts a failed start into
 * three I/O failures. The caller owns the returned child, drains its pipes with the read helpers,
 * polls wait for the exit status and then calls close.
 */
#include "speech/store/curl.h"

#include <cerrno>
#include <system_error>

#include "platform/speech/speech_store_os.h"
#include "speech/store/deployment.h"
#include "speech/store/folder.h"

namespace speech::store {

ChildProcess::ChildProcess(std::unique_ptr<tovami::platform::SpawnedProgram> program) : program_(std::move(program)) {}
// Defined here because unique_ptr needs the complete SpawnedProgram to delete it, and the header
// only declares that class.
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

// The two pipe getters use program_ unchecked, so they must come before close(); wait and
// terminate test it.
int ChildProcess::stdout_pipe() const { return program_->stdout_fd(); }
int ChildProcess::stderr_pipe() const { return program_->stderr_fd(); }
bool ChildProcess::wait(int milliseconds, uint32_t& status) { return program_ && program_->wait(milliseconds, status); }
void ChildProcess::terminate() {
  if (program_) program_->terminate();
}
void ChildProcess::close() { program_.reset(); }

ChildProcess start_curl(const std::vector<std::string>& arguments, const std::string& missing_message,
                        const std::string& input) {
  const std::string& program = deployment().curl_program;
  try {
    return ChildProcess(std::make_unique<tovami::platform::SpawnedProgram>(program, arguments, true, input));
  } catch (const std::system_error& e) {
    // Tested before ENOENT, so a pipe error is not reported as a missing curl.
    if (std::string(e.what()).rfind("pipe", 0) == 0) {
      throw io_failure("cannot make a pipe for curl (" + e.code().message() + ")");
    }
    if (e.code().value() == ENOENT) throw io_failure(missing_message);
    throw io_failure("cannot start curl (" + e.code().message() + ")");
  }
}

size_t read_some(int handle, void* buffer, size_t size) { return tovami::platform::read_descriptor(handle, buffer, size); }
std::string read_all(int handle) { return tovami::platform::read_descriptor_to_end(handle); }
void close_pipe(int handle) { tovami::platform::close_descriptor(handle); }
const char* null_device() { return "/dev/null"; }

}  // namespace speech::store

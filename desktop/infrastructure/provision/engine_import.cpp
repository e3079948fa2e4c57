/*
 * Runs `speech import` as a child process and turns its exit status and error lines into an
 * importer's result. One thread drains the child's output, another picks percentages and failure
 * texts out of its error stream, and the calling thread polls about every 100 ms, reports progress
 * and kills the child when told to stop. They share an atomic percentage and, under a mutex, the
 * last failure text. Both threads are joined before the result is chosen.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/domain/errors.h"
#include "core/support/context.h"
#include "desktop/infrastructure/provision/store.h"
#include "platform/reader_process.h"

namespace tovami::provision {
namespace {

// The percentage of a progress line of `speech import` on a pipe ("  12 MB of 40 MB, 30%, …"); -1
// for any other line.
int PercentOf(const std::string& line) {
  const auto sign = line.find("%, ");
  if (sign == std::string::npos) return -1;
  auto start = sign;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  // Wants at least one digit with ", " in front, so "12 MB of 40 MB, 30%, " gives 30 and "about
  // 30%, " gives -1.
  if (start == sign || start < 2 || line.compare(start - 2, 2, ", ") != 0) return -1;
  return std::atoi(line.substr(start, sign - start).c_str());
}

// What the engine said of a failure, without its program name and kind ("speech: io: …").
std::string FailureOf(std::string line) {
  if (line.rfind("speech: ", 0) != 0) return "";
  line.erase(0, 8);
  const auto colon = line.find(": ");
  // The kind goes only if all before the first ": " is lower-case letters or underscores: "io: no
  // space" becomes "no space", while "config.json: bad" stays whole.
  if (colon != std::string::npos && line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == colon) line.erase(0, colon + 2);
  return line;
}

}  // namespace

Importer EngineImporter(std::string program) {
  return [program](const ImportJob& job, const ImportProgress& progress) -> support::Err {
    if (program.empty()) return support::NewError("the speech engine's program is not installed beside Tovami");
    platform::ReaderCommand command;
    command.Program = program;
    command.Args = {"import", job.Folder, job.Out, "--type", job.Type};
    if (!job.Revision.empty()) command.Args.insert(command.Args.end(), {"--revision", job.Revision});
    command.ExtraEnv = {"SPEECH_NO_UPDATE_CHECK=1", "NO_COLOR=1"};
    platform::ReaderProcess::StartFailure failure{};
    auto child = platform::ReaderProcess::Start(command, &failure);
    if (!child) return support::Wrap("cannot start " + program, failure.err);
    child->CloseInput();
    std::atomic<int> percent{0};
    std::mutex mu;
    std::string said;
    // The output is not used but must be read, since a full pipe would block the child.
    std::thread output([&] {
      char buffer[4096];
      while (true) {
        auto n = child->ReadOutput(buffer, sizeof buffer);
        if (!n || *n == 0) return;
      }
    });
    std::thread errors([&] {
      char buffer[4096];
      std::string line;
      auto take = [&] {
        if (const int p = PercentOf(line); p >= 0) percent = p;
        if (std::string f = FailureOf(line); !f.empty()) {
          std::lock_guard lock(mu);
          said = std::move(f);
        }
        line.clear();
      };
      while (true) {
        auto n = child->ReadError(buffer, sizeof buffer);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) {
          // A carriage return ends a line too. After "\r\n" the second take sees an empty line,
          // which changes nothing.
          if (buffer[i] == '\n' || buffer[i] == '\r') {
            take();
          } else if (line.size() < 4096) {
            line += buffer[i];
          }
        }
      }
      // The last line may have no line end.
      take();
    });
    bool cancelled = false;
    while (!child->Exited()) {
      if (progress && !progress(percent.load(), 100)) {
        cancelled = true;
        child->Kill();
        break;
      }
      support::Sleep(support::Context::Background(), support::Clock::Real(), std::chrono::milliseconds(100));
    }
    const int status = child->Wait();
    child->Abort();
    // Needed on each way out: the threads use locals by reference, and destroying an unjoined
    // thread ends the program.
    output.join();
    errors.join();
    // Asked before the status, or a killed child would be reported as a failed import.
    if (cancelled) return domain::Fail(domain::ErrorCode::kCancelled, "import cancelled");
    if (status != 0) {
      std::lock_guard lock(mu);
      return support::NewError(said.empty() ? "speech import ended with the status " + std::to_string(status) : said);
    }
    // The loop may end before 100 was reported. A false here still cancels, though the child
    // succeeded.
    if (progress && !progress(100, 100)) return domain::Fail(domain::ErrorCode::kCancelled, "import cancelled");
    return nullptr;
  };
}

}  // namespace tovami::provision

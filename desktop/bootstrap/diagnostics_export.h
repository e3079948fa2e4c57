// The user's export of a diagnostics archive: the chooser and the writing run on a worker
// thread; the phase change and the reveal are posted to the UI thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::diagnostics {
class Recorder;
}

namespace tovami::bootstrap {

// "Tovami-logs-YYYYMMDD-HHMMSS.zip" in the local time of `at`.
std::string ExportFileName(support::WallTime at);

class DiagnosticExport {
 public:
  // A path, empty when the user cancelled, or a failure.
  using Choose = std::function<support::Result<std::string>()>;
  using Save = std::function<support::Err(const std::string& path)>;
  using Reveal = std::function<void(const std::string& path)>;
  using Record = std::function<void(const std::string& event, const support::Err& failure)>;
  using Post = std::function<void(std::function<void()>)>;

  // `state` is the UI thread's; it must outlive this object.
  DiagnosticExport(ui::runtime::Diagnostics& state, Post post, Save save, Reveal reveal, Record record);
  // Waits for a running export.
  ~DiagnosticExport();
  DiagnosticExport(const DiagnosticExport&) = delete;
  DiagnosticExport& operator=(const DiagnosticExport&) = delete;

  // UI thread: sets the chooser and starts, unless an export is running.
  void Export(Choose choose);
  // UI thread: starts with the current chooser, unless an export is running.
  void start();

 private:
  ui::runtime::Diagnostics& state_;
  Post post_;
  Save save_;
  Reveal reveal_;
  Record record_;
  Choose choose_;
  std::thread worker_;
};

// The archive writer: the recorder's export, or "diagnostics unavailable" without a recorder.
DiagnosticExport::Save SaveThrough(diagnostics::Recorder* recorder, std::string version);

}  // namespace tovami::bootstrap

// The user's export of a diagnostics archive: the chooser and the writing run on a worker
// thread; the phase change and the reveal are posted to the UI thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"
#include "platform/app/app.h"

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
  void Start();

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

// The save dialog of an export, in the interface language: title and button "Export logs…",
// the detail line, the proposed file name for the time of the request and one "ZIP archive"
// filter for "*.zip".
struct ExportDialog {
  std::string Title;
  std::string Accept;
  std::string Message;
  std::string SuggestedName;
  std::string FilterName;
  std::string FilterPattern;
};
ExportDialog ExportDialogFor(const std::string& language, support::WallTime requested);

// An export's chooser over a dialog that answers on the UI thread: the export's worker waits
// for the answer. Release (at quit, before the export is destroyed) answers every waiting and
// later chooser as cancelled, so no worker waits for a dialog that will never answer.
class DialogChooser {
 public:
  // Shows the dialog on the UI thread and calls `done` once with the path ("" when cancelled);
  // false when it cannot be shown because the UI loop has ended.
  using Show = std::function<bool(const ExportDialog& dialog, std::function<void(const std::string& path)> done)>;
  explicit DialogChooser(Show show);
  DiagnosticExport::Choose For(ExportDialog dialog);
  void Release();

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  Show show_;
  std::shared_ptr<Shared> shared_;
};

// The framework's save dialog as an export's dialog, kept above the window `parent` gives (the
// settings window; none: no parent). Shown through run-on-main, so it answers false once the
// UI loop has ended.
DialogChooser::Show SaveDialogOn(platform::app::Application& app,
                                 std::function<std::shared_ptr<platform::app::Window>()> parent);

// ExportDiagnostics: the dialog in the interface language for the time of the request, then the
// export, unless one is running.
void ExportDiagnostics(DiagnosticExport& exporter, DialogChooser& chooser, const std::string& language,
                       support::WallTime requested);

}  // namespace tovami::bootstrap

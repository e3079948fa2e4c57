/*
 * Runs the user's export of the diagnostics archive and builds the save dialog that asks for its
 * path. Start marks the phase on the calling thread, then a worker asks the chooser, writes the
 * archive and posts the resulting phase back. DialogChooser bridges the two threads: the worker
 * blocks on a condition variable until the dialog's callback or Release wakes it.
 * ExportDiagnostics ties the parts together for one request. The phase string "exporting" is the
 * guard against a second run, so it is read and written on the UI thread alone.
 */
#include "desktop/bootstrap/diagnostics_export.h"

#include <ctime>
#include <utility>

#include "desktop/infrastructure/diagnostics/recorder.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::bootstrap {

std::string ExportFileName(support::WallTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  // The name has 31 characters, as in "Tovami-logs-20250314-091530.zip", so it fits with its
  // terminator.
  char text[64];
  std::strftime(text, sizeof text, "Tovami-logs-%Y%m%d-%H%M%S.zip", &local);
  return text;
}

DiagnosticExport::DiagnosticExport(ui::runtime::Diagnostics& state, Post post, Save save, Reveal reveal,
                                   Record record)
    : state_(state),
      post_(std::move(post)),
      save_(std::move(save)),
      reveal_(std::move(reveal)),
      record_(std::move(record)) {}

DiagnosticExport::~DiagnosticExport() {
  // The worker uses members of this object, and destroying a joinable std::thread would end the
  // program.
  if (worker_.joinable()) worker_.join();
}

void DiagnosticExport::Export(Choose choose) {
  // Checked here as well as in Start, so that a refused request does not replace the stored
  // chooser.
  if (state_.Phase == "exporting") return;
  choose_ = std::move(choose);
  Start();
}

void DiagnosticExport::Start() {
  if (state_.Phase == "exporting") return;
  state_.Phase = "exporting";
  // The previous worker has posted its result already; it is ending or ended.
  if (worker_.joinable()) worker_.join();
  // The chooser is copied into the worker, so a later Export can assign choose_ without touching
  // the copy in use.
  worker_ = std::thread([this, choose = choose_] {
    std::string event, phase, path;
    support::Err failure;
    // Without a chooser the path is empty, which takes the cancel branch below.
    auto chosen = choose ? choose() : support::Result<std::string>(std::string());
    if (!chosen) {
      event = "export_failed";
      failure = chosen.error();
      phase = "failed";
    } else if (chosen->empty()) {
      // The phase stays empty, so a cancelled export puts the state back to "" and records no
      // "export_started".
      event = "export_cancelled";
    } else {
      path = *chosen;
      if (record_) record_("export_started", nullptr);
      failure = save_ ? save_(path) : support::NewError("diagnostics unavailable");
      event = failure ? "export_failed" : "export_completed";
      phase = failure ? "failed" : "saved";
    }
    if (record_) record_(event, failure);
    std::string why(phase == "failed" ? support::WriteCauseWord(support::WriteCauseOf(failure)) : "");
    // Captured by value, because the worker's locals may be gone when the UI thread runs this.
    post_([this, phase, path, why] {
      state_.Phase = phase;
      state_.Failure = why;
      // Only a saved archive is revealed; a cancel or a failure leaves the path unused.
      if (phase == "saved" && reveal_) reveal_(path);
    });
  });
}

DiagnosticExport::Save SaveThrough(diagnostics::Recorder* recorder, std::string version) {
  return [recorder, version = std::move(version)](const std::string& path) -> support::Err {
    if (!recorder) return support::NewError("diagnostics unavailable");
    return recorder->Export(path, version);
  };
}

ExportDialog ExportDialogFor(const std::string& language, support::WallTime requested) {
  namespace keys = ui::copy::keys;
  const auto& copy = ui::copy::For(language);
  ExportDialog d;
  d.Title = copy.Text(keys::DiagnosticsExport);
  d.Accept = d.Title;
  d.Message = copy.Text(keys::DiagnosticsDetail);
  d.SuggestedName = ExportFileName(requested);
  d.FilterName = copy.Text(keys::DiagnosticsArchive);
  d.FilterPattern = "*.zip";
  return d;
}

DialogChooser::DialogChooser(Show show) : show_(std::move(show)), shared_(std::make_shared<Shared>()) {}

DiagnosticExport::Choose DialogChooser::For(ExportDialog dialog) {
  // The shared state is held by shared_ptr, so the mutex and the flag outlive the DialogChooser if
  // a worker is still waiting.
  return [show = show_, shared = shared_, dialog = std::move(dialog)]() -> support::Result<std::string> {
    struct Answer {
      bool done = false;
      std::string path;
    };
    auto answer = std::make_shared<Answer>();
    {
      std::lock_guard lock(shared->mu);
      if (shared->released) return std::string();
    }
    // No lock is held during show, since the callback takes the same mutex and may run before show
    // returns.
    const bool shown = show && show(dialog, [shared, answer](const std::string& path) {
      std::lock_guard lock(shared->mu);
      answer->done = true;
      answer->path = path;
      shared->cv.notify_all();
    });
    if (!shown) return std::string();
    std::unique_lock lock(shared->mu);
    // The predicate covers an answer or a release that came before the wait began.
    shared->cv.wait(lock, [&] { return answer->done || shared->released; });
    // An answer already given wins over a release.
    return answer->done ? answer->path : std::string();
  };
}

void DialogChooser::Release() {
  std::lock_guard lock(shared_->mu);
  shared_->released = true;
  shared_->cv.notify_all();
}

DialogChooser::Show SaveDialogOn(platform::app::Application& app,
                                 std::function<std::shared_ptr<platform::app::Window>()> parent) {
  return [&app, parent = std::move(parent)](const ExportDialog& dialog,
                                            std::function<void(const std::string&)> done) {
    platform::app::SaveDialogOptions options;
    options.Title = dialog.Title;
    options.AcceptLabel = dialog.Accept;
    options.SuggestedName = dialog.SuggestedName;
    options.FilterName = dialog.FilterName;
    options.FilterPattern = dialog.FilterPattern;
    return app.RunOnMain([&app, &parent, options = std::move(options), done = std::move(done)]() mutable {
      if (parent) options.Parent = parent();
      app.SaveFileDialog(options, std::move(done));
    });
  };
}

void ExportDiagnostics(DiagnosticExport& exporter, DialogChooser& chooser, const std::string& language,
                       support::WallTime requested) {
  exporter.Export(chooser.For(ExportDialogFor(language, requested)));
}

}  // namespace tovami::bootstrap

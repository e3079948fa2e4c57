/*
 * Guards one recorder that may be opened, replaced and closed while other threads write to it.
 * Writers and the export take the mutex shared, so they run side by side; opening and closing take
 * it exclusively and so wait for them. The Record variants build an entry and meet in RecordEntry,
 * which drops it when no recorder is open.
 */
#include "desktop/bootstrap/diagnostics_port.h"

#include <mutex>
#include <utility>

namespace tovami::bootstrap {

DiagnosticsPort::~DiagnosticsPort() {
  std::unique_lock lock(mu_);
  if (recorder_) (void)recorder_->Close();
}

support::Err DiagnosticsPort::Open(const std::string& folder, diagnostics::Recorder::Options options) {
  // Opened before the lock is taken, so writers are not held up; a failure returns before
  // recorder_ is touched.
  auto opened = diagnostics::Recorder::Open(folder, std::move(options));
  if (!opened) return opened.error();
  std::unique_lock lock(mu_);
  // A recorder opened earlier is closed before the new one takes its place.
  if (recorder_) (void)recorder_->Close();
  recorder_ = std::move(*opened);
  return nullptr;
}

bool DiagnosticsPort::IsOpen() const {
  std::shared_lock lock(mu_);
  return recorder_ != nullptr;
}

void DiagnosticsPort::Observe(const ports::Diagnostic& diagnostic) {
  std::shared_lock lock(mu_);
  if (recorder_) recorder_->Observe(diagnostic);
}

void DiagnosticsPort::Session(const contracts::Event& event) {
  std::shared_lock lock(mu_);
  if (recorder_) recorder_->Session(event);
}

void DiagnosticsPort::Record(const std::string& event, const support::Err& failure) {
  diagnostics::Entry e;
  e.Event = event;
  e.Code = diagnostics::Failure(failure);
  // A file that could not be written is recorded with why, for every store alike.
  if (const auto cause = support::WriteCauseOf(failure);
      cause == support::WriteCause::kFull || cause == support::WriteCause::kReadOnly ||
      cause == support::WriteCause::kRefused)
    e.Reason = "write_" + std::string(support::WriteCauseWord(cause));
  RecordEntry(std::move(e));
}

void DiagnosticsPort::RecordOutcome(const std::string& event, const std::string& outcome) {
  diagnostics::Entry e;
  e.Event = event;
  e.Outcome = outcome;
  RecordEntry(std::move(e));
}

void DiagnosticsPort::RecordCloudModels(const std::string& failure, int httpStatus) {
  diagnostics::Entry e;
  e.Event = "cloud_models_failed";
  e.CloudModels = diagnostics::CloudModelsDiagnostic{failure, httpStatus};
  RecordEntry(std::move(e));
}

void DiagnosticsPort::RecordEntry(diagnostics::Entry entry) {
  std::shared_lock lock(mu_);
  if (recorder_) recorder_->Record(std::move(entry));
}

DiagnosticExport::Save DiagnosticsPort::Save(std::string version) {
  // The returned function refers to this port, which must outlive it. The recorder is looked up at
  // each call, so the function may be made before Open.
  return [this, version = std::move(version)](const std::string& path) -> support::Err {
    // Held for the whole export, so a close on another thread waits until the archive is done.
    std::shared_lock lock(mu_);
    if (!recorder_) return support::NewError("diagnostics unavailable");
    return recorder_->Export(path, version);
  };
}

void DiagnosticsPort::CloseDiagnostics(std::ostream& log) {
  std::unique_ptr<diagnostics::Recorder> recorder;
  {
    std::unique_lock lock(mu_);
    // Taking the recorder out under the exclusive lock makes later writes silent, so "app_stopped"
    // is the last entry recorded through this port.
    recorder = std::move(recorder_);
  }
  if (!recorder) return;
  diagnostics::Entry stopped;
  stopped.Event = "app_stopped";
  // Written directly, since RecordEntry would find no recorder by now.
  recorder->Record(std::move(stopped));
  if (recorder->Close()) log << "diagnostics close failed code=IO_FAILED\n";
}

}  // namespace tovami::bootstrap

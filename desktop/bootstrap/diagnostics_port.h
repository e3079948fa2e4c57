// The shell's side of the diagnostics recorder: the coordinator's diagnostics port, the one-line
// event writer every shell part uses, the archive writer of the export and the closing record
// at quit. Every operation is silent while no recorder is open; all may be called from any
// thread, and closing waits for the writes under way.
#pragma once

#include <memory>
#include <ostream>
#include <shared_mutex>
#include <string>

#include "core/ports/ports.h"
#include "core/support/error.h"
#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/diagnostics_export.h"
#include "desktop/infrastructure/diagnostics/entry.h"
#include "desktop/infrastructure/diagnostics/recorder.h"

namespace tovami::bootstrap {

class DiagnosticsPort final : public ports::Diagnostics, public ShellDiagnostics {
 public:
  DiagnosticsPort() = default;
  ~DiagnosticsPort() override;
  DiagnosticsPort(const DiagnosticsPort&) = delete;
  DiagnosticsPort& operator=(const DiagnosticsPort&) = delete;

  // Opens the recorder in `folder` ("<data folder>/logs") with 2 MiB files; on failure none is
  // open and the failure is returned.
  support::Err Open(const std::string& folder, diagnostics::Recorder::Options options = {});
  bool IsOpen() const;

  // The coordinator's diagnostic records.
  void Observe(const ports::Diagnostic& diagnostic) override;
  // The recorder's session log of coordinator events.
  void Session(const contracts::Event& event);
  // An entry with the event and the failure's diagnostics code (empty without a failure).
  void Record(const std::string& event, const support::Err& failure = nullptr) override;
  void RecordOutcome(const std::string& event, const std::string& outcome) override;
  void RecordEntry(diagnostics::Entry entry);
  void RecordCloudModels(const std::string& failure, int httpStatus) override;

  // The export's archive writer: the recorder's export, or "diagnostics unavailable" when no
  // recorder is open (also once it has been closed).
  DiagnosticExport::Save Save(std::string version);

  // Records "app_stopped" and closes the recorder; a failed close writes
  // "diagnostics close failed code=IO_FAILED" to `log`. Later calls do nothing.
  void CloseDiagnostics(std::ostream& log);

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<diagnostics::Recorder> recorder_;
};

}  // namespace tovami::bootstrap

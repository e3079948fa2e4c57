#include "desktop/bootstrap/diagnostics_export.h"

#include <ctime>
#include <utility>

#include "desktop/infrastructure/diagnostics/recorder.h"

namespace tovami::bootstrap {

std::string ExportFileName(support::WallTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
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
  if (worker_.joinable()) worker_.join();
}

void DiagnosticExport::Export(Choose choose) {
  if (state_.Phase == "exporting") return;
  choose_ = std::move(choose);
  start();
}

void DiagnosticExport::start() {
  if (state_.Phase == "exporting") return;
  state_.Phase = "exporting";
  // The previous worker has posted its result already; it is ending or ended.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, choose = choose_] {
    std::string event, phase, path;
    support::Err failure;
    auto chosen = choose ? choose() : support::Result<std::string>(std::string());
    if (!chosen) {
      event = "export_failed";
      failure = chosen.error();
      phase = "failed";
    } else if (chosen->empty()) {
      event = "export_cancelled";
    } else {
      path = *chosen;
      if (record_) record_("export_started", nullptr);
      failure = save_ ? save_(path) : support::NewError("diagnostics unavailable");
      event = failure ? "export_failed" : "export_completed";
      phase = failure ? "failed" : "saved";
    }
    if (record_) record_(event, failure);
    post_([this, phase, path] {
      state_.Phase = phase;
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

}  // namespace tovami::bootstrap

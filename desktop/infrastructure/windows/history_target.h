// The paste target of the clipboard-history window: the application in front when the window
// opens, brought back, checked to be the same unprotected field, and given Ctrl+V only while
// the clipboard still holds exactly what we wrote for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/infrastructure/clipboardos/clipboardos.h"
#include "desktop/infrastructure/windows/inspection.h"
#include "platform/clipboard.h"
#include "platform/desktop/keyboard.h"

namespace tovami::windows {

class HistoryTarget final : public clipboardos::Target {
 public:
  struct Options {
    std::shared_ptr<desktop::Desktop> desktop{};
    std::shared_ptr<platform::ClipboardService> clipboard{};
    std::shared_ptr<desktop::Keyboard> keyboard{};
    std::uint32_t own_pid = 0;  // 0: this process
  };
  // Null when nothing is in front or our own window is: the history is then copy-only.
  static std::unique_ptr<HistoryTarget> Capture(Options options);

  support::Err Activate() override;
  clipboardos::AnchorRect Anchor() override;
  support::Err Check() override;
  void Close() override;
  // `revision` is what the history write returned.
  support::Err Paste(std::uint64_t revision) override;
  bool Ready() override;

  desktop::WindowId Window() const { return window_; }
  bool Secure() const { return secure_; }
  const std::optional<HistoryInput>& Input() const { return input_; }

 private:
  explicit HistoryTarget(Options o) : o_(std::move(o)) {}
  Options o_;
  desktop::WindowId window_ = 0;
  desktop::WindowId focus_ = 0;  // the X input focus at capture
  std::uint32_t process_ = 0;
  bool secure_ = false;
  std::optional<HistoryInput> input_;  // absent when undecided or closed
};

// Stands for no target where the caller keeps an object: Activate gives "clipboard target
// missing", Check and Paste "clipboard target changed", Ready false, no anchor.
std::unique_ptr<clipboardos::Target> AbsentHistoryTarget();

}  // namespace tovami::windows

// The X11 clipboard service: one connection, one hidden window and one thread own CLIPBOARD
// for the program. It answers every other client's requests while the program runs, reads
// other owners under a deadline and a byte cap, counts owner changes through XFixes, and at
// close hands its content to a running clipboard manager.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/support/error.h"
#include "platform/clipboard.h"

namespace tovami::platform::x11 {

struct X11ClipboardOptions {
  std::string display;  // empty: $DISPLAY
  // How long one read may wait for the owner, all of an incremental transfer included.
  std::chrono::milliseconds read_deadline{2000};
  // A requestor that takes no chunk for this long is dropped.
  std::chrono::milliseconds requestor_deadline{3000};
  // How long the close waits for a clipboard manager to take the content.
  std::chrono::milliseconds manager_deadline{2000};
  // Answers larger than this go incrementally; 0 uses the server's request limit.
  std::size_t chunk_bytes = 0;
};

class X11Clipboard final : public ClipboardService {
 public:
  static support::Result<std::unique_ptr<X11Clipboard>> Open(X11ClipboardOptions options = {});
  ~X11Clipboard() override;

  std::uint64_t Revision() override;
  support::Result<std::vector<std::string>> Formats() override;
  support::Result<std::string> Read(const std::string& format, std::int64_t limit) override;
  support::Result<std::uint64_t> Write(const ClipContent& content) override;
  bool Owned() override;
  support::Result<ClipSnapshot> Save(std::int64_t budget) override;
  support::Err Restore(const ClipSnapshot& snapshot) override;

  // Hands the content to a clipboard manager when one runs, then stops the thread and closes
  // the connection. Called by the destructor when not called before.
  void Close();

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovami::platform::x11

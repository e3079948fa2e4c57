// The X11 clipboard service: one connection, one hidden window and one thread own CLIPBOARD
// for the program. It answers every other client's requests while the program runs, reads
// other owners under a deadline and a byte cap, counts owner changes through XFixes, and at
// close hands its content to a running clipboard manager. With a keeper program, content put
// back for the user and content still owned at close go to a keeper process of its own, so
// that they outlive this program however it ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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
  // The keeper program (tovami-clipboard-keeper); empty: none, and content we own lives only
  // as long as this process.
  std::string keeper{};
  // How long a keeper may take to become the owner before we keep the content ourselves.
  std::chrono::milliseconds keeper_deadline{10000};
};

// The defaults with tovami-clipboard-keeper of the running program's folder as the keeper.
X11ClipboardOptions WithKeeperBesideProgram();

// What became of the content we owned when the clipboard was closed.
enum class Handover {
  kNothing,  // we owned nothing
  kManager,  // a clipboard manager took it
  kKeeper,   // a keeper process serves it
  kLost,     // nobody could take it: it went with the close
};

// The keeper's input: each representation as "<name bytes> <data bytes>\n", the name, the data.
std::string EncodeKept(const ClipContent& content);
std::string KeptHeader(std::size_t name, std::size_t data);
// At most `limit` bytes of data in all; a malformed or larger input is refused.
support::Result<ClipContent> DecodeKept(std::string_view bytes, std::size_t limit);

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
  // With a keeper program: the keeper serves the content we own from now on.
  bool HandOver() override;

  // Hands the content we own to a clipboard manager when one takes it, else to a keeper, then
  // stops the thread and closes the connection. Called by the destructor when not called
  // before; later calls give kNothing.
  Handover Close();

  // For the keeper: asks a running clipboard manager to take what we own; true once one did.
  bool HandToManager();
  // For the keeper: waits until another client owns the clipboard.
  void WaitReplaced();

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovami::platform::x11

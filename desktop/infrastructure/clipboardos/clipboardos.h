// The clipboard's content as a clipboard-history payload (text, link, image or files) and a
// payload put back on the clipboard with fresh marker bytes, checked by reading them back. Also
// the checks of a files payload on disk and the read of one file for a preview.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/domain/clipboard.h"
#include "core/support/error.h"
#include "platform/clipboard.h"

namespace tovami::clipboardos {

// The paste target of the history window.
struct AnchorRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool ok = false;
};
class Target {
 public:
  virtual ~Target() = default;
  virtual support::Err Activate() = 0;
  virtual AnchorRect Anchor() = 0;
  virtual support::Err Check() = 0;
  virtual void Close() = 0;
  virtual support::Err Paste(std::uint64_t revision) = 0;
  virtual bool Ready() = 0;
};

// A failure for a file the program may not read; its text and cause are the cause's.
class SourceFileAccessError : public support::ErrorBase {
 public:
  explicit SourceFileAccessError(support::Err cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return support::MessageOf(cause_); }
  support::Err Cause() const override { return cause_; }

 private:
  support::Err cause_;
};

// Needs the clipboard lock. Representation unavailable (platform::ErrClipUnavailable) means
// nothing to record; contents changed (platform::ErrClipChanged) means try at the next poll.
support::Result<domain::ClipPayload> Read(platform::ClipboardService& clipboard, std::int64_t limit,
                                          bool files_enabled);
// A files payload reduced to its regular files; other kinds unchanged.
support::Result<domain::ClipPayload> FilesOnly(const domain::ClipPayload& payload);
// Fails unless every path of a files payload is still a regular file.
support::Err ValidateFiles(const domain::ClipPayload& payload);
// Needs the clipboard lock. The revision of the write, or contents changed when the clipboard
// no longer holds it right after.
support::Result<std::uint64_t> Write(platform::ClipboardService& clipboard, const domain::ClipPayload& payload);
// The one file of a files payload, at most `limit` bytes.
support::Result<std::string> ReadPreviewFile(std::int64_t limit, const domain::ClipPayload& payload);

// The file list and address list forms.
std::string FileUri(const std::string& path);
support::Result<std::vector<std::string>> UriListAddresses(std::string_view list);
support::Result<std::vector<std::string>> FileListPaths(std::string_view list);
// Whether the text is one absolute http or https address with a host and no user part.
bool IsWebAddress(std::string_view text);

}  // namespace tovami::clipboardos

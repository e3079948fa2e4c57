// The clipboard revision with the verdict whether its content is to be kept out of the
// history: our own writes (the last direct write's revision, or our marker), and content its
// source asked to keep out (a password manager's hint). Also the one-slot clipboard lock.
#pragma once

#include <cstdint>

#include "core/support/error.h"
#include "platform/clipboard.h"

namespace tovami::windows {

struct ClipboardVerdict {
  std::uint64_t revision = 0;  // 0: no revision available, never taken for our own write
  bool ignore = false;
};

// Needs no lock; any thread may call it. Content whose source cannot be asked counts as ignored.
ClipboardVerdict ClipboardRevision(platform::ClipboardService& clipboard);

// The direct text writer's write: the content with the one-byte marker added, then the revision
// it produced noted as our last own write. Call it holding the clipboard lock.
support::Result<std::uint64_t> MarkInternalClipboard(platform::ClipboardService& clipboard,
                                                     platform::ClipContent content);

// Puts a saved content back, raw formats as they were, with the marker added; the revision it
// produced is noted as our last own write. Call it holding the clipboard lock.
support::Result<std::uint64_t> MarkInternalRestore(platform::ClipboardService& clipboard,
                                                   platform::ClipSnapshot snapshot);

// Our own write of `revision`, handed to the clipboard's keeper so that it outlives this
// program; the keeper's ownership is then our last own write. Gives the revision the content
// has now (`revision` when nothing took it). Call it holding the clipboard lock.
std::uint64_t MarkInternalHandOver(platform::ClipboardService& clipboard, std::uint64_t revision);

// The revision of our last direct write (0 before any).
std::uint64_t LastOwnWriteRevision();

// The process-wide clipboard lock without waiting: an empty hold when another holder has it.
platform::ClipboardLock::Hold TryClipboard();

}  // namespace tovami::windows

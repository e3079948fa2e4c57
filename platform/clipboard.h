// The system clipboard as the program sees it: one content made of named representations
// (format name, bytes), a revision that changes with every new owner, and the program's own
// writes. Format names are MIME-like and the same on every platform; each implementation maps
// them to its system's formats.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform {

// Format names the program uses.
inline constexpr const char* kClipText = "text/plain";
inline constexpr const char* kClipPng = "image/png";
inline constexpr const char* kClipUriList = "text/uri-list";
// The file list of the desktop's file manager ("copy" then one file address a line).
inline constexpr const char* kClipFileList = "x-special/gnome-copied-files";
// Carried by every write of the program; its presence marks the content as our own.
inline constexpr const char* kClipInternalMarker = "application/x-tovami-internal";
// Set by password managers; the value "secret" keeps the content out of any history.
inline constexpr const char* kClipPasswordHint = "x-kde-passwordManagerHint";

struct ClipRepresentation {
  std::string format;
  std::string bytes;
  friend bool operator==(const ClipRepresentation&, const ClipRepresentation&) = default;
};
using ClipContent = std::vector<ClipRepresentation>;

// Everything the clipboard offered at one moment; `complete` is false when some format could
// not be read or the byte budget ran out.
struct ClipSnapshot {
  ClipContent content;
  bool complete = true;
};

// "clipboard representation unavailable": nothing under that format (or nothing to capture).
const support::Err& ErrClipUnavailable();
// "clipboard contents changed": the content changed under a read, or its owner did not answer
// in time or within the size limit; the next poll tries again.
const support::Err& ErrClipChanged();
// "clipboard unavailable": no clipboard service could be reached.
const support::Err& ErrClipboardUnavailable();

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;

  // The count of owner changes so far, every earlier change included; never 0.
  virtual std::uint64_t Revision() = 0;
  // The format names the current content offers (empty when there is no owner).
  virtual support::Result<std::vector<std::string>> Formats() = 0;
  // The bytes of one format; at most `limit` + 1 bytes are ever held, so a longer answer comes
  // back with limit + 1 bytes for the caller to refuse. A stalled owner gives ErrClipChanged.
  virtual support::Result<std::string> Read(const std::string& format, std::int64_t limit) = 0;
  // Makes the program the owner of exactly this content (each format at most once) and keeps
  // it available after the call. Gives the revision of the new ownership.
  virtual support::Result<std::uint64_t> Write(const ClipContent& content) = 0;
  // Whether the program still owns the content of its last write.
  virtual bool Owned() = 0;
  // Every format of the current content, up to `budget` bytes in all.
  virtual support::Result<ClipSnapshot> Save(std::int64_t budget) = 0;
  // Puts a saved content back (an empty content clears the clipboard we own).
  virtual support::Err Restore(const ClipSnapshot& snapshot) = 0;
  // Gives the content of the program's last write, while it is still the clipboard's, to a
  // process of its own that serves it however this program ends; false when none took it.
  virtual bool HandOver() { return false; }
};

// One-slot gate over the program's clipboard writes: the poll and the history's writes try,
// the commit's paste and publish wait.
class ClipboardLock {
 public:
  class Hold {
   public:
    Hold() = default;
    explicit Hold(ClipboardLock* lock) : lock_(lock) {}
    Hold(Hold&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    explicit operator bool() const { return lock_ != nullptr; }
    void Release();

   private:
    ClipboardLock* lock_ = nullptr;
  };

  // A held slot, or an empty hold at once when another holder has it.
  Hold TryTake();
  // Waits for the slot.
  Hold Take();

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
  void Give();
};

// The process-wide gate.
ClipboardLock& ProcessClipboardLock();

}  // namespace tovami::platform

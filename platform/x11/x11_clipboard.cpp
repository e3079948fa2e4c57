/*
 * Serves, reads, saves and hands over the X clipboard through one connection and one unmapped
 * window. A background thread runs Loop, which answers other clients' requests; public calls use
 * the same connection, so both sides work under mu, and a call that waits for a reply dispatches
 * events itself. Dispatch turns events into state: the revision count, ownership, outgoing
 * transfers and the progress of a read. Methods ending in Locked expect mu to be held and the
 * connection alive. Content leaves the process through a clipboard manager or through a keeper
 * process, which receives it in the format DecodeKept reads.
 */
#include "platform/x11/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop/x11_errors.h"
#include "platform/process/process_start.h"
#include "platform/reader_process.h"

namespace tovami::platform::x11 {
namespace {

bool WriteAll(int fd, std::string_view data) {
  // write may take only part of the data, so the view shrinks until nothing is left. After false,
  // some of the data may already be written.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Targets that describe the content rather than carry it.
constexpr const char* kMetaTargets[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE",
                                        "INSERT_SELECTION", "INSERT_PROPERTY", "INCR"};
// Text targets, in the order a read prefers them.
constexpr const char* kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"};

bool IsMeta(const std::string& name) {
  return std::any_of(std::begin(kMetaTargets), std::end(kMetaTargets), [&](const char* m) { return name == m; });
}
bool IsTextTarget(const std::string& name) {
  return name == "text/plain" ||
         std::any_of(std::begin(kTextTargets), std::end(kTextTargets), [&](const char* m) { return name == m; });
}

// STRING is Latin-1.
std::string Utf8ToLatin1(const std::string& s) {
  std::string out;
  // Two-byte sequences are decoded: C3 A9 gives (3 << 6) | 0x29 = 0xE9. C4 80 gives 0x100, which
  // does not fit and becomes '?'. A longer sequence becomes a single '?', since n skips all its
  // bytes; a stray or cut-off byte counts as one. n may step past the end, which just ends the
  // loop.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else {
      cp = '?';
      n = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    }
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    i += n;
  }
  return out;
}
std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  // The reverse mapping: E9 becomes C3 A9. The result can be twice as long as the input, so a
  // limit checked before the conversion has to be checked again after it.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

support::Err ErrClosed() { return support::Wrap("the clipboard was closed", ErrClipboardUnavailable()); }
support::Err ErrServerGone() { return support::Wrap("the X server went away", ErrClipboardUnavailable()); }

// One incremental answer to another client, found again by its window and property. It shares the
// bytes instead of copying them; offset is what was already sent and last is the time of the
// latest progress, which DropStalled checks.
struct Transfer {
  Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  bool finished = false;  // the zero-length end was sent
  Clock::time_point last;
};

// One read in progress on our window.
struct PendingRead {
  // Fetch owns this state and Dispatch sets the flags. new_value counts only after saw_delete, so
  // that the announcement of an incremental transfer is not taken for its first piece.
  Atom property = 0;
  bool notified = false;
  bool refused = false;
  bool incr = false;
  bool saw_delete = false;
  bool done = false;
  bool new_value = false;
};

}  // namespace

struct X11Clipboard::Impl {
  X11ClipboardOptions options;
  Display* dpy = nullptr;
  Window win = 0;
  int xfixes_event = 0;
  std::size_t chunk = 0;

  std::mutex mu;  // every Xlib call and all state below
  // Starts at 1 so that targets_at, which starts at 0, cannot match before the first list is read.
  std::uint64_t changes = 1;
  bool owned = false;
  // The server time of our claim; it is also the answer to TIMESTAMP and goes with the request to
  // the manager and the release of the clipboard.
  Time owner_time = CurrentTime;
  // What we serve: raw target name → bytes, in offer order.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> content;
  std::list<Transfer> transfers;
  // Points into Fetch's stack frame while a read runs, and is null otherwise.
  PendingRead* read = nullptr;
  bool manager_done = false;
  bool manager_took = false;
  std::condition_variable replaced;  // signalled when another client takes the clipboard
  // Keepers started and not yet reaped.
  std::vector<pid_t> keepers;
  // Filled from both directions, by name and by atom, since each lookup in the server costs a
  // round trip.
  std::map<std::string, Atom> atoms;

  // The targets another owner offered, for the revision they were read at.
  std::uint64_t targets_at = 0;
  std::vector<std::string> targets;

  // Close writes a byte here to end the thread's poll without waiting for its timeout.
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::thread thread;
  bool closed = false;  // under mu: once set, no call touches the connection again

  // Under mu, as every Xlib call: once lost, only the thread that met it may touch the
  // connection, so no call does any more.
  bool Lost() const { return desktop::DisplayLost(dpy); }

  Atom A(const std::string& name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    Atom a = XInternAtom(dpy, name.c_str(), False);
    atoms.emplace(name, a);
    return a;
  }
  std::string Name(Atom a) {
    for (auto& [n, v] : atoms)
      if (v == a) return n;
    // An atom the server does not know gives null and so an empty name, which RawTargetsLocked
    // leaves out.
    char* s = XGetAtomName(dpy, a);
    if (s == nullptr) return {};
    std::string n(s);
    XFree(s);
    atoms.emplace(n, a);
    return n;
  }

  const std::string* Find(const std::string& raw) {
    for (auto& [n, d] : content)
      if (n == raw) return d.get();
    return nullptr;
  }

  // ---- serving ----

  std::vector<long> TargetAtoms() {
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits; an array
    // of 32-bit integers would be misread there.
    std::vector<long> out{static_cast<long>(A("TARGETS")), static_cast<long>(A("TIMESTAMP")),
                          static_cast<long>(A("MULTIPLE"))};
    for (auto& [n, d] : content) out.push_back(static_cast<long>(A(n)));
    return out;
  }

  // `units` counts elements of `format` bits, not bytes: three atoms are 3 with format 32.
  void Send(Window requestor, Atom property, Atom type, int format, const void* data, std::size_t units) {
    XChangeProperty(dpy, requestor, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), static_cast<int>(units));
  }

  // Puts one target's answer on the requestor's property; false when we do not offer it.
  bool ServeOne(Window requestor, Atom target, Atom property) {
    if (target == A("TARGETS")) {
      auto list = TargetAtoms();
      Send(requestor, property, XA_ATOM, 32, list.data(), list.size());
      return true;
    }
    if (target == A("TIMESTAMP")) {
      long t = static_cast<long>(owner_time);
      Send(requestor, property, XA_INTEGER, 32, &t, 1);
      return true;
    }
    std::string name = Name(target);
    std::shared_ptr<const std::string> data;
    for (auto& [n, d] : content)
      if (n == name) data = d;
    if (!data) return false;
    // TEXT leaves the encoding to the owner, so the answer names the one used. Other targets are
    // answered with their own type.
    Atom type = name == "TEXT" ? A("UTF8_STRING") : target;
    if (data->size() > chunk) {
      // Events must be selected before the INCR property appears, because the requestor's delete
      // of it is what starts the transfer and would otherwise be missed. Nothing of the content
      // goes out yet, only its size.
      XSelectInput(dpy, requestor, PropertyChangeMask);
      long size = static_cast<long>(data->size());
      Send(requestor, property, A("INCR"), 32, &size, 1);
      transfers.push_back(Transfer{requestor, property, type, data, 0, false, Clock::now()});
      return true;
    }
    Send(requestor, property, type, 8, data->data(), data->size());
    return true;
  }

  void OnRequest(const XSelectionRequestEvent& req) {
    // The reply goes out whatever happens, as the requestor waits for it. A property of None means
    // refusal, so it is filled in only after an answer was put in place.
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Old clients may name no property; by convention the target's atom is used then.
    Atom property = req.property == None ? req.target : req.property;
    if (owned && req.selection == A("CLIPBOARD") && req.owner == win) {
      if (req.target == A("MULTIPLE")) {
        if (req.property != None) {
          Atom type = 0;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* raw = nullptr;
          if (XGetWindowProperty(dpy, req.requestor, req.property, 0, 1 << 16, False, AnyPropertyType, &type,
                                 &format, &count, &after, &raw) == Success &&
              raw != nullptr && format == 32) {
            // MULTIPLE carries pairs of target and property. A pair we cannot serve gets None as
            // its property and the list is written back, so for {UTF8_STRING, P, image/png, Q}
            // without a PNG, Q comes back as None. A last unpaired atom is ignored.
            auto* pairs = reinterpret_cast<long*>(raw);
            for (unsigned long i = 0; i + 1 < count; i += 2) {
              if (!ServeOne(req.requestor, static_cast<Atom>(pairs[i]), static_cast<Atom>(pairs[i + 1])))
                pairs[i + 1] = static_cast<long>(None);
            }
            Send(req.requestor, req.property, type, 32, pairs, count);
            reply.property = req.property;
          }
          if (raw != nullptr) XFree(raw);
        }
      } else if (ServeOne(req.requestor, req.target, property)) {
        reply.property = property;
      }
    }
    // Sent after the properties were changed, so the requestor finds the data when it learns of
    // it.
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void OnRequestorProperty(const XPropertyEvent& ev) {
    if (ev.state != PropertyDelete) return;
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      it->last = Clock::now();
      if (it->finished) {
        Forget(it);
        return;
      }
      // Every delete by the requestor asks for the next piece, the first being its delete of the
      // INCR property. With a chunk of 262144, 600000 bytes go out as 262144, 262144 and 75712,
      // followed by an empty piece that marks the end.
      std::size_t n = std::min(chunk, it->data->size() - it->offset);
      Send(it->requestor, it->property, it->type, 8, it->data->data() + it->offset, n);
      it->offset += n;
      if (n == 0) it->finished = true;
      XFlush(dpy);
      if (it->finished) Forget(it);
      return;
    }
  }

  void Forget(std::list<Transfer>::iterator it) {
    Window w = it->requestor;
    transfers.erase(it);
    // One window may have several transfers under way, as after MULTIPLE. Its events stay selected
    // until the last is gone, or the others would never see their deletes.
    bool other = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == w; });
    if (!other) XSelectInput(dpy, w, NoEventMask);
  }

  void DropStalled() {
    auto now = Clock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
      // Taken first, because Forget erases the element. The deadline runs from the latest delete,
      // so a slow but steady requestor is not cut off.
      auto next = std::next(it);
      if (now - it->last > options.requestor_deadline) Forget(it);
      it = next;
    }
  }

  // ---- events ----

  void Dispatch(XEvent& ev) {
    // The XFixes event number is assigned at run time, so it cannot be a case label below. These
    // events are the only thing that advances the revision.
    if (ev.type == xfixes_event + XFixesSelectionNotify) {
      auto& fx = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (fx.selection == A("CLIPBOARD")) ++changes;
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        OnRequest(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == A("CLIPBOARD")) {
          owned = false;
          content.clear();
          transfers.clear();
          replaced.notify_all();
        }
        break;
      case SelectionNotify:
        // Replies of the clipboard manager and replies to a read arrive as the same event type;
        // the selection tells them apart.
        if (ev.xselection.selection == A("CLIPBOARD_MANAGER")) {
          manager_done = true;
          manager_took = ev.xselection.property != None;
        } else if (read != nullptr && ev.xselection.requestor == win && !read->notified) {
          read->notified = true;
          read->refused = ev.xselection.property == None;
        }
        break;
      case PropertyNotify:
        // Changes on our own window belong to the read in progress; those on other windows drive
        // the transfers to them.
        if (ev.xproperty.window == win) {
          if (read != nullptr && read->incr && ev.xproperty.atom == read->property) {
            if (ev.xproperty.state == PropertyDelete) read->saw_delete = true;
            else if (read->saw_delete) read->new_value = true;
          }
        } else {
          OnRequestorProperty(ev.xproperty);
        }
        break;
      default:
        break;
    }
  }

  void DrainLocked() {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      Dispatch(ev);
    }
  }

  // Waits on the connection until `until` or an event; false at the deadline.
  bool WaitLocked(Clock::time_point until) {
    // True does not promise an event: each wait lasts at most 50 ms and returns true while time is
    // left. Callers therefore loop on their own flag and drain in between.
    if (Lost()) return false;
    if (XPending(dpy) > 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || Lost()) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    return !Lost() && (XPending(dpy) > 0 || Clock::now() < until);
  }

  void Loop() {
    while (!stop.load()) {
      // The poll runs without mu, so calls are not held up by an idle thread. Its 200 ms limit
      // matters too: another thread's round trip may have moved events from the socket into Xlib's
      // queue, where poll cannot see them, and stalled transfers have to be dropped without any
      // event.
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(fds, 2, 200);
      if (fds[1].revents != 0) {
        char b[16];
        // The pipe is non-blocking, so this ends once it is empty.
        while (::read(wake[0], b, sizeof b) > 0) {
        }
      }
      std::lock_guard<std::mutex> g(mu);
      if (!Lost()) DrainLocked();
      if (Lost()) {
        // A waiting keeper learns that there is no clipboard left to serve.
        replaced.notify_all();
        return;
      }
      DropStalled();
    }
  }

  // The server's time now, from a property change on our window.
  Time ServerTimeLocked() {
    // Appending nothing leaves the property's value alone but still makes the server send a
    // PropertyNotify with its time. XSync makes sure the event has arrived, and other property
    // events met on the way are dispatched, not lost.
    Atom a = A("TOVAMI_TIME");
    XChangeProperty(dpy, win, a, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XSync(dpy, False);
    XEvent ev;
    while (XCheckTypedWindowEvent(dpy, win, PropertyNotify, &ev)) {
      if (ev.xproperty.atom == a) return ev.xproperty.time;
      Dispatch(ev);
    }
    return CurrentTime;
  }

  std::uint64_t RevisionLocked() {
    // After the round trip, the owner changes the server handled before it are in the queue, so
    // the count includes them.
    XSync(dpy, False);
    DrainLocked();
    return changes;
  }

  bool OwnedLocked() {
    RevisionLocked();
    // The flag says what we have been told and the server says what is true now; both must agree.
    return owned && XGetSelectionOwner(dpy, A("CLIPBOARD")) == win;
  }

  // ---- reading another owner ----

  support::Result<std::string> Fetch(Atom target, std::int64_t limit) {
    // One deadline covers the whole read, including all pieces of an incremental one.
    Clock::time_point until = Clock::now() + options.read_deadline;
    Atom prop = A("TOVAMI_READ");
    // Removes what an abandoned read may have left. Events already queued are drained before
    // `read` is set, so that they do not count for this one.
    XDeleteProperty(dpy, win, prop);
    DrainLocked();
    PendingRead pending;
    pending.property = prop;
    read = &pending;
    // Clears the pointer on every return; otherwise Dispatch would write into a stack frame that
    // is gone.
    struct Reset {
      Impl* impl;
      ~Reset() { impl->read = nullptr; }
    } reset{this};
    XConvertSelection(dpy, A("CLIPBOARD"), target, prop, win, CurrentTime);
    XFlush(dpy);
    while (!pending.notified) {
      if (!WaitLocked(until)) return support::Fail(ErrClipChanged());
      DrainLocked();
    }
    // A refusal has its own error, apart from timeouts and broken reads: callers take it as "not
    // offered" and carry on.
    if (pending.refused) return support::Fail(ErrClipUnavailable());
    // One byte more than the limit is kept, so that the caller can tell too much from just enough:
    // with a limit of 10, content of 25 bytes comes back as 11. A negative limit counts as 0.
    std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)) + 1;
    std::string out;
    // Reads at most what still fits under the cap; gives the type, or 0 on failure.
    auto take = [&](bool& empty) -> Atom {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* raw = nullptr;
      // The server counts in units of 4 bytes, so the length is rounded up: a cap of 11 asks for 3
      // units, or 12 bytes, and the surplus is trimmed later.
      long words = static_cast<long>(std::min<std::size_t>((cap - out.size() + 3) / 4, LONG_MAX / 8));
      // With True the server deletes the property once it was read to its end. In an incremental
      // transfer that delete is what asks the owner for the next piece.
      if (XGetWindowProperty(dpy, win, prop, 0, words, True, AnyPropertyType, &type, &format, &count, &after,
                             &raw) != Success) {
        return 0;
      }
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (raw != nullptr) {
        // Each long is packed into 4 bytes, so a list of three atoms is 12 bytes whatever the size
        // of long. RawTargetsLocked depends on this.
        if (format == 32) {
          for (unsigned long i = 0; i < count; ++i) {
            std::uint32_t v = static_cast<std::uint32_t>(reinterpret_cast<long*>(raw)[i]);
            out.append(reinterpret_cast<const char*>(&v), 4);
          }
        } else {
          out.append(reinterpret_cast<const char*>(raw), count * unit);
        }
        XFree(raw);
      }
      empty = count == 0 && after == 0;
      if (after > 0) out.resize(cap);  // more than the cap: the caller refuses it
      // A missing property gives type None, which is treated as an empty string, since 0 already
      // means failure.
      return type == None ? XA_STRING : type;
    };
    bool empty = false;
    Atom type = take(empty);
    if (type == 0) return support::Fail(ErrClipChanged());
    if (type != A("INCR")) {
      if (out.size() > cap) out.resize(cap);
      return out;
    }
    // Incremental: our delete above starts it; value changes queued before that delete are
    // the INCR property itself and are skipped.
    out.clear();
    pending.incr = true;
    for (;;) {
      while (!pending.new_value) {
        if (!WaitLocked(until)) return support::Fail(ErrClipChanged());
        DrainLocked();
      }
      pending.new_value = false;
      bool last = false;
      if (take(last) == 0) return support::Fail(ErrClipChanged());
      if (last) return out;
      // Enough to show that the limit is exceeded, so the remaining pieces are not fetched.
      if (out.size() >= cap) {
        out.resize(cap);
        return out;
      }
    }
  }

  support::Result<std::vector<std::string>> RawTargetsLocked() {
    std::uint64_t at = RevisionLocked();
    if (owned) {
      std::vector<std::string> list;
      for (auto& [n, d] : content) list.push_back(n);
      return list;
    }
    // The list holds for as long as the revision does, so Formats followed by Read asks the owner
    // only once.
    if (targets_at == at) return targets;
    if (XGetSelectionOwner(dpy, A("CLIPBOARD")) == None) return std::vector<std::string>{};
    auto bytes = Fetch(A("TARGETS"), 1 << 20);
    if (!bytes) {
      // An owner that refuses TARGETS counts as offering nothing.
      if (support::IsIn(bytes.error(), *ErrClipUnavailable())) return std::vector<std::string>{};
      return support::Fail(bytes.error());
    }
    std::vector<std::string> list;
    // The order of the offer is kept; zero atoms, unnamed ones, repeats and targets that only
    // describe the content are left out.
    for (std::size_t i = 0; i + 4 <= bytes->size(); i += 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes->data() + i, 4);
      std::string n = v != 0 ? Name(static_cast<Atom>(v)) : std::string();
      if (!n.empty() && !IsMeta(n) && std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
    }
    targets = list;
    // Stored under the revision from before the fetch. If the owner changed meanwhile, say from 7
    // to 8, the next call finds a mismatch and reads again.
    targets_at = at;
    return list;
  }

  // A raw target under its exact name.
  support::Result<std::string> ReadRawLocked(const std::string& raw, std::int64_t limit) {
    // Our own content comes straight from memory, cut at one byte over the limit just as Fetch
    // does.
    if (OwnedLocked()) {
      const std::string* d = Find(raw);
      if (d == nullptr) return support::Fail(ErrClipUnavailable());
      std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)) + 1;
      return d->substr(0, cap);
    }
    return Fetch(A(raw), limit);
  }

  void OwnLocked(std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> next) {
    content = std::move(next);
    transfers.clear();
    owner_time = ServerTimeLocked();
    XSetSelectionOwner(dpy, A("CLIPBOARD"), win, owner_time);
    // XSetSelectionOwner reports no failure, and the server ignores a claim older than the current
    // owner's, so only asking back shows who owns it.
    owned = XGetSelectionOwner(dpy, A("CLIPBOARD")) == win;
  }

  // True once a running manager said it took the content.
  bool HandToManagerLocked() {
    if (!owned || XGetSelectionOwner(dpy, A("CLIPBOARD_MANAGER")) == None) return false;
    manager_done = false;
    manager_took = false;
    // With a property of our own a refusal (None) is told apart from a success.
    XConvertSelection(dpy, A("CLIPBOARD_MANAGER"), A("SAVE_TARGETS"), A("TOVAMI_SAVE"), win, owner_time);
    XFlush(dpy);
    Clock::time_point until = Clock::now() + options.manager_deadline;
    while (!manager_done && WaitLocked(until)) DrainLocked();
    return manager_done && manager_took;
  }

  void ReapKeepersLocked() {
    std::erase_if(keepers, [](pid_t pid) {
      int status = 0;
      // 0 means the keeper still runs and stays listed. One that is gone is dropped, so that its
      // id is not waited for again after the system reuses it.
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      return r == pid || (r < 0 && errno == ECHILD);
    });
  }

  // Starts a keeper with this content and waits until it owns the clipboard; false (and no
  // keeper left running) when it cannot be started or does not get there in time.
  bool HandToKeeperLocked(const std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>& next) {
    ReapKeepersLocked();
    if (options.keeper.empty() || next.empty()) return false;
    // The whole content is in an anonymous file before the keeper starts: this program ending
    // at any moment afterwards still leaves the keeper all of it.
    const int in = ::memfd_create("tovami-kept-clipboard", MFD_CLOEXEC);
    if (in < 0) return false;
    bool written = true;
    for (const auto& [n, d] : next)
      written = written && WriteAll(in, KeptHeader(n.size(), d->size())) && WriteAll(in, n) && WriteAll(in, *d);
    int out[2];
    // The keeper shares the file's position, so without the rewind it would start reading at the
    // end and find nothing.
    if (!written || ::lseek(in, 0, SEEK_SET) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in);
      return false;
    }
    process::StartOptions launch;
    launch.argv = {options.keeper, DisplayString(dpy)};
    launch.stdio[0] = in;
    launch.stdio[1] = out[1];
    launch.stdio[2] = process::kInherited;
    launch.own_session = true;  // a signal to our group or terminal leaves it alone
    pid_t pid = -1;
    const int rc = process::Spawn(launch, pid);
    ::close(in);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return false;
    }
    const Clock::time_point until = Clock::now() + options.keeper_deadline;
    // The remaining time is worked out anew in every round, so interrupted waits do not extend the
    // deadline.
    auto readable = [&] {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{out[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
      }
    };
    std::string answer;
    // A line may arrive in parts. Our copy of the write end is closed, so a keeper that exits
    // early shows up as an end of file, not as a timeout.
    while (answer.find('\n') == std::string::npos && answer.size() < 64 && readable()) {
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Anything but this exact line is a failure. The keeper is ended and reaped before returning,
    // so that it cannot take the clipboard after the caller went another way.
    if (answer != "owned\n") {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    keepers.push_back(pid);
    // Its ownership is seen here before the round trip ends.
    RevisionLocked();
    return true;
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() { Close(); }

support::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::Open(X11ClipboardOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // Errors of other clients' windows (a requestor gone mid-transfer) are expected: counted, not
  // fatal; a lost server is reported to the program's one end for it.
  impl->dpy = desktop::OpenX11Display(options.display);
  if (impl->dpy == nullptr)
    return support::Fail(support::Wrap("cannot open the X display; set DISPLAY", ErrClipboardUnavailable()));
  int error_base = 0;
  // Required, since the revision count rests on XFixes events; it also gives the base number
  // Dispatch compares with.
  if (!XFixesQueryExtension(impl->dpy, &impl->xfixes_event, &error_base)) {
    desktop::CloseX11Display(impl->dpy);
    return support::Fail(support::Wrap("the X server lacks XFixes", ErrClipboardUnavailable()));
  }
  Display* d = impl->dpy;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  // Never mapped, the window only owns the selection and receives properties. Its property events
  // are needed for incremental reads and for ServerTimeLocked.
  impl->win = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attrs);
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), impl->A("CLIPBOARD"),
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Request sizes are in units of 4 bytes, and the extended size is 0 where the server lacks it.
  // The 1024 bytes leave room for the request itself: 65535 units give 262140 - 1024 = 261116
  // bytes, while larger servers are held to 262144.
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  impl->chunk = options.chunk_bytes != 0 ? options.chunk_bytes
                                         : static_cast<std::size_t>(std::min<long>(max_request * 4 - 1024, 262144));
  XSync(d, False);
  if (::pipe(impl->wake) != 0) {
    XDestroyWindow(d, impl->win);
    desktop::CloseX11Display(d);
    return support::Fail(support::Wrap("cannot create the clipboard thread's pipe", ErrClipboardUnavailable()));
  }
  for (int fd : impl->wake) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  // The object stays where it is when the unique_ptr moves, so the thread's pointer remains valid;
  // Close joins the thread before the object goes.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

Handover X11Clipboard::Close() {
  Impl& m = *impl_;
  Handover handover = Handover::kNothing;
  {
    std::lock_guard<std::mutex> g(m.mu);
    if (m.closed) return Handover::kNothing;
    // Set before anything else, so that a second Close or any other call that gets mu afterwards
    // leaves the connection alone.
    m.closed = true;
    // With the server gone there is no clipboard left to keep the content on.
    if (!m.Lost() && m.OwnedLocked() && !m.Lost()) {
      if (m.HandToManagerLocked()) handover = Handover::kManager;
      else if (m.HandToKeeperLocked(m.content)) handover = Handover::kKeeper;
      else handover = Handover::kLost;
    }
    m.ReapKeepersLocked();
  }
  // Outside the lock, because Loop takes mu on every pass and joining it while holding mu would
  // never end.
  m.stop = true;
  char b = 1;
  (void)!::write(m.wake[1], &b, 1);
  m.thread.join();
  if (!m.Lost()) {
    XDestroyWindow(m.dpy, m.win);
    XCloseDisplay(m.dpy);
  }
  ::close(m.wake[0]);
  ::close(m.wake[1]);
  return handover;
}

bool X11Clipboard::HandOver() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.mu);
  if (m.closed || m.Lost() || !m.OwnedLocked() || m.Lost()) return false;
  // The keeper's takeover clears m.content through Dispatch, but only after the bytes were written
  // to its file.
  return m.HandToKeeperLocked(m.content);
}

bool X11Clipboard::HandToManager() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->closed || impl_->Lost()) return false;
  // Called for its effect: it drains pending events, so that the `owned` flag tested next is
  // current.
  impl_->OwnedLocked();
  return impl_->HandToManagerLocked();
}

void X11Clipboard::WaitReplaced() {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> g(m.mu);
  // The wait releases mu, which is what lets the thread serve requests in the meantime. It is
  // woken when another client takes the clipboard or the server is lost, and then asks again.
  m.replaced.wait(g, [&] { return m.closed || m.Lost() || !m.OwnedLocked(); });
}

std::uint64_t X11Clipboard::Revision() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->closed || impl_->Lost()) return impl_->changes;
  return impl_->RevisionLocked();
}

support::Result<std::vector<std::string>> X11Clipboard::Formats() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->closed) return support::Fail(ErrClosed());
  if (impl_->Lost()) return support::Fail(ErrServerGone());
  auto raw = impl_->RawTargetsLocked();
  if (!raw) return raw;
  std::vector<std::string> out;
  for (const auto& n : *raw) {
    // The text targets collapse into one entry at the place of the first: image/png, UTF8_STRING,
    // STRING becomes image/png and kClipText.
    std::string f = IsTextTarget(n) ? kClipText : n;
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

support::Result<std::string> X11Clipboard::Read(const std::string& format, std::int64_t limit) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.mu);
  if (m.closed) return support::Fail(ErrClosed());
  if (m.Lost()) return support::Fail(ErrServerGone());
  if (format != kClipText) return m.ReadRawLocked(format, limit);
  auto raw = m.RawTargetsLocked();
  if (!raw) return support::Fail(raw.error());
  // The first of these that is offered decides; if reading it fails, the error is returned and no
  // other is tried.
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"}) {
    if (std::find(raw->begin(), raw->end(), t) == raw->end()) continue;
    auto bytes = m.ReadRawLocked(t, limit);
    if (!bytes) return bytes;
    if (std::string_view(t) == "STRING") {
      // With a limit of 10, eleven Latin-1 letters of E9 grow to 22 bytes and are cut to 11, which
      // still tells the caller that the limit was passed.
      std::string utf8 = Latin1ToUtf8(*bytes);
      std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)) + 1;
      if (utf8.size() > cap) utf8.resize(cap);
      return utf8;
    }
    return bytes;
  }
  return support::Fail(ErrClipUnavailable());
}

support::Result<std::uint64_t> X11Clipboard::Write(const ClipContent& content) {
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> next;
  // The list is built before the lock is taken, so a rejected format leaves the clipboard as it
  // was.
  auto add = [&](const std::string& name, std::string bytes) -> bool {
    for (auto& [n, d] : next)
      if (n == name) return false;
    next.emplace_back(name, std::make_shared<const std::string>(std::move(bytes)));
    return true;
  };
  for (const auto& r : content) {
    bool fresh = true;
    if (r.format == kClipText) {
      // Text is offered under four names, so giving text along with a raw UTF8_STRING counts as a
      // duplicate.
      for (const char* t : kTextTargets)
        fresh = add(t, std::string_view(t) == "STRING" ? Utf8ToLatin1(r.bytes) : r.bytes) && fresh;
    } else if (r.format.empty() || IsMeta(r.format)) {
      // ServeOne answers such names itself or they steer the protocol, so content under them could
      // not be served as data.
      return support::Fail(support::NewError("clipboard format \"" + r.format + "\" cannot be written"));
    } else {
      fresh = add(r.format, r.bytes);
    }
    if (!fresh) return support::Fail(support::NewError("clipboard format \"" + r.format + "\" given twice"));
  }
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.mu);
  if (m.closed) return support::Fail(ErrClosed());
  if (m.Lost()) return support::Fail(ErrServerGone());
  m.OwnLocked(std::move(next));
  // Drains the notice of our own claim, so the returned revision already includes it and a later
  // difference means a further change.
  std::uint64_t revision = m.RevisionLocked();
  if (m.Lost()) return support::Fail(ErrServerGone());
  if (!m.owned) return support::Fail(support::Wrap("another program kept the clipboard", ErrClipChanged()));
  return revision;
}

bool X11Clipboard::Owned() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return !impl_->closed && !impl_->Lost() && impl_->OwnedLocked() && !impl_->Lost();
}

support::Result<ClipSnapshot> X11Clipboard::Save(std::int64_t budget) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.mu);
  if (m.closed) return support::Fail(ErrClosed());
  if (m.Lost()) return support::Fail(ErrServerGone());
  auto raw = m.RawTargetsLocked();
  if (!raw) return support::Fail(raw.error());
  ClipSnapshot snap;
  // What is left serves as the limit of the next read. With a budget of 100 and targets of 60 and
  // 50 bytes, the second read gets a limit of 40 and returns 41, so the snapshot ends there as
  // incomplete.
  std::int64_t left = budget;
  for (const auto& n : *raw) {
    if (left < 0) {
      snap.complete = false;
      break;
    }
    auto bytes = m.ReadRawLocked(n, left);
    if (!bytes) {
      // A target that is listed but refused is skipped without making the snapshot incomplete; any
      // other failure does, though the remaining targets are still read.
      if (support::IsIn(bytes.error(), *ErrClipUnavailable())) continue;
      snap.complete = false;
      continue;
    }
    if (static_cast<std::int64_t>(bytes->size()) > left) {
      snap.complete = false;
      break;
    }
    left -= static_cast<std::int64_t>(bytes->size());
    snap.content.push_back({n, std::move(*bytes)});
  }
  return snap;
}

support::Err X11Clipboard::Restore(const ClipSnapshot& snapshot) {
  Impl& m = *impl_;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> next;
  for (const auto& r : snapshot.content) {
    // Unlike Write, unusable names are skipped and of duplicates the first wins, so one odd entry
    // does not cost the user the rest.
    if (r.format.empty() || IsMeta(r.format)) continue;
    bool dup = std::any_of(next.begin(), next.end(), [&](auto& p) { return p.first == r.format; });
    if (!dup) next.emplace_back(r.format, std::make_shared<const std::string>(r.bytes));
  }
  std::lock_guard<std::mutex> g(m.mu);
  if (m.closed) return ErrClosed();
  if (m.Lost()) return ErrServerGone();
  if (next.empty()) {
    // Nothing was there before: let go of what we put there.
    if (m.OwnedLocked()) {
      XSetSelectionOwner(m.dpy, m.A("CLIPBOARD"), None, m.owner_time);
      m.owned = false;
      m.content.clear();
      m.RevisionLocked();
    }
    return nullptr;
  }
  // Owned by a keeper, the user's content does not depend on this process any more.
  if (m.HandToKeeperLocked(next)) return nullptr;
  // Reached when no keeper is set, as in the keeper program itself, or when it did not take over.
  m.OwnLocked(std::move(next));
  m.RevisionLocked();
  if (m.Lost()) return ErrServerGone();
  if (!m.owned) return support::Wrap("another program kept the clipboard", ErrClipChanged());
  return nullptr;
}

X11ClipboardOptions WithKeeperBesideProgram() {
  X11ClipboardOptions options;
  const std::string folder = ProgramFolder();
  // Without a known folder the option stays unset, and HandToKeeperLocked then returns false at
  // once.
  if (!folder.empty()) options.keeper = folder + "/tovami-clipboard-keeper";
  return options;
}

std::string KeptHeader(std::size_t name, std::size_t data) {
  // The sizes let names and data hold any bytes: image/png with the data HELLO is stored as "9
  // 5\n" followed by image/pngHELLO.
  return std::to_string(name) + " " + std::to_string(data) + "\n";
}

std::string EncodeKept(const ClipContent& content) {
  std::size_t size = 0;
  // The 24 is only an allowance for the header; a longer one costs a reallocation, nothing more.
  for (const auto& r : content) size += r.format.size() + r.bytes.size() + 24;
  std::string out;
  out.reserve(size);
  for (const auto& r : content) {
    out += KeptHeader(r.format.size(), r.bytes.size());
    out += r.format;
    out += r.bytes;
  }
  return out;
}

support::Result<ClipContent> DecodeKept(std::string_view bytes, std::size_t limit) {
  auto bad = [](const std::string& why) { return support::Fail(support::NewError("kept clipboard content " + why)); };
  ClipContent out;
  std::size_t total = 0;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos || end > 40) return bad("has a broken header");
    const std::string_view head = bytes.substr(0, end);
    const std::size_t space = head.find(' ');
    if (space == std::string_view::npos) return bad("has a broken header");
    std::size_t name = 0, data = 0;
    auto number = [](std::string_view digits, std::size_t& v) {
      // Twelve digits keep the later sum of name and data far from overflowing 64 bits. The whole
      // text must be consumed, so "12x" is refused.
      if (digits.empty() || digits.size() > 12) return false;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      return ec == std::errc() && p == digits.data() + digits.size();
    };
    if (!number(head.substr(0, space), name) || !number(head.substr(space + 1), data)) return bad("has a broken header");
    if (name == 0 || name > 1024) return bad("has a format name of the wrong size");
    bytes.remove_prefix(end + 1);
    // Subtracting cannot wrap, because this check keeps total within the limit: with a limit of 10
    // and 8 already used, an item of 3 is refused. Only data counts towards the limit, not names
    // or headers.
    if (data > limit - total) return bad("is larger than allowed");
    if (bytes.size() < name + data) return bad("ends early");
    total += data;
    out.push_back({std::string(bytes.substr(0, name)), std::string(bytes.substr(name, data))});
    bytes.remove_prefix(name + data);
  }
  return out;
}

}  // namespace tovami::platform::x11

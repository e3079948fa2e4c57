#include "desktop/infrastructure/windows/capture.h"

#include <algorithm>
#include <cctype>

#include "desktop/infrastructure/windows/inspection.h"
#include "platform/key_protection.h"

namespace tovami::windows {
namespace {

using domain::ErrorCode;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

contracts::CommitResult Failed(contracts::CommitResult r, const ErrorCode& code) {
  r.Failure = code;
  return r;
}

}  // namespace

std::string PasswordManagerOf(const std::string& executable, const std::vector<std::string>& window_class) {
  struct Known {
    std::string_view name;
    std::string_view id;
  };
  static constexpr Known kKnown[] = {{"keepassxc", kKeePassXC}, {"bitwarden", kBitwarden}, {"1password", kOnePassword}};
  std::vector<std::string> names = {Lower(executable)};
  for (const auto& c : window_class) names.push_back(Lower(c));
  for (const auto& k : kKnown)
    for (const auto& n : names)
      if (n == k.name) return std::string(k.id);
  return {};
}

std::string ApplicationNameOf(const std::string& executable, const std::vector<std::string>& window_class) {
  // WM_CLASS is instance then class; the class is the name a desktop shows for the program.
  for (auto it = window_class.rbegin(); it != window_class.rend(); ++it)
    if (!it->empty()) return *it;
  return executable;
}

bool StandardEdit(const desktop::Element& e) {
  return e.role == "password text" || ((e.role == "entry" || e.role == "text") && e.has_text);
}

support::Result<std::string> NewToken() {
  auto bytes = platform::SecureRandom(12);
  if (!bytes) return support::Fail(bytes.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Targets::Targets(Options options) : o_(std::move(options)) {
  if (o_.clock == nullptr) o_.clock = &support::Clock::Real();
  if (o_.own_pid == 0) o_.own_pid = desktop::CurrentProcessId();
}

// What is in front now: the window, its process, the focused field and the application.
Target Targets::Front() {
  Target t;
  auto& d = *o_.desktop;
  t.foreground = d.Foreground();
  t.process = d.ProcessOf(t.foreground);
  if (auto e = d.FocusedElement(t.process)) {
    t.focus = e->ref;
    if (StandardEdit(*e)) {
      t.secure = e->role == "password text";
      t.readable = !t.secure;
      t.selection = e->has_selection;
      t.start = std::uint32_t(std::max(0, e->selection_start));
      t.end = std::uint32_t(std::max(0, e->selection_end));
    }
  }
  if (t.foreground != 0) {
    const std::string executable = desktop::ExecutableName(t.process);
    const auto cls = d.ClassOf(t.foreground);
    t.application = PasswordManagerOf(executable, cls);
    t.application_name = ApplicationNameOf(executable, cls);
  }
  return t;
}

support::Result<contracts::TargetSnapshot> Targets::Capture(const support::Context&, const contracts::Identity& identity) {
  Target t = Front();
  t.identity = identity;
  auto token = NewToken();
  if (!token) return support::Fail(domain::Fail(ErrorCode::kTargetUnsupported, support::MessageOf(token.error())));
  {
    std::lock_guard lock(mu_);
    t.clipboard = o_.delivery && o_.delivery() == Delivery::Clipboard;
    t.created = o_.clock->Now();
    targets_[*token] = t;
    while (targets_.size() > kMaxTargets) {
      auto oldest = std::min_element(targets_.begin(), targets_.end(),
                                     [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
      targets_.erase(oldest);
    }
  }
  contracts::TargetSnapshot snap;
  snap.Identity = identity;
  snap.Target = *token;
  snap.Sensitive = t.secure;
  snap.Application = t.application;
  snap.ApplicationName = t.application_name;
  return snap;
}

bool Targets::FocusUnchanged(const Target& t) {
  auto& d = *o_.desktop;
  const auto fg = d.Foreground();
  if (fg != t.foreground) return false;
  auto e = d.FocusedElement(d.ProcessOf(fg));
  const desktop::ElementRef now = e ? e->ref : desktop::ElementRef{};
  return now == t.focus;
}

std::optional<Target> Targets::Lookup(const contracts::TargetToken& token) {
  std::lock_guard lock(mu_);
  auto it = targets_.find(token);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

std::size_t Targets::Size() {
  std::lock_guard lock(mu_);
  return targets_.size();
}

void Targets::Discard(const contracts::TargetToken& token) {
  std::lock_guard lock(mu_);
  targets_.erase(token);
}

// The capture's answer for what is in front, without keeping a target.
support::Result<contracts::TargetSnapshot> Targets::Peek(const support::Context&, std::uint64_t) {
  const Target t = Front();
  contracts::TargetSnapshot snap;
  snap.Sensitive = t.secure;
  snap.Application = t.application;
  snap.ApplicationName = t.application_name;
  return snap;
}

support::Result<ports::FieldRead> Targets::ReadField(const support::Context&, const contracts::TargetToken&) {
  return support::Fail(domain::Fail(ErrorCode::kTargetUnsupported, "field reading not offered"));
}

bool Targets::NoInput() { return windows::NoInput(*o_.desktop, o_.own_pid); }

support::Result<contracts::CommitResult> Targets::Commit(const support::Context& ctx,
                                                         const contracts::CommitRequest& request) {
  contracts::CommitResult r;
  r.Identity = request.Identity;
  r.Outcome = contracts::CommitOutcome::kNotApplied;
  std::optional<Target> rec;
  {
    std::lock_guard lock(mu_);
    auto it = targets_.find(request.Target);
    if (it != targets_.end()) {
      if (!(it->second.identity == request.Identity)) return Failed(r, ErrorCode::kStaleRevision);
      rec = it->second;
      targets_.erase(it);
    }
  }
  if (!rec) return Failed(r, ErrorCode::kTargetChanged);
  if (ctx.Done()) return Failed(r, ErrorCode::kCancelled);
  if (rec->secure) return Failed(r, ErrorCode::kSecureFieldBlocked);

  auto fallback = [&]() {
    if (ctx.Done()) return Failed(r, ErrorCode::kCancelled);
    if (o_.paster && o_.paster->Publish(request.Text)) {
      r.Outcome = contracts::CommitOutcome::kCopied;
      return r;
    }
    return Failed(r, ErrorCode::kClipboardUnavailable);
  };

  auto& d = *o_.desktop;
  const auto fg = d.Foreground();
  if (fg == 0) return fallback();
  const auto pid = d.ProcessOf(fg);
  if (pid == o_.own_pid) {
    const auto cls = d.ClassOf(fg);
    const bool owned_editor = cls.size() == 2 && cls[1].rfind(kOwnedEditorClass, 0) == 0;
    if (!owned_editor) return fallback();
  }
  const auto focused = d.FocusedElement(pid);
  const desktop::ElementRef focus = focused ? focused->ref : desktop::ElementRef{};
  const bool standard = focused && StandardEdit(*focused);
  if (standard && focused->role == "password text") return Failed(r, ErrorCode::kSecureFieldBlocked);
  const auto answer = DictationInput(d, pid);
  if (ctx.Done()) return Failed(r, ErrorCode::kCancelled);
  {
    const auto again = d.FocusedElement(pid);
    if (d.Foreground() != fg || (again ? again->ref : desktop::ElementRef{}) != focus) return fallback();
  }
  // The text goes only where it was captured: a changed target gets it published.
  if (!FocusUnchanged(*rec)) return fallback();
  if (answer.decided && answer.secure) return Failed(r, ErrorCode::kSecureFieldBlocked);
  if (standard && !focused->editable) return fallback();
  // Through the field's own editable text the clipboard stays the user's: nothing is taken
  // from its owner, so nothing depends on this program to be put back.
  if (o_.insert_text && standard && focused->editable && focused->has_editable_text) {
    switch (d.InsertText(focus, request.Text)) {
      case desktop::Desktop::InsertOutcome::kInserted:
        r.Outcome = contracts::CommitOutcome::kApplied;
        return r;
      case desktop::Desktop::InsertOutcome::kUnsure:
        r.Outcome = contracts::CommitOutcome::kUnknown;
        return r;
      case desktop::Desktop::InsertOutcome::kNotTaken:
        break;
    }
  }
  if (!o_.paster) return Failed(r, ErrorCode::kTargetUnsupported);
  const std::string word = o_.paster->Paste(request.Text, pid, focus, standard);
  if (word == kPasteCopied) {
    r.Outcome = contracts::CommitOutcome::kCopied;
  } else if (word == kPasteLeft || word == kPasteRestored) {
    r.Outcome = contracts::CommitOutcome::kUnknown;
  } else if (word == kPasteKept) {
    r.Failure = ErrorCode::kClipboardUnavailable;  // the user's clipboard could not be kept whole
  } else if (word == kPasteRestoreFailed) {
    r.Outcome = contracts::CommitOutcome::kUnknown;
    r.Failure = ErrorCode::kClipboardRestoreFailed;
  } else {
    r.Failure = ErrorCode::kTargetUnsupported;
  }
  return r;
}

}  // namespace tovami::windows

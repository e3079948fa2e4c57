// The text targets of the desktop: capture of the focused field under an opaque token, the
// focus test, and the field-reading operations this desktop does not offer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "desktop/infrastructure/windows/paste_commit.h"
#include "platform/desktop/desktop.h"

namespace tovami::windows {

namespace desktop = platform::desktop;

enum class Delivery { Automatic, Clipboard };

// The X class of the program's own windows whose fields take dictated text (the class of every
// other window of the program makes a dictation only copied).
inline constexpr const char* kOwnedEditorClass = "TovamiOwnedEditor";

// Application identifiers of the password managers the capture recognises.
inline constexpr std::string_view kKeePassXC = "org.keepassxc.keepassxc";
inline constexpr std::string_view kBitwarden = "com.bitwarden.desktop";
inline constexpr std::string_view kOnePassword = "com.1password.1password";
// By executable name or by either part of the window class; empty for any other program.
std::string PasswordManagerOf(const std::string& executable, const std::vector<std::string>& window_class);
// The name a person knows the program in front by: its window's class, else its executable's name.
std::string ApplicationNameOf(const std::string& executable, const std::vector<std::string>& window_class);

struct Target {
  contracts::Identity identity;
  desktop::WindowId foreground = 0;
  desktop::ElementRef focus;  // empty when none or unknown
  std::uint32_t process = 0;
  std::string application;
  std::string application_name;  // the window's class, else its program's name
  bool clipboard = false;
  bool secure = false;
  bool readable = false;
  bool selection = false;
  std::uint32_t start = 0, end = 0;
  support::TimePoint created{};
};

// A standard edit: an entry or text role with a text interface, or a password text.
bool StandardEdit(const desktop::Element& e);

class Targets : public ports::TargetProvider, public ports::InputTarget, public ports::FieldReader {
 public:
  static constexpr std::size_t kMaxTargets = 4;

  struct Options {
    std::shared_ptr<desktop::Desktop> desktop{};
    std::function<Delivery()> delivery{};// absent: automatic
    std::function<bool()> read_screen{};// absent: no
    support::Clock* clock = nullptr;     // absent: the real clock
    std::uint32_t own_pid = 0;           // 0: this process
    std::shared_ptr<Paster> paster{};    // absent: nothing can be pasted or published
    bool insert_text = true;             // false: a field's editable text is never used, only the paste
    std::string reader{};                // absent: tovami-context-reader beside this program
    std::chrono::nanoseconds reader_start_limit = std::chrono::seconds(45);
    std::chrono::nanoseconds reader_walk_limit = std::chrono::milliseconds(1500);
  };
  explicit Targets(Options options);

  support::Result<contracts::TargetSnapshot> Capture(const support::Context& ctx,
                                                     const contracts::Identity& identity) override;
  support::Result<contracts::CommitResult> Commit(const support::Context& ctx,
                                                  const contracts::CommitRequest& request) override;
  support::Result<contracts::ContextSnapshot> ReadContext(const support::Context& ctx,
                                                          const contracts::Identity& identity,
                                                          const contracts::TargetToken& target) override;
  bool Follow(const contracts::TargetToken&) override { return false; }
  support::Result<ports::FieldRead> ReadField(const support::Context& ctx,
                                              const contracts::TargetToken& target) override;
  void Release(const contracts::TargetToken&) override {}

  // The shell's extras.
  support::Result<contracts::TargetSnapshot> Peek(const support::Context& ctx, std::uint64_t owner);
  std::uint64_t FocusOwner() const { return 0; }
  void Discard(const contracts::TargetToken& token);
  bool NoInput();

  // Unchanged while the window in front and its focused element are the captured ones.
  bool FocusUnchanged(const Target& t);
  Target Front();
  std::optional<Target> Lookup(const contracts::TargetToken& token);
  std::size_t Size();

  desktop::Desktop& Desktop() { return *o_.desktop; }
  std::uint32_t OwnPid() const { return o_.own_pid; }

 protected:
  // The visible text of the record's window, read by the reader program.
  support::Result<std::string> ReadScreen(const support::Context& ctx, const Target& t);
  Options o_;
  std::mutex mu_;
  std::map<contracts::TargetToken, Target> targets_;
  // Takes the record out when the identities match; the rest is the commit's.
  friend class CommitAccess;
};

// The 24 lower-case hex characters of 12 secure random bytes.
support::Result<std::string> NewToken();

}  // namespace tovami::windows

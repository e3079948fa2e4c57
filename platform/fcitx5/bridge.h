// The text service hosted for an input-method framework: the service module loaded and
// activated in the harness, one harness field per client input context. The field mirrors
// only what the service wrote since the last hand-over: text that left the composition is
// handed out as a commit and removed, the composition is handed out as the preedit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tovami::platform::fcitx5 {

struct Modifiers {
  bool shift = false, control = false, alt = false;
};

// What the client should show after an event.
struct Output {
  std::string commit;   // UTF-8 text to commit, before the preedit below
  std::string preedit;  // the composition, empty when none
  int caret = 0;        // the caret inside the preedit, in bytes
  bool changed = false; // the preedit differs from the one handed out last
};

class Bridge {
 public:
  Bridge();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Loads the service module and activates it; says why when it cannot.
  bool start(const std::string& modulePath, std::string& error);
  void stop();
  bool started() const;

  // A client's input context took focus; sensitive fields (passwords) get the password scope.
  void focus(const std::string& field, bool sensitive);
  // The focused context lost focus: a standing composition is ended by the application.
  void blur();
  void close(const std::string& field);

  // A key by its X11 name; whether the service ate it.
  bool key(const std::string& name, bool release, Modifiers held);
  // Real time passed: the service's timers and posted messages run.
  void advance(std::uint64_t ms);
  // Whether the service's menu says Chinese is on.
  bool chinese() const;

  Output take();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tovami::platform::fcitx5

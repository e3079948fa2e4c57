// An application for the text service to run in: a thread manager with document managers and
// focus, contexts over a UTF-16 text store whose anchors have gravity, selection, compositions
// the application can end, edit sessions with cookie checks, end-of-edit records, status flags
// and input scopes; a view with scripted extents; recording UI-element and language-bar
// managers.
//
// When things run: a synchronous or either-way edit session requested while no session runs
// runs at once; an asynchronous one, or any requested while a session or an end-of-edit
// callback runs, is queued and run by flush(), in the order requested. After every read-write
// session and every edit the application makes itself, the text-edit sinks get OnEndEdit
// (holding a read cookie) once the lock is released, when text or selection changed; the
// record lists every changed span of that session. A queued session is released only after
// those callbacks, as a synchronous one is by its caller after the request returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tsf/tsf_api.h"

namespace tovami::platform::tsf {

struct HarnessState;

struct FieldState {
  std::u16string text;
  long selStart = 0;
  long selEnd = 0;
  bool composing = false;
  long compStart = 0;
  long compEnd = 0;
  std::u16string compText;
};

// The candidate list a text service shows through its UI element.
struct CandidateListState {
  std::vector<std::u16string> texts;
  UINT selection = 0;
  UINT page = 0;
};

// The language-bar button as the taskbar shows it: text, tooltip and menu entries.
struct LanguageBarState {
  std::u16string text, tooltip;
  struct Entry {
    UINT id;
    DWORD flags;
    std::u16string text;
  };
  std::vector<Entry> menu;
};

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  ITfThreadMgr* threadMgr();
  TfClientId clientId() const;

  HRESULT activate(ITfTextInputProcessorEx* service, DWORD flags);
  HRESULT deactivate();

  // Focuses the field of that name, making it on first use, then regains thread focus if lost.
  void focus(const std::string& field);
  // Removes the field's document manager (the application closed it).
  void closeField(const std::string& field);
  void setThreadFocus(bool focused);
  bool threadFocus() const;

  // The application's own edits in the focused field.
  void select(long start, long end);
  void insert(const std::u16string& text);
  void backspace();
  // The application ends the text service's composition in the focused field.
  void terminateComposition();
  void setInputScopes(const std::vector<InputScope>& scopes, bool asInterface = true);
  void setStatus(DWORD dynamicFlags, DWORD staticFlags);
  // Scripts where the focused field's text appears and tells its layout sink.
  void setExtents(const RECT& text, const RECT& screen);
  // What the text service did with UI elements and language-bar items, in order:
  // "begin N", "update N", "end N", "add item", "remove item".
  const std::vector<std::string>& record() const;

  // A key through the keystroke manager: whether the text service ate it.
  bool keyDown(WPARAM vk, LPARAM lParam);
  bool keyUp(WPARAM vk, LPARAM lParam);

  // Runs queued edit sessions until none is left.
  void flush();

  std::optional<FieldState> focused() const;
  // The candidate list element shown last, when one is shown.
  std::optional<CandidateListState> candidateList() const;
  // The first language-bar button, and choosing one of its menu entries (the command's result).
  std::optional<LanguageBarState> languageBar() const;
  HRESULT chooseMenu(UINT id);
  // The button clicked with the left mouse button, as on the taskbar.
  HRESULT clickLanguageBar();
  std::optional<FieldState> field(const std::string& name) const;

 private:
  std::unique_ptr<HarnessState> s_;
};

}  // namespace tovami::platform::tsf

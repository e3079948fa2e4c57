// The desktop the text targets work on: the window in front, its process, and the
// accessible element that has the keyboard focus. The X11 and AT-SPI implementation is made
// by OpenDesktop; callers see no system header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::desktop {

using WindowId = std::uint64_t;

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// An accessible element, named by its bus and object path.
struct ElementRef {
  std::string bus;
  std::string path;
  bool empty() const { return bus.empty(); }
  friend bool operator==(const ElementRef&, const ElementRef&) = default;
};

// What one accessible element says about itself.
struct Element {
  ElementRef ref;
  std::uint32_t pid = 0;
  // The accessibility role name: "entry", "password text", "text", ...; "password text" too
  // when the element's kind cannot be read, so that it is treated as sensitive.
  std::string role;
  bool editable = false;     // the editable state
  bool focused = false;
  bool has_text = false;     // offers the text interface
  bool has_editable_text = false;
  bool has_value = false;    // offers the value interface (sliders, spin buttons)
  std::int32_t char_count = -1;  // characters of the text, -1 when unknown
  bool has_selection = false;
  std::int32_t selection_start = 0, selection_end = 0;
  std::optional<Rect> bounds;  // screen pixels
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The window in front: the window manager's active window, else the focus's top level; 0
  // for none.
  virtual WindowId Foreground() = 0;
  // The owning process (the window's pid property); 0 when unknown.
  virtual std::uint32_t ProcessOf(WindowId window) = 0;
  // Both parts of the window's class property, "instance" and "class"; empty when unset.
  virtual std::vector<std::string> ClassOf(WindowId window) = 0;
  // The screen resolution in dots per inch (Xft.dpi, else 96).
  virtual int Dpi() = 0;

  // The focused accessible element of a process, or nothing.
  virtual std::optional<Element> FocusedElement(std::uint32_t pid) = 0;
  // Up to `count` ancestors of an element, nearest first.
  virtual std::vector<Element> Ancestors(const ElementRef& element, int count) = 0;
  // The element's current facts, or nothing when it is gone.
  virtual std::optional<Element> Refresh(const ElementRef& element) = 0;

  // The text of the element's first selection (invalid UTF-8 made valid); empty when nothing
  // is selected; a failure when the element cannot be asked.
  virtual support::Result<std::string> SelectedText(const ElementRef& element) = 0;
  // Puts text at the element's caret through its editable text interface, replacing its
  // selection, with the caret after it; the clipboard is not touched. kNotTaken when the field
  // offers no such interface or nothing changed; kUnsure when it changed otherwise than asked.
  enum class InsertOutcome { kInserted, kNotTaken, kUnsure };
  virtual InsertOutcome InsertText(const ElementRef& element, const std::string& text) = 0;
  // Screen pixels of the first line of the element's first selection; nothing without one.
  virtual std::optional<Rect> SelectionBounds(const ElementRef& element) = 0;
  // Screen pixels of the character at the element's caret (zero width at the end of the text).
  virtual std::optional<Rect> CaretBounds(const ElementRef& element) = 0;

  // The window that has the X input focus; 0 for none.
  virtual WindowId FocusWindow() = 0;
  // Brings a top-level window to the front: the window manager is asked when one runs, else
  // the window is raised and focused. False when the window is gone or the request failed.
  virtual bool Activate(WindowId window) = 0;
};

// Connects to $DISPLAY (or `display` when given). The accessibility bus is reached on every
// call, connecting again when it went away or the environment names another one.
support::Result<std::shared_ptr<Desktop>> OpenDesktop(const std::string& display = "");

// This process's id.
std::uint32_t CurrentProcessId();

// The executable's file name of a process ("keepassxc"), empty when unknown.
std::string ExecutableName(std::uint32_t pid);

}  // namespace tovami::platform::desktop

// The feedback-flow demo on a 340 × 500 stage: the prompt card's Copy button is clicked, the
// prompt is pasted into an agent window with Ctrl+V and sent, the agent types its reply and an
// issue card appears. Every frame is a pure function of the loop time; the pieces below say
// what the toolkit draws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/support/clock.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/screencast/screencast.h"

namespace tovami::ui::agentdemo {

using screencast::Box;
using screencast::Color;
using screencast::Cursor;
using screencast::Lens;
using screencast::Point;
using screencast::Time;
using screencast::Tokens;
using screencast::Transition;

constexpr float kStageWidth = 340, kStageHeight = 500;
constexpr Time kLoop = screencast::Ms(9600);
constexpr std::string_view kAgent = "Codex";

namespace points {
constexpr Point centre{170, 250};
constexpr Point rest{300, 440};
constexpr Point copyButton{257, 292};
constexpr Point composer{150, 350};
constexpr Point sendButton{286, 356};
constexpr Point issue{170, 274};
}  // namespace points

struct Frame {
  bool agent = false;     // else the prompt card
  bool copied = false;
  bool focused = false;   // the message field
  bool pasteKey = false;  // the "Ctrl+V" cap
  bool pasted = false;
  bool asked = false;
  bool opened = false;    // the issue card
  float reply = 0;        // typing progress of the reply
  Cursor cursor;
  Lens lens;
  bool operator==(const Frame&) const = default;
};

// t is first reduced modulo 9.6 s.
Frame FrameAt(Time t);

// The frame to draw now: the wall clock's place in the loop, so copies move in step; with
// reduced motion the finished flow at 8 s, unzoomed, and no further frames.
struct Shown {
  Frame f;
  bool animating = false;
  bool operator==(const Shown&) const = default;
};
Shown FrameNow(support::WallTime now, bool reducedMotion);

// The prompt card (key "prompt-card") and its Copy button, whose row is keyed by its label.
struct PromptCardView {
  Box card{30, 180, 280, 140, 14};
  Transition transition;
  Box button{188, 98, 78, 28, 10};  // inside the card
  std::string_view icon;
  std::string label;
};
PromptCardView PromptCard(const copy::Catalog& catalog, const Frame& f);

// The agent window (key "agent"); positions of its parts are inside the window.
struct AgentView {
  Box window{20, 110, 300, 280, 12};
  Transition transition;
  bool bubble = false;  // the sent prompt, keyed "asked"
  Transition bubbleTransition;
  std::string reply;    // drawn when not empty
  bool issue = false;   // the issue card, keyed "issue"
  Transition issueTransition;
  Box field{12, 208, 276, 60, 14};
  Color fieldBorder;
  bool fieldPrompt = false;  // the prompt (keyed "pasted"), else the placeholder
  std::string placeholder;
  Color placeholderColor;
  Color sendBackground;
};
AgentView Agent(const copy::Catalog& catalog, const Frame& f, const Tokens& tokens);

// The paste cap beside the cursor while the paste key shows.
struct PasteCap {
  std::string_view legend = "Ctrl+V";
  Point at;
  Transition transition;
};
std::optional<PasteCap> PasteCapOf(const Frame& f);

}  // namespace tovami::ui::agentdemo

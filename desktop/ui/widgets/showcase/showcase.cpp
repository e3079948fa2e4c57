/*
 * Computes the values the dictation showcase is drawn from, without keeping any state between
 * calls. The mode and the wall clock give a frame with its phase, typing progress and voice
 * levels; the frame and the sentence then give the pill's content. For that the sentence is cut to
 * the progress, reduced to whole words and shortened to its end. Positions in the text count code
 * points, not bytes.
 */
#include "desktop/ui/widgets/showcase/showcase.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <unicode/uchar.h>

#include "core/support/text.h"

namespace tovami::ui::showcase {

int ModeOf(int mode, bool reducedMotion) {
  return mode == Looping && reducedMotion ? Inserted : mode;
}

std::array<float, 9> Breathing(support::WallTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A double is needed: a float has too few digits to tell milliseconds apart in a time counted
  // from the epoch.
  const double s = static_cast<double>(ms) / 1000;
  std::array<float, 9> levels{};
  for (int i = 0; i < 9; ++i) {
    const double v = 0.35 + 0.3 * std::sin(0.9 * i + 2.1 * s) + 0.2 * std::sin(1.7 * i + 3.7 * s);
    // The sum runs from -0.15 to 0.85, so it is the lower bound that matters: it keeps a quiet bar
    // visible.
    levels[i] = static_cast<float>(std::max(0.08, std::min(1.0, v)));
  }
  return levels;
}

Frame FrameAt(int mode, support::WallTime now, bool reducedMotion, std::span<const float> levels) {
  Frame f;
  f.mode = ModeOf(mode, reducedMotion);
  f.animating = f.mode != Inserted;
  if (f.mode == Listening) {
    f.inserted = false;
    f.progress = 0;
  } else if (f.mode == Inserted) {
    f.inserted = true;
    f.progress = 1;
  } else {
    const auto ns = std::chrono::duration_cast<Time>(now.time_since_epoch());
    Time c = ns % kLoop;
    // The remainder of a time before the epoch is negative and is moved into the loop. At 1800 ms
    // the progress is 0.5; from 3600 ms to the loop's end at 6400 ms the text is inserted.
    if (c < Time::zero()) c += kLoop;
    f.inserted = c >= kTyping;
    f.progress = f.inserted ? 1 : static_cast<float>(c.count()) / static_cast<float>(kTyping.count());
  }
  if (levels.empty()) {
    const auto b = Breathing(now);
    f.levels.assign(b.begin(), b.end());
  } else {
    f.levels.assign(levels.begin(), levels.end());
  }
  return f;
}

Corners CornersOf(std::span<const float> radii) {
  if (radii.size() == 1) return {radii[0], radii[0], radii[0], radii[0]};
  if (radii.size() == 4) return {radii[0], radii[1], radii[2], radii[3]};
  return {};
}

std::array<Shade, 2> Shades(const Tokens& tokens) {
  // The clear end is the scrim itself at zero alpha, so only the opacity changes along the
  // gradient.
  const Color clear = iso::AlphaScale(tokens.Scrim, 0);
  return {Shade{true, 96, iso::AlphaScale(tokens.Scrim, 0.4f), clear},
          Shade{false, 240, clear, iso::AlphaScale(tokens.Scrim, 0.45f)}};
}

float CaretOpacity(Time sinceStart) {
  // The last key lies at `editor::blink` and has the first key's value, so the caret does not jump
  // when the time wraps.
  static const screencast::Timeline<float> track = {{0, 0}, {550, 1}, {1100, 0}};
  Time t = sinceStart % editor::blink;
  if (t < Time::zero()) t += editor::blink;
  return screencast::Sample(track, t, screencast::Lerp);
}

std::string Head(std::string_view sentence, float progress) { return screencast::Head(sentence, progress); }

namespace {

// A letter of a script that spaces its words: the pill never shows part of such a word.
bool SpacedLetter(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (!u_isalnum(u)) return false;
  // Han and kana break anywhere (class ID), Thai and its kin by dictionary (SA): only the
  // alphabetic, Hebrew and numeric classes are words set between spaces.
  const int lb = u_getIntPropertyValue(u, UCHAR_LINE_BREAK);
  return lb == U_LB_ALPHABETIC || lb == U_LB_HEBREW_LETTER || lb == U_LB_NUMERIC;
}

bool InsideWord(const std::u32string& text, std::size_t at) {
  // The bounds come first, as both neighbours are read. They also end the loops below at either
  // end of the text.
  return at > 0 && at < text.size() && SpacedLetter(text[at - 1]) && SpacedLetter(text[at]);
}

}  // namespace

std::string TypedAt(std::string_view sentence, float progress) {
  const std::u32string all = support::DecodeUtf8(sentence);
  // With "Hello world" at 0.7 the head has 7 code points, "Hello w"; stepping back out of the word
  // leaves "Hello ".
  std::size_t n = support::DecodeUtf8(Head(sentence, progress)).size();
  // Words arrive whole, as recognition gives them: a word still being said is not shown yet.
  while (InsideWord(all, n)) --n;
  return support::EncodeUtf8(std::u32string_view(all).substr(0, n));
}

std::string Tail(std::string_view typed) {
  const std::u32string cps = support::DecodeUtf8(typed);
  if (cps.size() <= 8) return std::string(typed);
  std::size_t from = cps.size() - 8;
  // Start at the next whole word, unless one word is longer than the whole window.
  std::size_t word = from;
  while (InsideWord(cps, word)) ++word;
  // "Hello world" is cut at 3, moves on to the space at 5 and becomes "…world". In
  // "internationalization" the word runs to the end, so the plain cut stays: "…lization".
  if (word < cps.size()) from = word;
  while (from + 1 < cps.size() && cps[from] == U' ') ++from;
  return "…" + support::EncodeUtf8(std::u32string_view(cps).substr(from));
}

PillContent PillOf(const Frame& f, std::string_view legend, std::string_view sentence) {
  PillContent c;
  if (f.inserted) {
    c.key = "inserted";
    c.check = true;
    return c;
  }
  c.key = "listening";
  const std::string typed = TypedAt(sentence, f.progress);
  // Until the first word is complete nothing is typed, and the key cap is shown instead.
  if (!typed.empty() && f.mode == Looping) {
    c.typed = Tail(typed);
  } else if (!legend.empty()) {
    c.legend = std::string(legend);
  }
  return c;
}

}  // namespace tovami::ui::showcase

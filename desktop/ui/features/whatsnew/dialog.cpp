/*
 * Decides frame by frame what the what's-new dialog shows, without drawing it. Render opens or
 * restarts the dialog for a new set of slides, builds the view of the current slide and only then
 * applies the user's inputs, so a move shows in the next frame's view. The index and the scene's
 * start time persist between frames, while the slides come from the store.
 */
#include "desktop/ui/features/whatsnew/dialog.h"

#include <algorithm>

#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::whatsnew {

namespace k = copy::keys;

Playback Play(const Scene& s, support::WallTime since, const FrameInput& frame) {
  if (frame.reducedMotion) return {s.final, true, false};
  const Time elapsed = std::chrono::duration_cast<Time>(frame.now - since);
  // The remainder makes the scene loop: with a cycle of 8400 ms, 8650 ms after the start draws the
  // scene at 250 ms. The cycle must not be zero.
  return {elapsed % s.cycle, false, true};
}

DotsView Dots(const copy::Catalog& catalog, int index, int count, const screencast::Tokens& tokens) {
  DotsView v;
  v.label = catalog.Step(index + 1, count);
  for (int i = 0; i < count; ++i) {
    Dot d;
    if (i == index) {
      d.width = 16;
      d.color = tokens.AccentInk;
    } else {
      d.color = iso::AlphaScale(tokens.Text, 0.18f);
    }
    v.dots.push_back(d);
  }
  return v;
}

// A window height of 500 gives 264; 396 and below give 160, 536 and above give 300.
float StageHeight(float windowHeight) {
  // The panel's texts and buttons take 196 and the dialog keeps 40 of margin.
  return std::min(std::max(windowHeight - 40 - 196, 160.0f), 300.0f);
}

std::optional<DialogView> Dialog::Render(const FrameInput& frame, const runtime::Store& store,
                                         const screencast::Tokens& tokens, std::span<const Input> inputs) {
  const runtime::WhatsNew& news = store.State().WhatsNew;
  if (news.Slides.empty()) {
    open = false;
    return std::nullopt;
  }
  // `open` is tested too, so that the same set starts over after Reset.
  if (!open || seq != news.Seq) {
    open = true;
    seq = news.Seq;
    Show(0, frame.now);
  }
  const int count = static_cast<int>(news.Slides.size());
  // The same set may have become shorter since the last frame.
  index = std::clamp(index, 0, count - 1);

  const copy::Catalog catalog = runtime::Copy(store);
  const runtime::WhatsNewSlide& slide = news.Slides[static_cast<std::size_t>(index)];
  DialogView v;
  v.slide = slide.ID;
  v.index = index;
  v.count = count;
  v.last = index == count - 1;
  v.label = catalog.Text(k::WhatsNewTitle);
  v.backdrop = iso::AlphaScale(tokens.Scrim, 0.45f);
  v.stageKey = "stage-" + slide.ID;
  v.height = StageHeight(frame.windowHeight);
  v.scale = v.height / kStageHeight;
  // Centres the scaled canvas: a height of 200 gives a scale of 2/3 and a left edge of about 93.
  v.canvasLeft = (1 - v.scale) * kStageWidth / 2;
  v.veilTop = iso::AlphaScale(tokens.Scrim, 0.12f);
  v.veilBottom = iso::AlphaScale(tokens.Scrim, 0.40f);
  v.scene = SceneOf(slide.ID);
  v.textKey = "text-" + slide.ID;
  v.version = catalog.WhatsNewVersion(slide.Version);
  if (v.scene != nullptr) {
    v.sceneLabel = catalog.Text(v.scene->label);
    v.playing = Play(*v.scene, since, frame);
    v.title = catalog.Text(v.scene->title);
    v.body = catalog.Text(v.scene->body);
  }
  if (count > 1) v.pageDots = Dots(catalog, index, count, tokens);
  v.skip = !v.last;
  v.previous = index >= 1;
  v.next = catalog.Text(v.last ? k::Done : k::WhatsNewNext);

  // The modal dialog's own flag: cleared by Skip, Done, Escape and a backdrop click.
  bool stays = true;
  for (const Input in : inputs) {
    // Worked out for each input, since an earlier one in this frame may have moved the index;
    // `v.last` still describes the slide drawn.
    const bool last = index == count - 1;
    switch (in) {
      case Input::Skip:
        if (v.skip) stays = false;
        break;
      case Input::Next:
        if (last) {
          stays = false;
        } else {
          Show(index + 1, frame.now);
        }
        break;
      case Input::Right:
        if (!last) Show(index + 1, frame.now);
        break;
      case Input::Previous:
      case Input::Left:
        if (index >= 1) Show(index - 1, frame.now);
        break;
      case Input::Escape:
      case Input::Backdrop:
        stays = false;
        break;
    }
  }
  // After the loop, so several ways out in one frame send a single dismissal.
  if (!stays) {
    open = false;
    store.Actions().DismissWhatsNew();
  }
  return v;
}

}  // namespace tovami::ui::whatsnew

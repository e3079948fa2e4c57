#include "desktop/ui/features/whatsnew/dialog.h"

#include <algorithm>

#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::whatsnew {

namespace k = copy::keys;

playback play(const scene& s, support::WallTime since, const frameInput& frame) {
  if (frame.reducedMotion) return {s.final, true, false};
  const Time elapsed = std::chrono::duration_cast<Time>(frame.now - since);
  return {elapsed % s.cycle, false, true};
}

dotsView dots(const copy::Catalog& catalog, int index, int count, const screencast::Tokens& tokens) {
  dotsView v;
  v.label = catalog.Step(index + 1, count);
  for (int i = 0; i < count; ++i) {
    dot d;
    if (i == index) {
      d.width = 16;
      d.color = tokens.AccentInk;
    } else {
      d.color = iso::scaleAlpha(tokens.Text, 0.18f);
    }
    v.dots.push_back(d);
  }
  return v;
}

float stageHeight(float windowHeight) {
  // The panel's texts and buttons take 196 and the dialog keeps 40 of margin.
  return std::min(std::max(windowHeight - 40 - 196, 160.0f), 300.0f);
}

std::optional<dialogView> Dialog::Render(const frameInput& frame, const runtime::Store& store,
                                         const screencast::Tokens& tokens, std::span<const input> inputs) {
  const runtime::WhatsNew& news = store.state().WhatsNew;
  if (news.Slides.empty()) {
    open = false;
    return std::nullopt;
  }
  if (!open || seq != news.Seq) {
    open = true;
    seq = news.Seq;
    show(0, frame.now);
  }
  const int count = static_cast<int>(news.Slides.size());
  index = std::clamp(index, 0, count - 1);

  const copy::Catalog catalog = runtime::Copy(store);
  const runtime::WhatsNewSlide& slide = news.Slides[static_cast<std::size_t>(index)];
  dialogView v;
  v.slide = slide.ID;
  v.index = index;
  v.count = count;
  v.last = index == count - 1;
  v.label = catalog.Text(k::WhatsNewTitle);
  v.backdrop = iso::scaleAlpha(tokens.Scrim, 0.45f);
  v.stageKey = "stage-" + slide.ID;
  v.height = stageHeight(frame.windowHeight);
  v.scale = v.height / kStageHeight;
  v.canvasLeft = (1 - v.scale) * kStageWidth / 2;
  v.veilTop = iso::scaleAlpha(tokens.Scrim, 0.12f);
  v.veilBottom = iso::scaleAlpha(tokens.Scrim, 0.40f);
  v.scene = sceneOf(slide.ID);
  v.textKey = "text-" + slide.ID;
  v.version = catalog.WhatsNewVersion(slide.Version);
  if (v.scene != nullptr) {
    v.sceneLabel = catalog.Text(v.scene->label);
    v.playing = play(*v.scene, since, frame);
    v.title = catalog.Text(v.scene->title);
    v.body = catalog.Text(v.scene->body);
  }
  if (count > 1) v.pageDots = dots(catalog, index, count, tokens);
  v.skip = !v.last;
  v.previous = index >= 1;
  v.next = catalog.Text(v.last ? k::Done : k::WhatsNewNext);

  // The modal dialog's own flag: cleared by Skip, Done, Escape and a backdrop click.
  bool stays = true;
  for (const input in : inputs) {
    const bool last = index == count - 1;
    switch (in) {
      case input::skip:
        if (v.skip) stays = false;
        break;
      case input::next:
        if (last) {
          stays = false;
        } else {
          show(index + 1, frame.now);
        }
        break;
      case input::right:
        if (!last) show(index + 1, frame.now);
        break;
      case input::previous:
      case input::left:
        if (index >= 1) show(index - 1, frame.now);
        break;
      case input::escape:
      case input::backdrop:
        stays = false;
        break;
    }
  }
  if (!stays) {
    open = false;
    store.actions().DismissWhatsNew();
  }
  return v;
}

}  // namespace tovami::ui::whatsnew

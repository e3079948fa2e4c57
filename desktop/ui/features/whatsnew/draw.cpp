/*
 * Turns a loop time into one frame of plain data. A draw function samples its scene's state once,
 * then fills the optional elements from the state's flags, so whatever is off screen stays empty.
 * The lens passes through Shown before the stage is built, so a still frame loses the zoom but
 * keeps the pointer and elements of time t.
 */
#include "desktop/ui/features/whatsnew/draw.h"

namespace tovami::ui::whatsnew {

namespace {
screencast::StageBox StageOf(const Lens& lens, bool still) {
  return screencast::Stage(kStageWidth, kStageHeight, Shown(lens, still));
}
}  // namespace

AskFrame DrawAsk(const Tokens& tokens, Time t, bool still) {
  const AskState s = AskAt(t);
  AskFrame f;
  f.stage = StageOf(s.lens, still);
  f.doc = Document(SelectionDesk(), s.selection);
  if (s.bar) f.bar = Bar(s.hot, tokens);
  if (s.menu) f.menu = Menu(s.row, tokens);
  if (s.assistant) f.assistant = Assistant();
  f.pointer = screencast::Pointer(s.cursor, tokens);
  return f;
}

TermFrame DrawTerm(const Tokens& tokens, Time t, bool still) {
  const TermState s = TermAt(t);
  TermFrame f;
  f.stage = StageOf(s.lens, still);
  f.doc = Document(TermDesk(), s.selection);
  // The state holds a flag, while Bar picks its hot button by id.
  if (s.bar) f.bar = Bar(s.hot ? "vocabulary" : "", tokens);
  if (s.window) f.vocabulary = Vocabulary();
  f.term = s.window && s.term;
  f.pointer = screencast::Pointer(s.cursor, tokens);
  return f;
}

DraftFrame DrawDraft(const Tokens& tokens, const copy::Catalog& catalog, Time t, bool still) {
  const DraftState s = DraftAt(t);
  return {StageOf(s.lens, still), Draft(catalog, s, tokens), screencast::Pointer(s.cursor, tokens)};
}

}  // namespace tovami::ui::whatsnew

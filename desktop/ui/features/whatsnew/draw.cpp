#include "desktop/ui/features/whatsnew/draw.h"

namespace tovami::ui::whatsnew {

namespace {
screencast::StageBox stageOf(const Lens& lens, bool still) {
  return screencast::Stage(kStageWidth, kStageHeight, shown(lens, still));
}
}  // namespace

askFrame drawAsk(const Tokens& tokens, Time t, bool still) {
  const askState s = askAt(t);
  askFrame f;
  f.stage = stageOf(s.lens, still);
  f.doc = document(selectionDesk(), s.selection);
  if (s.bar) f.bar = bar(s.hot, tokens);
  if (s.menu) f.menu = menu(s.row, tokens);
  if (s.assistant) f.assistant = assistant();
  f.pointer = screencast::Pointer(s.cursor, tokens);
  return f;
}

termFrame drawTerm(const Tokens& tokens, Time t, bool still) {
  const termState s = termAt(t);
  termFrame f;
  f.stage = stageOf(s.lens, still);
  f.doc = document(termDesk(), s.selection);
  if (s.bar) f.bar = bar(s.hot ? "vocabulary" : "", tokens);
  if (s.window) f.vocabulary = vocabulary();
  f.term = s.window && s.term;
  f.pointer = screencast::Pointer(s.cursor, tokens);
  return f;
}

draftFrame drawDraft(const Tokens& tokens, const copy::Catalog& catalog, Time t, bool still) {
  const draftState s = draftAt(t);
  return {stageOf(s.lens, still), draft(catalog, s, tokens), screencast::Pointer(s.cursor, tokens)};
}

}  // namespace tovami::ui::whatsnew

// Which context a rewrite may be given: text around the caret, the window's visible text and
// recent dictations into the same place.
#pragma once

namespace tovami::application {

struct ContextPolicy {
  bool Cursor = false;
  bool Screen = false;
  bool History = false;

  bool Any() const { return Cursor || Screen || History; }
};

}  // namespace tovami::application

#include "desktop/infrastructure/llm/engine/engine.h"

namespace tovami::llm::engine {

const support::Err& ErrControlInput() {
  static const support::Err err = support::NewError("input contains chat control markers");
  return err;
}

const support::Err& ErrInputBudget() {
  static const support::Err err = support::NewError("input exceeds token budget");
  return err;
}

}  // namespace tovami::llm::engine

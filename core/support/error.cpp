#include "core/support/error.h"

namespace tovami::support {

std::string SimpleError::Message() const {
  if (!cause_) return message_;
  if (message_.empty()) return cause_->Message();
  return message_ + ": " + cause_->Message();
}

Err NewError(std::string message) { return Make<SimpleError>(std::move(message)); }

Err Wrap(std::string message, Err cause) {
  if (!cause) return nullptr;
  return Make<SimpleError>(std::move(message), std::move(cause));
}

std::string MessageOf(const Err& err) { return err ? err->Message() : std::string(); }

bool IsIn(const Err& err, const ErrorBase& target) {
  for (Err e = err; e; e = e->Cause()) {
    if (e->Is(target)) return true;
  }
  return false;
}

}  // namespace tovami::support

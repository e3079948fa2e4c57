/*
 * Builds error texts, searches cause chains and sorts failed writes into a few causes. Texts are
 * joined from the outermost error inward, and searches follow the same links until a match or a
 * null cause. A write failure is classified by the errno of the first system-call error found in
 * its chain.
 */
#include "core/support/error.h"

#include <cerrno>

namespace tovami::support {

std::string SimpleError::Message() const {
  if (!cause_) return message_;
  // Avoids a text that starts with ": ".
  if (message_.empty()) return cause_->Message();
  return message_ + ": " + cause_->Message();
}

Err NewError(std::string message) { return Make<SimpleError>(std::move(message)); }

Err Wrap(std::string message, Err cause) {
  // Wrapping success stays success, so callers can wrap a result without testing it first.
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

WriteCause WriteCauseOfErrno(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return WriteCause::kFull;
    case EROFS:
      return WriteCause::kReadOnly;
    case EACCES:
    case EPERM:
      return WriteCause::kRefused;
    default:
      return WriteCause::kOther;
  }
}

WriteCause WriteCauseOf(const Err& err) {
  if (!err) return WriteCause::kNone;
  const auto* call = FindIn<SystemCallError>(err);
  return call == nullptr ? WriteCause::kOther : WriteCauseOfErrno(call->Errno());
}

std::string_view WriteCauseWord(WriteCause cause) {
  switch (cause) {
    case WriteCause::kNone:
      return "";
    case WriteCause::kFull:
      return "full";
    case WriteCause::kReadOnly:
      return "read_only";
    case WriteCause::kRefused:
      return "refused";
    case WriteCause::kOther:
      break;
  }
  return "other";
}

}  // namespace tovami::support

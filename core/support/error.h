// Errors as values: a nullable, shared, immutable error with an optional cause.
//
// An operation that only succeeds or fails returns `Err` (null means success); one that
// yields a value returns `Result<T>`. Layers that add context wrap the error they got, so
// lookups can walk the chain from the outermost error to the innermost cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tovami::support {

class ErrorBase;
using Err = std::shared_ptr<const ErrorBase>;

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The text people and logs see.
  virtual std::string Message() const = 0;
  // The wrapped error, or null.
  virtual Err Cause() const { return nullptr; }
  // Whether this error counts as `target` when a chain is searched for it. By default only the
  // same object matches.
  virtual bool Is(const ErrorBase& target) const { return this == &target; }
};

// A plain error with a text and an optional cause.
class SimpleError : public ErrorBase {
 public:
  explicit SimpleError(std::string message, Err cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override;
  Err Cause() const override { return cause_; }

 private:
  std::string message_;
  Err cause_;
};

Err NewError(std::string message);
// "message: cause text", keeping the cause reachable.
Err Wrap(std::string message, Err cause);
// The text of an error, or "" for none.
std::string MessageOf(const Err& err);

// The first error in the chain (outermost first) that is of type T or offers interface T.
template <typename T>
const T* FindIn(const Err& err) {
  for (const ErrorBase* e = err.get(); e != nullptr;) {
    if (auto* hit = dynamic_cast<const T*>(e)) return hit;
    Err next = e->Cause();
    // The chain owns its links, so the raw pointer stays valid while `err` lives.
    e = next.get();
  }
  return nullptr;
}

// Whether any error in the chain matches `target`.
bool IsIn(const Err& err, const ErrorBase& target);

// A failure of a system call that carries its errno (the platform's file errors do).
class SystemCallError : public ErrorBase {
 public:
  virtual int Errno() const = 0;
};

// Why a write failed, in the terms the user is told: the disk (or the user's quota) is full,
// the file system is read-only, access was refused, or something else went wrong.
enum class WriteCause { kNone, kFull, kReadOnly, kRefused, kOther };
// ENOSPC and EDQUOT, EROFS, EACCES and EPERM; any other errno is kOther.
WriteCause WriteCauseOfErrno(int code);
// From the first system-call error in the chain; kNone for no error, kOther without one.
WriteCause WriteCauseOf(const Err& err);
// "", "full", "read_only", "refused", "other".
std::string_view WriteCauseWord(WriteCause cause);

template <typename T>
using Result = tl::expected<T, Err>;

inline tl::unexpected<Err> Fail(Err err) { return tl::unexpected<Err>(std::move(err)); }

template <typename T, typename... Args>
Err Make(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

}  // namespace tovami::support

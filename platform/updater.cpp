/*
 * Provides the updater's three condition errors and joins several errors into one. Each condition
 * is a function-local static, created once, so its address stays fixed for comparison; a joined
 * error passes an Is query on to its parts.
 */
#include "platform/updater.h"

namespace tovami::platform {

namespace {

class JoinedError : public support::ErrorBase {
 public:
  explicit JoinedError(std::vector<support::Err> parts) : parts_(std::move(parts)) {}
  std::string Message() const override {
    std::string out;
    for (const auto& p : parts_) {
      if (!out.empty()) out += "\n";
      out += p->Message();
    }
    return out;
  }
  bool Is(const support::ErrorBase& target) const override {
    if (this == &target) return true;
    for (const auto& p : parts_) {
      if (support::IsIn(p, target)) return true;
    }
    return false;
  }

 private:
  std::vector<support::Err> parts_;
};

}  // namespace

const support::Err& ErrUpdatesDisabled() {
  static const support::Err err = support::NewError("updates are not enabled for this build");
  return err;
}
const support::Err& ErrNoRelease() {
  static const support::Err err = support::NewError("no release is published for this channel");
  return err;
}
const support::Err& ErrNeedsRecovery() {
  static const support::Err err = support::NewError("an update transaction needs recovery");
  return err;
}

support::Err JoinErrors(std::vector<support::Err> parts) {
  // Null entries mean success and go first: {null, a} returns a itself without a wrapper, while
  // {null, null} returns null, which stands for no error.
  std::erase(parts, nullptr);
  if (parts.empty()) return nullptr;
  if (parts.size() == 1) return parts.front();
  return std::make_shared<const JoinedError>(std::move(parts));
}

}  // namespace tovami::platform

// How the signed-in account is named, and which message explains an account failure.
#pragma once

#include <string>
#include <string_view>

#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::account {

using runtime::Key;

struct IdentityText {
  std::string primary;
  std::string secondary;
  Key fallback;  // shown instead when there is neither name nor e-mail
  friend bool operator==(const IdentityText&, const IdentityText&) = default;
};
// Name and e-mail when both are present and differ; otherwise the one there is.
IdentityText Identity(const runtime::Account& account);
// The message of an account failure code and detail; empty for none.
Key ErrorMessage(std::string_view code, std::string_view detail);
// Whether the issuer names a real account service: an address under the names reserved for
// examples and placeholders ("example", "invalid", example.com/.net/.org) means this build was
// made without one.
bool ServiceConfigured(const runtime::Account& account);
// The failure's message (sign-in failing to reach a service this build lacks says so), else the unconfirmed revocation of the last sign-out, else none.
Key Notice(const runtime::Account& account);

}  // namespace tovami::ui::account

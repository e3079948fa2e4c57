/*
 * Keeps one opener for the whole process, empty until SetOpener fills it; Open drops the address
 * while it is empty.
 */
#include "desktop/ui/features/links/links.h"

#include <utility>

namespace tovami::ui::links {
namespace {

Opener& Current() {
  static Opener opener;  // UI thread only
  return opener;
}

}  // namespace

void SetOpener(Opener opener) { Current() = std::move(opener); }

void Open(const std::string& address) {
  if (Current()) Current()(address);
}

}  // namespace tovami::ui::links

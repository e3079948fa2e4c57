/*
 * Registers the interface font from files whose content is checked first. `Register` runs
 * `RegisterFiles` once on the fixed list and hands the stored result to later callers.
 */
#include "desktop/ui/shared/typography/typography.h"

#include <mutex>

#include "core/support/sha256.h"
#include "platform/ui/ui.h"

namespace tovami::ui::typography {

support::Err RegisterFiles(const std::vector<FontFile>& files) {
  for (const FontFile& f : files) {
    auto digest = support::HashFile(f.path);
    if (!digest) return support::Wrap("register interface font", digest.error());
    // The check comes before the registration, so a file with other content never reaches the
    // toolkit. Faces registered earlier in the list stay registered when a later one fails.
    if (*digest != f.sha256) {
      return support::Wrap("register interface font",
                           support::NewError(f.path + " has SHA-256 " + *digest + ", expected " + f.sha256));
    }
    if (auto err = platform::ui::RegisterFontFile(f.path, kFamily, f.face_family)) {
      return support::Wrap("register interface font", err);
    }
  }
  return nullptr;
}

support::Err Register() {
  static std::once_flag once;
  static support::Err result;
  // Concurrent callers wait here until the first has finished. An error is stored like a success,
  // so a failure is not retried within the process.
  std::call_once(once, [] {
    // Source Han Sans and Noto Sans CJK are the same design; Debian ships the latter
    // (fonts-noto-cjk and fonts-noto-cjk-extra).
    result = RegisterFiles({
        {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
         "b76b0433203017ca80401b2ee0dd69350349871c4b19d504c34dbdd80541690a", "Noto Sans CJK SC"},
        {"/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc",
         "197d5e1e019faca33a4d55931c7d68b8056f3b97cb862049f5cb8de9efdfb8ce", "Noto Sans CJK SC"},
    });
  });
  return result;
}

}  // namespace tovami::ui::typography

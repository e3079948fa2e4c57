// Telling the user about stored data the program could not use as it was: damaged files set
// aside, values repaired, files sealed with another key.
#include <cstdio>

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/ui/shared/copy/copy.h"

namespace tovami::bootstrap {

void App::NoteData(DataNotice notice) {
  // A store kept aside is told on its own page too, where its empty list would otherwise puzzle.
  if (notice.Message == "DataVocabularyKeyChanged") state_.VocabularyAside = notice.Path;
  if (notice.Message == "DataClipboardKeyChanged") state_.Clipboard.Aside = notice.Path;
  data_notices_.push_back(std::move(notice));
  if (data_ready_) TellData();
}

void App::TellData() {
  data_ready_ = true;
  const ui::copy::Catalog copy = ui::copy::For(state_.Preferences.UILanguage);
  for (; data_told_ < data_notices_.size(); ++data_told_) {
    const DataNotice& n = data_notices_[data_told_];
    Record(n.Event, n.Failure);
    const std::string body = copy.Format(n.Message, {{"path", n.Path}});
    std::fprintf(stderr, "%s\n", body.c_str());
    if (!parts_.Notifier) continue;
    platform::SystemNotification shown{"data-" + n.Event, copy.Text("DataNoticeTitle"), body, false, "data", {}};
    if (support::Err err = parts_.Notifier->Show(shown)) {
      std::fprintf(stderr, "data notice not shown: %s\n", support::MessageOf(err).c_str());
    }
  }
}

}  // namespace tovami::bootstrap

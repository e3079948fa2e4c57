#include <stdexcept>

#include "core/domain/errors.h"
#include "desktop/infrastructure/provision/store.h"
#include "speech/import/import.h"

namespace tovami::provision {

Importer EngineImporter() {
  return [](const ImportJob& job, const ImportProgress& progress) -> support::Err {
    speech::import::import_request request;
    request.folder = job.Folder;
    request.out = job.Out;
    request.type = job.Type;
    request.revision = job.Revision;
    try {
      const bool done = speech::import::import_checkpoint(request, [&](std::uint64_t read, std::uint64_t total) {
        return !progress || progress(static_cast<std::int64_t>(read), static_cast<std::int64_t>(total));
      });
      return done ? nullptr : domain::Fail(domain::ErrorCode::kCancelled, "import cancelled");
    } catch (const std::exception& e) {
      return support::NewError(e.what());
    }
  };
}

}  // namespace tovami::provision

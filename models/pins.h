// The model pin file applied to the desktop program's catalogue: an entry ARTIFACT/MEMBER gives
// that file of an artifact, the local rewriter or the keyboard ranker its address, size, SHA-256
// and revision. What verification asks does not change: a file is published only when its size
// and digest match.
#pragma once

#include <string>
#include <vector>

#include "core/support/model_pins.h"
#include "models/catalog.h"

namespace tovami::models {

// Applies the entries of `pins` that name files of `catalog` (NAME:TYPE entries belong to the
// speech engine and are passed over); returns what was wrong with the file and its entries,
// each naming the file and the line. The catalogue stays valid: an artifact's inventory digest
// and size follow its pinned files.
std::vector<std::string> ApplyPins(Catalog& catalog, support::ModelPins pins);

// Whether every file of the artifact has a digest this build can check against: its own, or
// every file of the checkpoint it is made from.
bool Pinned(const Artifact& artifact);
bool Pinned(const File& file);
bool Pinned(const FileModel& model);

}  // namespace tovami::models

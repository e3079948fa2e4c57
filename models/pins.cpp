/*
 * Lays the user's model pins over a parsed catalogue and tells whether an entry has known digests
 * for what it downloads. ApplyPins edits the catalogue in place, recomputes an artifact's total
 * size and inventory digest after changing a member, and returns the problems gathered in the pin
 * set. The Pinned overloads build on one another: an artifact asks about its files, and a file
 * made from a checkpoint asks about the checkpoint's files.
 */
#include "models/pins.h"

namespace tovami::models {
namespace {

void Take(const support::ModelPin& pin, std::string& url, std::string& sha256, std::int64_t& size) {
  url = pin.URL;
  sha256 = pin.SHA256;
  size = pin.Size;
}

}  // namespace

// Pins are applied in order, so a later pin for the same file replaces an earlier one. The pin set
// is taken by value because refusals are recorded in it.
std::vector<std::string> ApplyPins(Catalog& catalog, support::ModelPins pins) {
  for (const support::ModelPin& pin : pins.Pins) {
    // Splits at the first slash, so a member may hold slashes itself: "asr/sub/a.json" gives id
    // "asr" and member "sub/a.json". An ID without a slash is passed over here with no refusal.
    const std::size_t slash = pin.ID.find('/');
    if (slash == std::string::npos) continue;
    const std::string id = pin.ID.substr(0, slash), member = pin.ID.substr(slash + 1);
    bool found = false, archived = false, too_large = false;
    for (Artifact& a : catalog.Artifacts) {
      if (a.ID != id) continue;
      for (auto& [key, file] : a.Files) {
        // Compares the member name, not the map key. The GGUF entry's file has the key "model",
        // but a pin must name Qwen3-ASR-1.7B-Q8_0.gguf.
        if (file.Member != member) continue;
        if (a.Source.Format != "files") {
          archived = true;
          continue;
        }
        // The artifact's size is the sum of its files' and must stay a 64-bit count.
        std::int64_t others = 0;
        bool fits = true;
        for (const auto& [k, f] : a.Files) {
          // Leaves out the file being replaced, told apart by address, because its old size no
          // longer counts. With files of 10 and 90 and a pin of 200 for the second, others is 10
          // and the sum is 210.
          if (&f == &file) continue;
          fits = fits && !__builtin_add_overflow(others, f.SizeBytes, &others);
        }
        std::int64_t sum = 0;
        if (!fits || __builtin_add_overflow(others, pin.Size, &sum)) {
          too_large = true;
          continue;
        }
        // Reached after the format and size checks, so a refused pin leaves the file as it was.
        Take(pin, file.URL, file.SHA256, file.SizeBytes);
        // The user's own file stands for the one the catalogue would make from a checkpoint.
        file.Checkpoint = {};
        found = true;
      }
      if (!found) continue;
      std::int64_t total = 0;
      for (const auto& [key, file] : a.Files) total += file.SizeBytes;
      a.Source.SizeBytes = total;
      // Has to follow the change to the file, since the digest covers its URL, digest and size.
      a.Source.SHA256 = InventoryDigest(a.Files);
      if (!pin.Revision.empty()) a.Source.Release = pin.Revision;
    }
    // Holds pointers to both lists, so one loop edits the catalogue itself and not copies. Here
    // the member is looked up as the map key.
    for (auto* list : {&catalog.Rewriters, &catalog.KeyboardRankers}) {
      for (FileModel& m : *list) {
        if (m.ID != id) continue;
        const auto it = m.Files.find(member);
        if (it == m.Files.end()) continue;
        Take(pin, it->second.URL, it->second.SHA256, it->second.SizeBytes);
        if (!pin.Revision.empty()) m.Revision = pin.Revision;
        found = true;
      }
    }
    if (found) continue;
    // Size is named before archive if both were met, and the last wording covers an id or member
    // that matched nothing.
    pins.Refuse(pin, too_large  ? "its size makes " + id + " larger than 2^63-1 bytes in all"
                     : archived ? "it pins " + pin.ID + ", a member of an archive, which is verified as a whole"
                                : "it pins " + pin.ID + ", which is no file of the desktop program's catalogue");
  }
  return pins.Problems;
}

// With the "files" format the source digest is not consulted, because it covers the inventory text
// and can be known while the members' digests are not. The MLX entry is such a case and gives
// false. For other formats the source digest must be known as well.
bool Pinned(const Artifact& artifact) {
  if (artifact.Source.Format != "files" && artifact.Source.SHA256 == kUnknownDigest) return false;
  for (const auto& [key, file] : artifact.Files) {
    if (!Pinned(file)) return false;
  }
  return true;
}

bool Pinned(const File& file) {
  // With a checkpoint, the file's own digest is ignored and the inputs decide. The GGUF "model"
  // file carries the unknown digest, yet gives true because its ten checkpoint files have digests
  // of their own.
  if (file.Checkpoint.empty()) return file.SHA256 != kUnknownDigest;
  for (const auto& [path, source] : file.Checkpoint.Files) {
    if (source.SHA256 == kUnknownDigest) return false;
  }
  return true;
}

// One unknown digest is enough for false; a model with no files gives true.
bool Pinned(const FileModel& model) {
  for (const auto& [name, file] : model.Files) {
    if (file.SHA256 == kUnknownDigest) return false;
  }
  return true;
}

}  // namespace tovami::models

// The model pin file: the address, size, SHA-256 and revision of model files that the
// catalogues built into the programs cannot carry. JSON Lines, UTF-8, one entry a line:
//
//   {"id": "qwen3-asr-0.6b:q8_0", "url": "file:///models/Qwen3-ASR-0.6B-Q8_0.gguf",
//    "size": 841502336, "sha256": "<64 hex digits>", "revision": "<text>"}
//
// "id" is NAME:TYPE for the speech engine's catalogue or ARTIFACT/MEMBER for the desktop
// program's; "url" is https:// or file://. Blank lines and lines starting with '#' are ignored.
// A malformed entry is refused on its own; the others still count. reference/pin.py writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovami::support {

struct ModelPin {
  std::string ID;
  std::string URL;
  std::int64_t Size = 0;
  std::string SHA256;  // lower case
  std::string Revision;
  int Line = 0;  // of the pin file, from 1
};

struct ModelPins {
  std::string Path;
  // In file order; where two entries pin one id, the later one alone.
  std::vector<ModelPin> Pins;
  // "<file>:<line>: <what is wrong>", or "<file>: <what is wrong>" for the whole file.
  std::vector<std::string> Problems;

  const ModelPin* Find(std::string_view id) const;
  // Adds a problem about the entry of `pin`.
  void Refuse(const ModelPin& pin, const std::string& what);
};

// $TOVAMI_MODEL_PINS when set, else $XDG_CONFIG_HOME/Tovami/model-pins.jsonl, else
// ~/.config/Tovami/model-pins.jsonl (the product's one configuration folder, beside
// keyboard.json); empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string ModelPinsPath();
// Where earlier builds kept the pin file: "tovami" in place of "Tovami"; empty when
// TOVAMI_MODEL_PINS names the file or there is no configuration folder.
std::string OldModelPinsPath();
// Moves a pin file from OldModelPinsPath() to ModelPinsPath() when only the old one exists, and
// removes the old folder once it is empty. What went wrong, empty when nothing did.
std::string MoveOldModelPins();
// The pin file's place as help texts give it: the path, or the rule when there is none.
std::string ModelPinsPlace();

ModelPins ParseModelPins(std::string_view text, const std::string& path);
// A file that does not exist has no pins and no problem; one that cannot be read is a problem.
ModelPins ReadModelPins(const std::string& path);
// The pin file at ModelPinsPath(), moved there first from the old place (a failed move is a
// problem, and the old file is read then).
ModelPins ReadModelPins();

// The entry as one line of the pin file (without the line end), as reference/pin.py writes it.
std::string ModelPinLine(const ModelPin& pin);
// The file:// address of an absolute path, its bytes outside the unreserved set and '/'
// percent-encoded.
std::string FileURL(const std::string& absolute_path);
// The path of a file:// address, percent-decoded; empty when `url` is no such address of an
// absolute local path.
std::string FileURLPath(std::string_view url);

}  // namespace tovami::support

// The names of the model-file keys that every family shares, GGUF's general.* and the engine's
// speech.*, spelled here once; and the one writer of a file's head (architecture, layout,
// release, the general block and the speech block), which the import and the test fixtures share.
// A family's own keys ("qwen3-asr.frontend.n_fft") stay with the family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace speech {

namespace key {

inline constexpr char architecture[] = "general.architecture";
inline constexpr char alignment[] = "general.alignment";
inline constexpr char name[] = "general.name";
inline constexpr char organization[] = "general.organization";
inline constexpr char basename[] = "general.basename";
inline constexpr char size_label[] = "general.size_label";
inline constexpr char finetune[] = "general.finetune";
inline constexpr char version[] = "general.version";
inline constexpr char license[] = "general.license";
inline constexpr char repo_url[] = "general.source.repo_url";
// repo_url + "/tree/" + the revision read.
inline constexpr char source_url[] = "general.source.url";
inline constexpr char file_type[] = "general.file_type";
inline constexpr char quantization_version[] = "general.quantization_version";
inline constexpr char languages[] = "general.languages";

inline constexpr char layout[] = "speech.layout";
// The first release that reads the file ("requires" alone is a C++ keyword).
inline constexpr char required_release[] = "speech.requires";
inline constexpr char task[] = "speech.task";
inline constexpr char language_use[] = "speech.language_use";
inline constexpr char sample_rate[] = "speech.sample_rate";
inline constexpr char voices[] = "speech.voices";
inline constexpr char voice_languages[] = "speech.voice_languages";
inline constexpr char voice_genders[] = "speech.voice_genders";
inline constexpr char voice_descriptions[] = "speech.voice_descriptions";

}  // namespace key

// Where a head's keys go, one at a time in order: the import's key list or a test file.
class KeySink {
 public:
  virtual ~KeySink() = default;
  virtual void u32(const std::string& name, uint64_t value) = 0;
  virtual void string(const std::string& name, const std::string& value) = 0;
  virtual void strings(const std::string& name, const std::vector<std::string>& values) = 0;

 protected:
  KeySink() = default;
  KeySink(const KeySink&) = default;
  KeySink& operator=(const KeySink&) = default;
};

// general.name … general.file_type, in that order; the optional ones only when set. Every member
// has an initializer, so that a designated initializer may leave some out.
struct GeneralBlock {
  std::string name{};
  std::string organization{};
  std::string basename{};
  std::string size_label{};
  std::optional<std::string> finetune{};
  std::optional<std::string> version{};
  std::string license{};
  std::string repo_url{};
  std::string revision{};
  uint32_t file_type = 0;
};

// speech.task, speech.language_use (none for detection), speech.sample_rate, general.languages.
struct SpeechBlock {
  std::string task{};
  std::optional<std::string> language_use{};
  uint64_t sample_rate = 0;
  std::optional<std::vector<std::string>> languages{};
};

struct ModelHead {
  std::string architecture{};
  uint32_t layout = 1;
  std::string required_release{};
  GeneralBlock general{};
  SpeechBlock speech{};
  // Silero VAD's converter writes the layout and the release after the general block; every
  // other family right after the architecture. The import writes what the converter writes.
  bool layout_after_general = false;
};

void write_general_block(KeySink& sink, const GeneralBlock& block);
void write_speech_block(KeySink& sink, const SpeechBlock& block);
// The architecture, the layout and release, the general block, then the speech block.
void write_model_head(KeySink& sink, const ModelHead& head);

}  // namespace speech

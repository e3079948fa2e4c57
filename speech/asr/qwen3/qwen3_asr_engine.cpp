/*
 * Adapts the Qwen3-ASR model to the engine interface: option values become a model request, and
 * the model's answer becomes a transcription. The audio bound and the transcription build their
 * request through one helper, so both count the same language and prompt. The family row ties
 * together the file layout, the option descriptions and the factory, and has to be installed
 * before a model is loaded.
 */
#include "speech/asr/qwen3/qwen3_asr_engine.h"

#include <stdexcept>

#include "speech/asr/qwen3/qwen3_asr_file.h"
#include "speech/core/options.h"
#include "speech/core/synthesis.h"

namespace speech {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equal_ignoring_case(char a, char b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(a) == lower(b);
}

}  // namespace

// A language matches when the value equals it or goes on with '-' right after it: "en-GB" names
// "en", while "english" does not. The first match wins, so with "zh" listed before "zh-Hant", the
// value "zh-Hant" gives "zh". Only the exact word "auto" in either case gives none.
std::optional<int64_t> qwen3_asr_language(const std::string& value, const std::vector<std::string>& languages) {
  if (value.size() == 4) {
    bool is_auto = true;
    for (size_t i = 0; i < 4; ++i) is_auto = is_auto && equal_ignoring_case(value[i], "auto"[i]);
    if (is_auto) return std::nullopt;
  }
  for (size_t l = 0; l < languages.size(); ++l) {
    const std::string& language = languages[l];
    // Keeps the comparison below within the value.
    if (value.size() < language.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < language.size() && prefix; ++i) prefix = equal_ignoring_case(value[i], language[i]);
    if (prefix && (value.size() == language.size() || value[language.size()] == '-')) return static_cast<int64_t>(l);
  }
  throw std::logic_error("the language " + value + " passed the C API's check without naming a language of the model");
}

Qwen3AsrEngine::Qwen3AsrEngine(const std::string& path, ggml_backend_t backend) : model_(path, backend) {}

Qwen3AsrEngine::~Qwen3AsrEngine() = default;

namespace {

// Leaves the draft out, so it plays no part in the audio bound; transcribe adds it.
Qwen3AsrRequest request_of(const OptionValues& options, const std::vector<std::string>& languages) {
  Qwen3AsrRequest request;
  request.language = qwen3_asr_language(std::get<std::string>(options.value(option_language)), languages);
  request.prompt = std::get<std::string>(options.value(option_prompt));
  return request;
}

}  // namespace

uint64_t Qwen3AsrEngine::max_audio_samples(const OptionValues& options) const {
  return model_.max_audio_samples(request_of(options, model_.languages()));
}

Transcription Qwen3AsrEngine::transcribe(const std::vector<float>& audio, const OptionValues& options, Run& run) {
  Qwen3AsrRequest request = request_of(options, model_.languages());
  request.draft = std::get<std::string>(options.value(option_draft));
  const Qwen3AsrTranscript answer =
      model_.transcribe(audio, request, [&run](double fraction) { return run.progress(fraction); });
  // Checked before the final progress call, so a cancelled run returns an empty result and never
  // reports 1.0.
  if (run.cancelled()) return {};
  run.progress(1.0);
  Transcription out;
  out.text = answer.text;
  out.stop = answer.reached_limit ? 2 : 0;
  for (int64_t index : answer.languages) out.languages.push_back(model_.languages()[static_cast<size_t>(index)]);
  return out;
}

void Qwen3AsrEngine::warm_up() {
  // One second of silence; the answer is dropped.
  const std::vector<float> silence(model_.sample_rate(), 0.0f);
  model_.transcribe(silence, Qwen3AsrRequest{}, [](double) { return true; });
}

FamilyDescription describe_qwen3_asr(const std::shared_ptr<const ModelFile>& file) {
  FamilyDescription description;
  const int64_t positions = qwen3_asr_positions(*file);
  // Captures the count by value, so the check does not keep the file alive.
  description.prompt_refusal = [positions](const std::string& prompt) {
    return qwen3_asr_prompt_refusal(prompt.size(), positions);
  };
  OptionDescription language;
  language.id = option_language;
  language.steers = true;
  language.default_value = std::string("auto");
  OptionDescription prompt;
  prompt.id = option_prompt;
  prompt.steers = true;
  prompt.default_value = std::string();
  OptionDescription draft;
  draft.id = option_draft;
  draft.steers = false;
  draft.default_value = std::string();
  description.options = {language, prompt, draft};
  return description;
}

std::unique_ptr<Engine> create_qwen3_asr(const std::string& path, ggml_backend_t backend, int) {
  return std::make_unique<Qwen3AsrEngine>(path, backend);
}

FamilyRow qwen3_asr_family_row() {
  FamilyRow row;
  row.task = task_recognition;
  row.layout = qwen3_asr_file_layout();
  row.describe = describe_qwen3_asr;
  row.option_names = {"language", "prompt", "draft"};
  row.create = create_qwen3_asr;
  return row;
}

// Further calls do nothing, as a static local is initialized once.
void install_qwen3_asr_family() {
  // Made once and never freed, so the row stays in the table for the rest of the process.
  static FamilyReplacement* const installed = new FamilyReplacement("qwen3-asr", qwen3_asr_family_row());
  (void)installed;
}

}  // namespace speech

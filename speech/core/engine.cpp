/*
 * Keeps the process-wide table of model families and the Engine methods that a family may leave
 * alone. The table starts with rows whose functions refuse to run, and installing a family
 * overwrites its row in place, so order and number stay fixed. family_table first lets the engine
 * library's hook install its families, once, then copies the rows under the lock; find_family
 * matches a file's architecture against such a copy. Tests swap a row for a while through
 * FamilyReplacement.
 */
#include "speech/core/engine.h"

#include <mutex>
#include <stdexcept>

#include "speech/core/api_error.h"

namespace speech {

// Not pure virtual, so that a family overrides only the calls of its own task. Arriving here means
// that row and engine disagree, which is a programming error and not the caller's, hence
// logic_error.
int32_t Engine::synthesize(const std::string&, const OptionValues&, Run&) {
  throw std::logic_error("the family's engine does not speak, though the table of families says it does");
}

Transcription Engine::transcribe(const std::vector<float>&, const OptionValues&, Run&) {
  throw std::logic_error("the family's engine does not recognize speech, though the table of families says it does");
}

namespace {

// Being noreturn, it lets detect and start_detection consist of this call alone although both have
// a return type.
[[noreturn]] void no_detection() {
  throw std::logic_error("the family's engine does not detect speech, though the table of families says it does");
}

// A family whose engine is not part of this build yet: its files are recognised by name and
// refused with a clear word instead of being misread.
FamilyRow unbuilt_row(const std::string& architecture, int32_t task, uint32_t layout_number, bool older,
                      bool voice_files) {
  FamilyRow row;
  row.task = task;
  row.layout.architecture = architecture;
  row.layout.number = layout_number;
  row.layout.advice = family_advice(architecture);
  auto refuse = [architecture]() -> ApiError {
    return ApiError(-2, "this build of the speech engine does not run " + architecture +
                            " models yet; use a build that includes the " + architecture + " family");
  };
  // Each function holds its own copy of refuse, and with it the architecture by value, because the
  // row outlives this call's arguments.
  row.layout.specs = [refuse](const ModelFile&) -> std::vector<TensorSpec> { throw refuse(); };
  if (older) row.layout.accept_older = [refuse](ModelFile&) { throw refuse(); };
  row.describe = [refuse](const std::shared_ptr<const ModelFile>&) -> FamilyDescription { throw refuse(); };
  row.create = [refuse](const std::string&, ggml_backend_t, int) -> std::unique_ptr<Engine> { throw refuse(); };
  // Whether the function is set is itself an answer: takes_voice_files() tests for it. A row that
  // only refuses must therefore still set it for the right families.
  if (voice_files) {
    row.make_voice_file = [refuse](const std::string&, const VoiceParams&, const std::string&, ggml_backend_t) {
      throw refuse();
    };
  }
  return row;
}

// The lock guards rows. After creation, rows are only assigned in place, never added, removed or
// moved, so an index into them stays valid.
struct Table {
  std::mutex lock;
  std::vector<FamilyRow> rows;
};

Table& table() {
  // Made on first use and never deleted, so it can still be used by destructors that run at
  // program exit.
  static Table* t = [] {
    auto* made = new Table;
    made->rows = {
        unbuilt_row("qwen3-tts", task_synthesis, 1, false, false),
        unbuilt_row("irodori-tts", task_synthesis, 3, true, true),
        unbuilt_row("drama3", task_synthesis, 1, false, true),
        unbuilt_row("fastconformer", task_recognition, 2, true, false),
        unbuilt_row("qwen3-asr", task_recognition, 1, false, false),
        unbuilt_row("silero-vad", task_detection, 1, false, false),
    };
    return made;
  }();
  return *t;
}

// The engine library (libspeech) defines this to put every family it is built with into the
// table; programs that link the families themselves install them instead.
extern "C" [[gnu::weak]] void speech_install_built_in_families();

// Runs before the table is first read, never from within an installation.
void complete_table() {
  static std::once_flag once;
  // Other threads wait here until the first has finished. If the hook throws, the flag stays unset
  // and the next call tries again; a call from inside the hook would wait on itself.
  std::call_once(once, [] {
    // A weak function that nothing defines has a null address, so this tests whether the hook is
    // linked in.
    if (speech_install_built_in_families != nullptr) speech_install_built_in_families();
  });
}

}  // namespace

std::vector<TimedText> Engine::detect(const std::vector<float>&, const OptionValues&, Run&) { no_detection(); }

std::unique_ptr<DetectionStream> Engine::start_detection(const OptionValues&) { no_detection(); }

uint64_t Engine::max_audio_samples(const OptionValues&) const { return 0; }

std::string Engine::make_voice(const std::string&, const std::string&) {
  throw std::logic_error("the family's engine takes no voice files, though the table of families says it does");
}

std::string family_advice(const std::string& architecture) {
  return "convert it again with reference/" + architecture +
         "/convert.py, or download it again from its Hugging Face repository";
}

std::vector<FamilyRow> family_table() {
  // Must come before the lock: install_family takes the same mutex, which isn't recursive, so a
  // hook calling it would otherwise block.
  complete_table();
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.rows;
}

FamilyRow find_family(const std::string& path) {
  const std::string architecture = read_architecture(path);
  std::vector<FamilyRow> rows = family_table();
  std::string names;
  for (FamilyRow& row : rows) {
    // The rows are this call's own copy, so moving one out leaves the table whole.
    if (row.layout.architecture == architecture) return std::move(row);
    if (!names.empty()) names += ", ";
    // Collects the names passed over; when nothing matches, the list is complete and goes into the
    // message.
    names += row.layout.architecture;
  }
  throw Error(ErrorCode::model_file,
              path + " is a model of " + architecture + ", which Vosquet does not run; it runs " + names);
}

// Replaces the whole row, task and layout included. An unknown architecture is an error, since the
// table never grows.
void install_family(FamilyRow row) {
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  for (FamilyRow& known : t.rows) {
    if (known.layout.architecture == row.layout.architecture) {
      known = std::move(row);
      return;
    }
  }
  throw std::logic_error("no family is named " + row.layout.architecture);
}

FamilyReplacement::FamilyReplacement(const std::string& architecture, FamilyRow row) {
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  for (index_ = 0; index_ < t.rows.size(); ++index_) {
    if (t.rows[index_].layout.architecture == architecture) break;
  }
  if (index_ == t.rows.size()) throw std::logic_error("no family is named " + architecture);
  // Saved before the row is overwritten. The architecture is then forced to the searched name, so
  // lookups find the row whatever name the given one carried.
  previous_ = t.rows[index_];
  row.layout.architecture = architecture;
  t.rows[index_] = std::move(row);
}

FamilyReplacement::~FamilyReplacement() {
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  // Replacements of the same row must end in the reverse order of their making, or an earlier
  // one's row is put back last.
  t.rows[index_] = std::move(previous_);
}

}  // namespace speech

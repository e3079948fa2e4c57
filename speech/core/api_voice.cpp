// Voice parameters and making voice files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ggml-cpu.h"
#include "platform/speech/speech_files.h"
#include "speech/core/api_error.h"
#include "speech/core/api_records.h"
#include "speech/core/thread_governor.h"
#include "speech/core/devices.h"
#include "speech/core/file_io.h"

using speech::ApiError;
using speech::guarded;
using speech::throw_null;

namespace {

// Deletes the temporary file unless it has been renamed into place.
struct TemporaryFile {
  // Must stay ahead of removal, whose initialiser reads it: members are initialised in the order
  // they are declared.
  std::filesystem::path path;
  bool kept = false;
  tovami::platform::RemovedOnSignal removal{path.string()};
  ~TemporaryFile() {
    if (kept) return;
    std::error_code ignored;
    // The error_code overload reports a failure without throwing; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove(path, ignored);
  }
};

// Releases the device at the end of the scope, also when an exception cuts the work short. The
// order matters: governing stops while the backend still exists, and the pool goes last so that it
// outlives the backend it was started for. A holder filled only in part releases just what it has,
// since null members are skipped.
struct BackendHolder {
  ggml_backend_t backend = nullptr;
  ggml_threadpool* pool = nullptr;
  ~BackendHolder() {
    if (backend) speech::stop_governing(backend);
    if (backend) ggml_backend_free(backend);
    if (pool) ggml_threadpool_free(pool);
  }
};

}  // namespace

extern "C" {

// On success the caller owns the new object and gives it back through speech_voice_params_free().
int32_t speech_voice_params_create(speech_voice_params** params) {
  return guarded([&] {
    if (!params) throw_null("params");
    *params = new speech_voice_params;
  });
}

// Null is allowed, since deleting a null pointer does nothing.
void speech_voice_params_free(speech_voice_params* params) { delete params; }

// Shared by the two public calls, which differ only in the kind. The path is stored without
// looking at the file, so a wrong path is not noticed before speech_voice_make(). Appending at the
// end is what lets the transcript and speaker setters find their reference with back().
static int32_t add_reference(speech_voice_params* params, const char* path, int32_t kind) {
  return guarded([&] {
    if (!params) throw_null("params");
    if (!path) throw_null("path", "references");
    speech::VoiceReference reference;
    reference.kind = kind;
    reference.path = path;
    params->params.references.push_back(std::move(reference));
  });
}

int32_t speech_voice_params_add_reference(speech_voice_params* params, const char* path) {
  return add_reference(params, path, speech::VoiceReference::recording);
}

int32_t speech_voice_params_add_voice_file(speech_voice_params* params, const char* path) {
  return add_reference(params, path, speech::VoiceReference::voice_file);
}

int32_t speech_voice_params_set_transcript(speech_voice_params* params, const char* text) {
  return guarded([&] {
    if (!params) throw_null("params");
    if (!text) throw_null("text", "transcript");
    auto& refs = params->params.references;
    // The empty test has to come first, because back() on an empty vector is undefined. A voice
    // file added last is refused as well, so a recording's transcript must be set before a voice
    // file is added after it.
    if (refs.empty() || refs.back().kind == speech::VoiceReference::voice_file) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     "a transcript belongs to the reference added last, and none was; add the reference first",
                     "transcript");
    }
    refs.back().transcript = std::string(text);
  });
}

int32_t speech_voice_params_set_speaker(speech_voice_params* params, int32_t speaker) {
  return guarded([&] {
    if (!params) throw_null("params");
    auto& refs = params->params.references;
    if (refs.empty()) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     "a speaker is given to the reference or voice added last, and none was; add it first", "speaker");
    }
    if (speaker < 0) {
      throw ApiError(SPEECH_OUT_OF_RANGE, "the speaker is " + std::to_string(speaker) + "; speakers are numbered from 0",
                     "speaker");
    }
    // Unlike a transcript, a speaker may be given to either kind of reference. A second call for
    // the same reference replaces the number.
    refs.back().speaker = speaker;
  });
}

int32_t speech_voice_params_set_loudness(speech_voice_params* params, double lufs) {
  return guarded([&] {
    if (!params) throw_null("params");
    // Catches NaN as well as both infinities, before either field is changed.
    if (!std::isfinite(lufs)) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, "the loudness is not a finite number of LUFS", "loudness");
    }
    params->params.normalize_loudness = true;
    params->params.loudness = lufs;
  });
}

int32_t speech_voice_params_keep_loudness(speech_voice_params* params) {
  return guarded([&] {
    if (!params) throw_null("params");
    params->params.normalize_loudness = false;
    // Drops a level from an earlier speech_voice_params_set_loudness(), so that of the two calls
    // the later one decides.
    params->params.loudness.reset();
  });
}

// Takes a flat array of tokens times values_per_token floats and copies it, so the caller may free
// its array afterwards. Everything is checked before the first field changes: a refused call
// leaves an earlier embedding as it was, and an accepted one replaces it.
int32_t speech_voice_params_set_embedding(speech_voice_params* params, const float* values, size_t tokens,
                                          size_t values_per_token) {
  return guarded([&] {
    if (!params) throw_null("params");
    if (!values) throw_null("values", "embedding");
    if (tokens == 0 || values_per_token == 0) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, "the embedding has no tokens or no values in a token", "embedding");
    }
    // Tests by division because the product itself could wrap. With a 64-bit size_t, 2^33 tokens
    // of 2^32 values would multiply to 2^65, which wraps to 0; here SIZE_MAX / 2^33 is 2^31 - 1,
    // less than 2^32, so the call is refused. The zero check above keeps the divisor from being 0.
    if (values_per_token > SIZE_MAX / tokens) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, "the embedding's tokens times its values in a token are more values than memory holds; give its real sizes", "embedding");
    }
    const size_t count = tokens * values_per_token;
    for (size_t i = 0; i < count; ++i) {
      if (!std::isfinite(values[i])) {
        throw ApiError(SPEECH_INVALID_ARGUMENT, "value " + std::to_string(i) + " of the embedding is not a finite number",
                       "embedding");
      }
    }
    params->params.embedding.assign(values, values + count);
    // The values per token are not stored, but follow from the two fields: 6 values with 2 tokens
    // mean 3 in each.
    params->params.embedding_tokens = tokens;
  });
}

// Checks the arguments first, then the model's family, and only then starts a device and writes,
// so a refused call costs little and touches no file. A null model_params is allowed and means the
// defaults.
int32_t speech_voice_make(const char* model_path, const speech_voice_params* params, const char* voice_path,
                          const speech_model_params* model_params) {
  return guarded([&] {
    if (!params) throw_null("voice");
    const speech::VoiceParams& p = params->params;
    // p.loudness is tested for being set, not for its value, so a loudness of 0 counts too. Both
    // loudness calls therefore rule out an embedding: one sets the level, the other turns
    // normalize_loudness off, and calling one after the other does not bring the first state back.
    if (!p.embedding.empty() && (!p.references.empty() || !p.normalize_loudness || p.loudness)) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     "a voice of an embedding has no references and no loudness; make it of the embedding alone or of "
                     "references alone",
                     "embedding");
    }
    if (p.references.empty() && p.embedding.empty()) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     "the voice has no reference and no embedding; add one with speech_voice_params_add_reference() or "
                     "speech_voice_params_set_embedding()",
                     "references");
    }
    if (!model_path) throw_null("model_path", "model_path");
    if (!voice_path) throw_null("voice_path", "voice_path");
    const speech::FamilyRow family =
        speech::rethrow_with_param("model_path", [&] { return speech::find_family(model_path); });
    if (!family.takes_voice_files()) {
      throw ApiError(SPEECH_UNSUPPORTED,
                     std::string(model_path) + " is a model of " + family.layout.architecture +
                         ", which takes no voices made from recordings",
                     "model_path");
    }
    const speech_model_params defaults;
    const speech_model_params& m = model_params ? *model_params : defaults;
    // As for a loaded model: threads by the model's size, kept in one pool for the whole making.
    std::error_code size_error;
    const uint64_t model_bytes = std::filesystem::file_size(speech::fs_path(model_path), size_error);
    // A positive thread count from the caller wins. When the size cannot be read, file_size()
    // returns the largest possible number, so 0 is passed on in its place.
    const int threads = m.threads > 0 ? m.threads : speech::threads_for_weights(size_error ? 0 : model_bytes);
    // Declared before the backend is started, so that a throw from any later step still frees what
    // was started.
    BackendHolder device;
    device.backend = speech::start_device(speech::choose_device(m.device), threads);
    // Only a CPU backend gets a pool; for other devices the member stays null and the holder skips
    // it.
    if (ggml_backend_is_cpu(device.backend)) {
      device.pool = speech::start_governed_pool(device.backend, threads);
      if (device.pool == nullptr) throw speech::Error(speech::ErrorCode::out_of_memory, "cannot start the CPU's threads");
    }
    // Written under a temporary name and renamed, so a failure leaves nothing half-written
    // under the final name and an earlier file there stays whole.
    const std::filesystem::path target = speech::fs_path(voice_path);
    // From here on each throw removes the temporary file, because kept is still false.
    TemporaryFile temporary{speech::temporary_beside(target)};
    const std::string written_path = speech::utf8_of(temporary.path);
    try {
      family.make_voice_file(model_path, p, written_path, device.backend);
    } catch (const speech::Error& e) {
      // The caller knows the file by the name it gave.
      std::string message = e.what();
      // The search resumes behind the inserted name, so it ends even if voice_path itself contains
      // the temporary name. For "cannot open v.bin.tmp" and the voice path "v.bin", the match at
      // 12 is replaced and the search goes on at 17.
      for (size_t at = message.find(written_path); at != std::string::npos;
           at = message.find(written_path, at + std::strlen(voice_path))) {
        message.replace(at, written_path.size(), voice_path);
      }
      throw speech::Error(e.code(), message, e.parameter());
    }
    // On the disk before the rename, so that the name never points at unwritten bytes.
    if (FILE* written = std::fopen(temporary.path.c_str(), "rb+")) {
      const bool synced = speech::sync_file(written);
      std::fclose(written);
      if (!synced) {
        throw speech::Error(speech::ErrorCode::io,
                            "cannot write " + std::string(voice_path) + " to the disk; check that the disk has room",
                            "voice_path");
      }
    }
    std::error_code error;
    std::filesystem::rename(temporary.path, target, error);
    if (error) {
      throw speech::Error(speech::ErrorCode::io,
                          "cannot write " + std::string(voice_path) + ": " + error.message() +
                              "; check that its folder exists and can be written",
                          "voice_path");
    }
    // Set only once the rename has succeeded; after a failed one the destructor still has a file
    // to delete.
    temporary.kept = true;
  });
}

}  // extern "C"

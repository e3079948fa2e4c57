/*
 * Turns failures into status numbers and per-thread error texts for a C interface, and gives
 * statuses and stop reasons their names. When a body run by guarded throws, status_of_exception
 * sorts the exception by type, stores its message and parameter in the calling thread's LastError
 * and returns the status. speech_last_error and speech_last_error_param read that record, so they
 * must be called on the thread that failed. A success leaves the record as it was, so it has a
 * meaning only after a failure.
 */
#include "speech/core/api_error.h"

#include <new>

#include "speech/core/speech.h"

namespace speech {
namespace {

struct LastError {
  std::string message;
  std::string parameter;
  bool has_parameter = false;
};

// Built on a thread's first use and kept until that thread ends; pointers handed out from it hold
// no longer than that, and the next failure on the thread may change their text.
LastError& last_error() {
  thread_local LastError error;
  return error;
}

}  // namespace

int32_t status_of_code(int code) noexcept {
  switch (code) {
    case 0: return SPEECH_INVALID_ARGUMENT;
    case 1: return SPEECH_OUT_OF_RANGE;
    case 2: return SPEECH_MODEL_FILE;
    case 3: return SPEECH_DEVICE;
    case 4: return SPEECH_OUT_OF_MEMORY;
    case 5: return SPEECH_IO;
    default: return SPEECH_INTERNAL;
  }
}

int32_t status_of_exception() noexcept {
  int32_t status = SPEECH_INTERNAL;
  LastError& last = last_error();
  try {
    try {
      // Needs an exception in flight: a bare throw with none ends the program through
      // std::terminate.
      throw;
    } catch (const ApiError& e) {
      status = e.status();
      last.message = e.what();
      last.parameter = e.parameter();
    } catch (const Error& e) {
      status = status_of_code(static_cast<int>(e.code()));
      last.message = e.what();
      last.parameter = e.parameter();
    } catch (const std::bad_alloc&) {
      status = SPEECH_OUT_OF_MEMORY;
      last.message = "the memory of the host ran out";
      last.parameter.clear();
    } catch (const std::invalid_argument& e) {
      status = SPEECH_INVALID_ARGUMENT;
      last.message = e.what();
      last.parameter.clear();
    } catch (const std::exception& e) {
      status = SPEECH_INTERNAL;
      last.message = e.what();
      last.parameter.clear();
    } catch (...) {
      status = SPEECH_INTERNAL;
      last.message = "an exception of an unknown type was caught";
      last.parameter.clear();
    }
  } catch (...) {
    // Copying the message itself ran out of memory: keep the status, drop the text.
    last.message.clear();
    last.parameter.clear();
  }
  last.has_parameter = !last.parameter.empty();
  return status;
}

void throw_null(const std::string& name, std::optional<std::string> parameter) {
  throw ApiError(SPEECH_INVALID_ARGUMENT, name + " is NULL", std::move(parameter));
}

}  // namespace speech

extern "C" {

int32_t speech_api_version(void) { return SPEECH_API_VERSION; }

const char* speech_version(void) { return speech::speech_version(); }

const char* speech_status_name(int32_t status) {
  static const char* const names[] = {"internal",      "io",  "out_of_memory", "device", "model_file",
                                      "out_of_range", "unsupported", "invalid_argument", "ok", "cancelled"};
  // Statuses run from -8 to 1 and are shifted to 0 to 9: -3 gives index 5, out_of_range. The sum
  // is 64-bit, so a status near the int32_t limit cannot overflow.
  const int64_t index = static_cast<int64_t>(status) + 8;
  if (index < 0 || index > 9) return nullptr;
  return names[index];
}

const char* speech_stop_name(int32_t stop) {
  static const char* const names[] = {"complete", "max_seconds", "model_limit", "cancelled"};
  // As unsigned, a negative stop becomes a huge number, so one comparison refuses both ends.
  if (static_cast<uint32_t>(stop) > 3) return nullptr;
  return names[stop];
}

const char* speech_last_error(void) { return speech::last_error().message.c_str(); }

const char* speech_last_error_param(void) {
  const speech::LastError& last = speech::last_error();
  return last.has_parameter ? last.parameter.c_str() : nullptr;
}

}  // extern "C"

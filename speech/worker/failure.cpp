/*
 * Turns negative engine statuses into Failure exceptions; the details are the calling thread's
 * last error, so they must be read before another engine call there replaces them.
 */
#include "speech/worker/failure.h"

#include "speech/core/speech.h"

namespace speech::worker {

Failure failure_from_status(int32_t status) {
  const char* name = speech_status_name(status);
  const char* param = speech_last_error_param();
  const char* message = speech_last_error();
  return Failure(name != nullptr && *name != '\0' ? name : "internal", param != nullptr ? param : "",
                 message != nullptr ? message : "");
}

int32_t check_status(int32_t status) {
  if (status < 0) throw failure_from_status(status);
  return status;
}

}  // namespace speech::worker

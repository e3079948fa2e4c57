// Owned handles of speech.h.
#pragma once

#include <memory>

#include "speech/core/speech.h"
#include "speech/worker/failure.h"

namespace speech::worker {

// The deleters hold no state, and unique_ptr calls them only for a handle that is not null.
struct ModelDelete {
  void operator()(speech_model* m) const { speech_model_free(m); }
};
struct InfoDelete {
  void operator()(speech_model_info* i) const { speech_model_info_free(i); }
};
struct RequestDelete {
  void operator()(speech_request* r) const { speech_request_free(r); }
};
using ModelPtr = std::unique_ptr<speech_model, ModelDelete>;
using InfoPtr = std::unique_ptr<speech_model_info, InfoDelete>;
using RequestPtr = std::unique_ptr<speech_request, RequestDelete>;

// The caller owns the information returned, separately from the model. The raw pointer is wrapped
// only once check_status has accepted the call.
inline InfoPtr model_info(const speech_model* model) {
  speech_model_info* info = nullptr;
  check_status(speech_model_get_info(model, &info));
  return InfoPtr(info);
}

// Gives a request with no audio or options set yet; callers add those themselves.
inline RequestPtr new_request(speech_model* model) {
  speech_request* request = nullptr;
  check_status(speech_request_create(model, &request));
  return RequestPtr(request);
}

}  // namespace speech::worker

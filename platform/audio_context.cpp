/*
 * Opens a miniaudio context and, when it runs on PulseAudio, replaces two of its libpulse function
 * pointers with wrappers. The library's lookups by name then enter SinkByName or SourceByName,
 * which copy the real functions out of a mutex-guarded table and start the real lookup with Relay
 * as its callback. Relay passes the answers on, and Finished frees the record that carries the
 * caller's callback. The table has to be filled before the pointers are replaced, because the
 * wrappers read it on each call.
 */
#include "platform/audio_context.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/miniaudio_config.h"

namespace tovami::platform::audio {
namespace {

// libpulse's signatures, which the library keeps as untyped pointers.
using InfoCallback = void (*)(void* pulse, const void* info, int eol, void* user);
using InfoByName = void* (*)(void* pulse, const char* name, InfoCallback callback, void* user);
using OperationCallback = void (*)(void* operation, void* user);
using SetOperationState = void (*)(void* operation, OperationCallback callback, void* user);
using GetOperationState = int (*)(void* operation);
constexpr int kOperationRunning = 0;  // PA_OPERATION_RUNNING

// libpulse's own functions. Every live context shares the one loaded libpulse, and each open
// refreshes them, so they are right for every context that can still call.
struct Pulse {
  InfoByName sink = nullptr;
  InfoByName source = nullptr;
  SetOperationState set_state = nullptr;
  GetOperationState get_state = nullptr;
};
std::mutex pulse_mu;
Pulse pulse;

Pulse Current() {
  std::lock_guard<std::mutex> lock(pulse_mu);
  return pulse;
}

struct Lookup {
  InfoCallback callback;
  void* user;
  GetOperationState get_state;
};

// An answer of eol -1 with no info goes on as eol 1 with no info, while eol 0 with an info passes
// unchanged. The record is not freed here, because one lookup can call back more than once: for
// the device, then for the end of the list.
void Relay(void* context, const void* info, int eol, void* user) {
  auto* lookup = static_cast<Lookup*>(user);
  if (eol < 0 || info == nullptr) {
    lookup->callback(context, nullptr, 1, lookup->user);
    return;
  }
  lookup->callback(context, info, eol, lookup->user);
}

// The lookup lives until its operation is done or cancelled; a cancelled one calls no callback.
void Finished(void* operation, void* user) {
  auto* lookup = static_cast<Lookup*>(user);
  if (lookup->get_state(operation) != kOperationRunning) delete lookup;
}

void* Relayed(InfoByName real, const Pulse& p, void* context, const char* name, InfoCallback callback,
              void* user) {
  auto* lookup = new Lookup{callback, user, p.get_state};
  void* operation = real(context, name, Relay, lookup);
  // No operation exists, so Finished will not run for this record and it has to be freed here.
  if (operation == nullptr) {
    delete lookup;
    return nullptr;
  }
  p.set_state(operation, Finished, lookup);
  return operation;
}

void* SinkByName(void* context, const char* name, InfoCallback callback, void* user) {
  const Pulse p = Current();
  return Relayed(p.sink, p, context, name, callback, user);
}

void* SourceByName(void* context, const char* name, InfoCallback callback, void* user) {
  const Pulse p = Current();
  return Relayed(p.source, p, context, name, callback, user);
}

}  // namespace

int OpenContext(ma_context* context) {
  const ma_result result = ma_context_init(nullptr, 0, nullptr, context);
  // The result is tested first, so the context's fields are read only after a successful init.
  // With another backend the context stays as the library set it up.
  if (result != MA_SUCCESS || context->backend != ma_backend_pulseaudio || context->pulse.pulseSO == nullptr)
    return result;
  Pulse found;
  found.sink = reinterpret_cast<InfoByName>(context->pulse.pa_context_get_sink_info_by_name);
  found.source = reinterpret_cast<InfoByName>(context->pulse.pa_context_get_source_info_by_name);
  found.set_state = reinterpret_cast<SetOperationState>(dlsym(context->pulse.pulseSO, "pa_operation_set_state_callback"));
  found.get_state = reinterpret_cast<GetOperationState>(dlsym(context->pulse.pulseSO, "pa_operation_get_state"));
  // The wrappers need all four functions; without the two state functions a record could not be
  // freed at its end. The context then keeps the library's own pointers and is still returned as
  // opened.
  if (found.sink == nullptr || found.source == nullptr || found.set_state == nullptr || found.get_state == nullptr)
    return result;
  {
    std::lock_guard<std::mutex> lock(pulse_mu);
    pulse = found;
  }
  context->pulse.pa_context_get_sink_info_by_name = reinterpret_cast<ma_proc>(&SinkByName);
  context->pulse.pa_context_get_source_info_by_name = reinterpret_cast<ma_proc>(&SourceByName);
  return result;
}

}  // namespace tovami::platform::audio

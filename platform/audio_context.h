// The audio library's context as every microphone and sound output here opens it.
#pragma once

struct ma_context;

namespace tovami::platform::audio {

// ma_context_init, with PulseAudio's device lookups by name mended: when the device is gone (its
// sink or source unloaded a moment before), PulseAudio answers with no info and a negative
// end-of-list, which the library reads as a device and dereferences. Such an answer reaches the
// library as an empty end of list, so it says there is no device. Returns the library's ma_result;
// the context is closed with ma_context_uninit.
int OpenContext(ma_context* context);

}  // namespace tovami::platform::audio

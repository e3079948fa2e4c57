// The audio library's implementation, built once (its own warnings off).
#define MINIAUDIO_IMPLEMENTATION
#include "platform/miniaudio_config.h"

// Must not compile: the domain may not see the speech engine (or any layer above it).
#include "core/domain/errors.h"
#include "speech/core/error.h"

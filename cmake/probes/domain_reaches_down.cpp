// Must compile: the domain sees its own headers and those of the support library.
#include "core/domain/errors.h"
#include "core/support/error.h"

// Must be refused: a relative include would get round the include folders.
#include "../../speech/core/error.h"

// Must not compile: an adapter may not see the program's folders (the arrows go one way).
#include "desktop/infrastructure/keystore/keystore.h"
#include "desktop/internal/account/service.h"

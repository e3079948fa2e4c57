// The Tovami text service's class id: the module answers to it and every host asks for it.
#pragma once

#include "platform/tsf/tsf_api.h"

namespace tovami::platform::tsf {

inline constexpr CLSID kTovamiTextService = {0x0CF9199C, 0xBC90, 0x44F0, {0x93, 0x31, 0x47, 0x4F, 0xA6, 0x74, 0x22, 0x71}};

}  // namespace tovami::platform::tsf

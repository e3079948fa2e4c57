#include "platform/ip_address.h"

#include <arpa/inet.h>

namespace tovami::platform {

bool IsIpAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace tovami::platform

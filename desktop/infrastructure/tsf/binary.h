// The machine a program or library was built for, read from its header: Windows PE images
// (the product's own payload format) and ELF files (this build's payload).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/support/error.h"

namespace tovami::tsf {

inline constexpr std::uint16_t kPEMachineAMD64 = 0x8664;
inline constexpr std::uint16_t kELFMachineX86_64 = 62;

// The machine field of a PE image; an error when the bytes are not one.
support::Result<std::uint16_t> PEMachine(std::string_view bytes);
// The machine field of a 64-bit little-endian ELF file; an error when the bytes are not one.
support::Result<std::uint16_t> ELFMachine(std::string_view bytes);

// Whether a binary parses (PE or ELF) and, when it does, whether it is for x86-64.
struct BinaryKind {
  bool Parsed = false;
  bool X64 = false;
  support::Err Error;  // why it did not parse
};
BinaryKind InspectBinary(std::string_view bytes);

}  // namespace tovami::tsf

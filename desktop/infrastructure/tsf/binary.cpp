/*
 * Reads the target machine from the headers of PE and ELF images held in memory. InspectBinary
 * tries PE first, then ELF, and reduces the answer to parsed or not and x86-64 or not.
 */
#include "desktop/infrastructure/tsf/binary.h"

#include <cstring>

namespace tovami::tsf {
namespace {

// Little-endian, built from the highest byte down. The caller must have checked that four bytes
// exist at that position.
std::uint32_t U32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

}  // namespace

support::Result<std::uint16_t> PEMachine(std::string_view b) {
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return support::Fail(support::NewError("invalid PE file: no DOS header"));
  const std::uint32_t pe = U32(b, 0x3C);
  // Testing pe against the size first keeps the unsigned subtraction from wrapping when the offset
  // points past the end.
  if (pe > b.size() || b.size() - pe < 24) return support::Fail(support::NewError("invalid PE file: header out of range"));
  if (b.compare(pe, 4, std::string_view("PE\0\0", 4)) != 0) {
    return support::Fail(support::NewError("invalid PE file: no PE signature"));
  }
  return U16(b, pe + 4);
}

support::Result<std::uint16_t> ELFMachine(std::string_view b) {
  if (b.size() < 64 || b.compare(0, 4, "\x7f" "ELF") != 0) return support::Fail(support::NewError("invalid ELF file"));
  if (b[4] != 2 || b[5] != 1) return support::Fail(support::NewError("invalid ELF file: not 64-bit little-endian"));
  return U16(b, 18);
}

BinaryKind InspectBinary(std::string_view bytes) {
  BinaryKind kind;
  if (auto pe = PEMachine(bytes)) {
    kind.Parsed = true;
    kind.X64 = *pe == kPEMachineAMD64;
    return kind;
  } else if (auto elf = ELFMachine(bytes)) {
    kind.Parsed = true;
    kind.X64 = *elf == kELFMachineX86_64;
    return kind;
  } else {
    // When neither format fits, the PE error is the one kept, so plain text reports a missing DOS
    // header.
    kind.Error = pe.error();
  }
  return kind;
}

}  // namespace tovami::tsf

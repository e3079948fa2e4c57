// The instruction sets the engine's own CPU kernels (and the keyboard ranker's) have builds for,
// and the one place that picks among them at run time. The kernels ask `uses` on every call, so
// a cap set by a test or by SPEECH_INSTRUCTION_SET takes effect at once; choices made when a
// model loads (which weights to pack) follow the cap in force at that load. ggml's own kernels are built once for the
// x86-64 baseline with AVX2, FMA and F16C and are not chosen here.
#pragma once

#include <optional>
#include <string_view>

namespace speech {

// In order: a set includes the ones before it.
enum class InstructionSet : int {
  generic = 0,  // plain code, any processor
  avx2 = 1,     // AVX2 and FMA
  avx512 = 2,   // AVX-512F and AVX-512VL besides
};

// The widest set this processor runs.
InstructionSet cpu_instruction_set();

// The set the kernels use: the processor's, capped by SPEECH_INSTRUCTION_SET (generic, avx2 or
// avx512, read at the first call) or by cap_instruction_set.
InstructionSet instruction_set();

inline bool uses(InstructionSet set) { return static_cast<int>(instruction_set()) >= static_cast<int>(set); }

// Caps the set from now on (avx512 lifts every cap) and returns the cap it replaces.
InstructionSet cap_instruction_set(InstructionSet cap);

const char* instruction_set_name(InstructionSet set);

// "generic", "avx2" or "avx512"; anything else gives nothing.
std::optional<InstructionSet> parse_instruction_set(std::string_view text);

}  // namespace speech

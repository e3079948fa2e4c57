// Unicode data generated at build time from the Unicode Character Database (unicode_tables.py).
// Every table is sorted by code point so that lookups search by halves.
#pragma once

#include <cstdint>
#include <span>

namespace speech::unicode {

// Normalisation entries carry the Unicode version they came in: 9 (in 9.0) or 13 (10.0 to 13.0).
struct Decomposition {
  uint32_t code_point;
  uint32_t first;  // index into decomposition_code_points
  uint8_t length;
  bool compatibility;
  uint8_t version;
};

struct CombiningRange {
  uint32_t first;
  uint32_t last;
  uint8_t combining_class;
  uint8_t version;
};

// Sorted by (first, second).
struct Composite {
  uint32_t first;
  uint32_t second;
  uint32_t composite;
  uint8_t version;
};

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

extern const uint32_t decomposition_code_points[];
extern const std::span<const Decomposition> decompositions;
extern const std::span<const CombiningRange> combining_classes;
extern const std::span<const Composite> composites;
// General categories L*, M* and N* of Unicode 15.0.
extern const std::span<const CodePointRange> letters;
extern const std::span<const CodePointRange> marks;
extern const std::span<const CodePointRange> numbers;

}  // namespace speech::unicode

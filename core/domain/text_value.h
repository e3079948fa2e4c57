// A text-valued type of the domain (a scene, a punctuation mode, ...): a distinct type per
// vocabulary so that values of two vocabularies cannot be mixed up.
#pragma once

#include <compare>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tovami::domain {

template <typename Derived>
class TextValue {
 public:
  TextValue() = default;
  explicit TextValue(std::string value) : value_(std::move(value)) {}
  explicit TextValue(const char* value) : value_(value) {}
  explicit TextValue(std::string_view value) : value_(value) {}

  const std::string& Text() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Derived& a, const Derived& b) { return a.Text() == b.Text(); }
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) {
    return a.Text() <=> b.Text();
  }
  // Test failures show the text ("MODEL_MISSING"), not the bytes of the object.
  friend void PrintTo(const Derived& v, std::ostream* os) { *os << '"' << v.Text() << '"'; }

 private:
  std::string value_;
};

}  // namespace tovami::domain

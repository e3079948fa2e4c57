/*
 * Reads typed members out of a JSON object for callers that tolerate gaps. Each reader fetches the
 * member and, when it is absent or null, reports success and leaves the output untouched, so a
 * default set beforehand survives. A member of the wrong type is an error naming its key, and the
 * output again keeps its old value.
 */
#include "core/domain/json_read.h"

#include <cmath>

#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::domain::internal {

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* hit = support::FindKey(object, key);
  if (hit == nullptr || hit->is_null()) return nullptr;
  return hit;
}

support::Err WrongType(std::string_view key, std::string_view want) {
  return support::NewError("json: " + support::Quote(key) + " is not " + std::string(want));
}

support::Err RequireObject(const nlohmann::json& json, std::string_view what) {
  if (json.is_object()) return nullptr;
  return support::NewError("json: " + std::string(what) + " is not an object");
}

support::Err ReadString(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return nullptr;
  if (!v->is_string()) return WrongType(key, "a string");
  out = v->get<std::string>();
  return nullptr;
}

support::Err ReadBool(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return nullptr;
  if (!v->is_boolean()) return WrongType(key, "a boolean");
  out = v->get<bool>();
  return nullptr;
}

support::Err ReadInt(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return nullptr;
  if (v->is_number_integer()) {
    // The value 9223372036854775808 is held as unsigned, and reading it as signed would turn it
    // negative.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return WrongType(key, "an integer in range");
    }
    out = v->get<std::int64_t>();
    return nullptr;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Integral values written with an exponent or fraction (1e3, 2.0) still count.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return nullptr;
    }
  }
  return WrongType(key, "an integer");
}

support::Err ReadStrings(const nlohmann::json& object, std::string_view key,
                         std::vector<std::string>& out) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return WrongType(key, "a list of strings");
  // Items are gathered aside, so a bad item late in the list does not leave out half filled.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return WrongType(key, "a list of strings");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return nullptr;
}

}  // namespace tovami::domain::internal

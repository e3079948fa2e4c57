// Internal to the domain package: lenient reading of JSON objects, keys matched by
// `support::FindKey`, null counted as absent. New code reads with `support::ObjectReader`; this
// stays only for the callers not yet moved to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace tovami::domain::internal {

// The value of the member for `key`, or null when absent or null.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

// Each reads the member into `out` when present; an error when it has the wrong type.
support::Err ReadString(const nlohmann::json& object, std::string_view key, std::string& out);
support::Err ReadBool(const nlohmann::json& object, std::string_view key, bool& out);
support::Err ReadInt(const nlohmann::json& object, std::string_view key, std::int64_t& out);
support::Err ReadStrings(const nlohmann::json& object, std::string_view key,
                         std::vector<std::string>& out);
support::Err WrongType(std::string_view key, std::string_view want);
support::Err RequireObject(const nlohmann::json& json, std::string_view what);

}  // namespace tovami::domain::internal

// Structured output: the schema a caller asks for, its rewrite into the strict dialect the
// providers' structured-output modes accept, and the check of a decoded reply against it.
#pragma once

#include <set>
#include <string>

#include "telvano/value.h"

namespace tovami::telvano {

struct OutputSchema {
  std::string Name;
  Json Schema = Json::object();
};

// Closes every object schema; with `full` also makes every property required, drops null
// defaults, flattens single allOf and inlines references that have siblings.
Result<Json> StrictSchema(const Json& schema, bool full);

// Checks `value` against `schema` (JSON Schema, draft 2020-12 unless "$schema" names draft-07
// or older); references must stay inside the schema.
Err ValidateOutput(const Json& schema, const Json& value);

}  // namespace tovami::telvano

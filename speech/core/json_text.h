// Small text writers shared by the model information, the request layer and the families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace speech {

// The JSON string literal of the bytes: control bytes escaped, UTF-8 passed as it is.
std::string json_quote(std::string_view bytes);
// The shortest "%g" text that reads back as the same double, in fixed form for moderate
// magnitudes; "null" when not finite.
std::string json_number(double value);
// "synthesis", "recognition", "detection"; a logic error for any other task.
std::string task_name(int32_t task);

}  // namespace speech

// The one error record, OpenAI's error object, and the failures it is made of.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "speech/server/api_error.h"

namespace speech::server {
namespace {

TEST(ApiError, WritesOpenAIsObject) {
  // Covers the escapes of quote, backslash, newline and a control byte, while é passes through as
  // UTF-8. The empty param must come out as null, not as "".
  EXPECT_EQ(error_document({503, "a \"q\" \\ \n \x01 é", "", "model_loading"}),
            "{\"error\":{\"message\":\"a \\\"q\\\" \\\\ \\n \\u0001 é\",\"type\":\"server_error\",\"param\":null,"
            "\"code\":\"model_loading\"}}");
  // 499 is the last status below the server_error boundary at 500.
  EXPECT_EQ(error_object({499, "m", "p", ""}),
            "{\"message\":\"m\",\"type\":\"invalid_request_error\",\"param\":\"p\",\"code\":null}");
  struct Case {
    const char* word;
    const char* option;
    int32_t status;
    const char* code;
    const char* param;
  };
  // One row for each branch of the mapping. "text" and "audio" are renamed, "speed" is not, and
  // "io" takes the fallback that keeps the word as its code.
  for (const Case& c : {Case{"invalid_argument", "text", 400, "invalid_value", "input"},
                        Case{"unsupported", "audio", 400, "unsupported_parameter", "file"},
                        Case{"out_of_range", "speed", 400, "unsupported_value", "speed"},
                        Case{"io", "", 500, "io", ""}}) {
    const openai::ApiError e = api_error_from_failure(worker::Failure(c.word, c.option, "why"));
    EXPECT_EQ(e.status, c.status) << c.word;
    EXPECT_EQ(e.code, c.code) << c.word;
    EXPECT_EQ(e.param, c.param) << c.word;
  }
  // Through api_error_of the same kind of failure gets the session path in front of its option.
  const openai::ApiError language =
      api_error_of(std::make_exception_ptr(worker::Failure("unsupported", "language", "no")));
  EXPECT_EQ(language.param, "session.audio.input.transcription.language");
  // bad_alloc is neither an ApiError nor a Failure, so it lands in the std::exception handler.
  const openai::ApiError memory = api_error_of(std::make_exception_ptr(std::bad_alloc()));
  EXPECT_EQ(memory.status, 500);
  EXPECT_EQ(memory.code, "internal");
}

}  // namespace
}  // namespace speech::server

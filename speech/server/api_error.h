// The server's one error record, written as OpenAI's error object, and how engine failures and
// other exceptions become one.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "speech/worker/failure.h"

namespace httplib {
struct Response;
}

namespace speech::server {

namespace openai {
// Thrown and caught by value; not a std::exception, so a catch of those does not take it.
struct ApiError {
  int32_t status = 500;
  std::string message;
  std::string param;
  std::string code;
};
}  // namespace openai

openai::ApiError bad_request(std::string code, std::string param, std::string message);
// {"message","type","param","code"} without blanks.
std::string error_object(const openai::ApiError& error);
std::string error_document(const openai::ApiError& error);
void send_api_error(httplib::Response& response, const openai::ApiError& error);
openai::ApiError api_error_from_failure(const worker::Failure& failure);
// For Realtime sessions: anything thrown, as an error record.
openai::ApiError api_error_of(std::exception_ptr error);

}  // namespace speech::server

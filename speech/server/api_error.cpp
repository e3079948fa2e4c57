/*
 * Turns failures into one error record and writes that record as JSON for HTTP responses. Engine
 * failures are mapped to a status and code by their failure word, and other exceptions become
 * status 500. The writers nest: the object is wrapped into a document, which becomes the response
 * body.
 */
#include "speech/server/api_error.h"

#include <httplib.h>

#include "speech/worker/json.h"

namespace speech::server {

using worker::json_quote;

openai::ApiError bad_request(std::string code, std::string param, std::string message) {
  // The record's fields are in the order status, message, param, code, so the arguments are not
  // passed on in the order they came.
  return {400, std::move(message), std::move(param), std::move(code)};
}

std::string error_object(const openai::ApiError& error) {
  std::string out = "{\"message\":" + json_quote(error.message) + ",\"type\":\"";
  out += error.status >= 500 ? "server_error" : "invalid_request_error";
  out += "\",\"param\":" + (error.param.empty() ? std::string("null") : json_quote(error.param));
  out += ",\"code\":" + (error.code.empty() ? std::string("null") : json_quote(error.code)) + "}";
  return out;
}

std::string error_document(const openai::ApiError& error) { return "{\"error\":" + error_object(error) + "}"; }

void send_api_error(httplib::Response& response, const openai::ApiError& error) {
  response.status = error.status;
  response.set_content(error_document(error), "application/json");
}

openai::ApiError api_error_from_failure(const worker::Failure& failure) {
  openai::ApiError error;
  error.message = failure.what();
  error.param = failure.option();
  // The engine's option names become the request's field names; other names pass unchanged.
  if (error.param == "text") error.param = "input";
  if (error.param == "audio") error.param = "file";
  const std::string& word = failure.code();
  if (word == "invalid_argument") {
    error.status = 400;
    error.code = "invalid_value";
  } else if (word == "unsupported") {
    error.status = 400;
    error.code = "unsupported_parameter";
  } else if (word == "out_of_range") {
    error.status = 400;
    error.code = "unsupported_value";
  } else {
    // An unlisted word is kept as the code, so "io" gives status 500 with code "io".
    error.status = 500;
    error.code = word;
  }
  return error;
}

// Rethrows to sort by type, so `thrown` must hold an exception: rethrowing a null pointer is
// undefined.
openai::ApiError api_error_of(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const openai::ApiError& error) {
    return error;
  } catch (const worker::Failure& failure) {
    openai::ApiError error = api_error_from_failure(failure);
    // Tests the failure's own option, before any renaming, and replaces the param with the
    // session's full path.
    if (failure.option() == "language" || failure.option() == "prompt") {
      error.param = "session.audio.input.transcription." + failure.option();
    }
    return error;
  } catch (const std::exception& e) {
    return {500, e.what(), "", "internal"};
  } catch (...) {
    return {500, "an unknown exception", "", "internal"};
  }
}

}  // namespace speech::server

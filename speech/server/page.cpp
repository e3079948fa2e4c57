#include "speech/server/page.h"

#include <httplib.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string_view>

#include "platform/speech/speech_page.h"
#include "speech/core/text.h"
#include "speech/server/speech_body.h"
#include "speech/worker/json.h"

namespace speech::server {

using worker::json_quote;

const char* const kPageOffMessage =
    "The page of speech serve, which fetches and loads models, is on only while the server listens on 127.0.0.1, ::1 "
    "or localhost, so that no other machine reaches it. Run speech serve --open on the machine you use, or reach a "
    "server on another machine through SSH with the same port at both ends: ssh -L 8080:127.0.0.1:8080 HOST, run "
    "speech serve there without --host, and open the address it prints.";

namespace {

const char* const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; media-src "
    "'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A path in the temporary folder; its file is removed when the object goes, if this object
// made it.
class TemporaryFile {
 public:
  TemporaryFile() {
    std::random_device random;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    path_ = std::filesystem::temp_directory_path() / ("speech-" + std::string(digits) + ".wav");
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!made_) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // False when the file could not be made whole; what was made is removed with the object.
  bool write(std::string_view bytes) {
    return tovami::platform::write_new_private_file(path_.string(), bytes, &made_) == nullptr;
  }

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

// RIFF/WAVE by its first twelve bytes: recordings only, never a model's or a voice's file.
bool is_riff_wave(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

}  // namespace

const PageFile* find_page_file(std::string_view name) {
  for (const PageFile& file : page_files()) {
    if (name == file.name) return &file;
  }
  return nullptr;
}

bool page_guard(const RequestGuard& guard, const httplib::Request& request, httplib::Response& response) {
  if (!guard.loopback()) {
    send_api_error(response, {404, kPageOffMessage, "", "page_off"});
    return false;
  }
  if (auto refusal = guard.check_host(request)) {
    send_api_error(response, *refusal);
    return false;
  }
  return true;
}

void send_page_file(const PageFile& file, httplib::Response& response) {
  const std::string_view name = file.name;
  const char* type = ends_with(name, ".html")  ? "text/html; charset=utf-8"
                     : ends_with(name, ".css") ? "text/css; charset=utf-8"
                                               : "text/javascript; charset=utf-8";
  response.set_content(reinterpret_cast<const char*>(file.bytes), file.length, type);
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Cache-Control", "no-cache");
}

void serve_page_root(const RequestGuard& guard, const httplib::Request& request, httplib::Response& response) {
  if (!guard.loopback()) {
    response.status = 404;
    response.set_content(std::string("<!doctype html>\n<meta charset=\"utf-8\">\n<title>Vosquet</title>\n<p>") +
                             kPageOffMessage + "</p>\n",
                         "text/html; charset=utf-8");
    return;
  }
  if (!page_guard(guard, request, response)) return;
  const PageFile* index = find_page_file("index.html");
  if (index == nullptr) {
    send_api_error(response, {404, "The page has no file \"index.html\".", "", ""});
    return;
  }
  send_page_file(*index, response);
  response.set_header("Content-Security-Policy", kContentSecurityPolicy);
  response.set_header("Referrer-Policy", "no-referrer");
}

void serve_page_asset(const RequestGuard& guard, const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1];
  const PageFile* file = find_page_file(name);
  if (!page_guard(guard, request, response)) return;
  if (file == nullptr) {
    send_api_error(response, {404, "The page has no file " + json_quote(name) + ".", "", ""});
    return;
  }
  send_page_file(*file, response);
}

namespace {

// Each voice costs the model its name in every copy of its description, and a request's log
// line and answer carry it too: a page voice has a short, printable name.
constexpr size_t kPageVoices = 32;
constexpr size_t kVoiceNameBytes = 64;

// Why the name cannot be a voice's, or empty when it can: UTF-8 without control, format or
// line and paragraph separator characters (no text read backwards, no invisible part, no line
// break in the log), nor slashes or backslashes, at most kVoiceNameBytes bytes once the blanks
// at its ends (every space separator: U+0020, NBSP, U+3000…) are trimmed into `name`.
std::string voice_name_fault(std::string& name) {
  const std::string rule = "; give it a name of at most " + std::to_string(kVoiceNameBytes) +
                           " bytes of letters, digits, blanks and punctuation other than / and \\.";
  auto code_points = decode_utf8(name);
  if (!code_points) return "The voice's \"name\" is not UTF-8" + rule;
  // One name however its accents were composed: "café" in NFC and in NFD is one voice.
  const std::optional<std::string> composed = composed_text(name);
  if (!composed) return "The voice's \"name\" cannot be composed to NFC here" + rule;
  if (*composed != name) {
    name = *composed;
    code_points = decode_utf8(name);
  }
  const auto blank = [](uint32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; };
  size_t first = 0;
  size_t end = code_points->size();
  while (first < end && blank((*code_points)[first])) ++first;
  while (end > first && blank((*code_points)[end - 1])) --end;
  if (first > 0 || end < code_points->size()) {
    *code_points = CodePoints(code_points->begin() + static_cast<std::ptrdiff_t>(first),
                              code_points->begin() + static_cast<std::ptrdiff_t>(end));
    name = encode_utf8(*code_points);
  }
  if (name.empty()) return "The voice's \"name\" is empty" + rule;
  if (name.size() > kVoiceNameBytes) {
    return "The voice's \"name\" is " + std::to_string(name.size()) + " bytes long" + rule;
  }
  for (const uint32_t c : *code_points) {
    const auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_CONTROL_CHAR) return "The voice's \"name\" holds a control character" + rule;
    if (type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return std::string("The voice's \"name\" holds ") + code +
             ", a character that is not shown but hides, reorders or breaks the text around it" + rule;
    }
    if (c == '/' || c == '\\') return "The voice's \"name\" holds a slash or a backslash" + rule;
  }
  // Fillers (U+3164), blank patterns (U+2800), marks alone and placeholders show nothing to
  // tell one voice from another: a name holds a letter or a digit.
  const bool told = std::any_of(code_points->begin(), code_points->end(), [](uint32_t c) {
    const auto code = static_cast<UChar32>(c);
    return (U_GET_GC_MASK(code) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 &&
           !u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  });
  if (!told) return "The voice's \"name\" has no letter or digit to tell it by" + rule;
  return "";
}

}  // namespace

void add_recorded_voice(ModelTable& table, const std::vector<FormPart>& parts, httplib::Response& response) {
  const std::shared_ptr<Served> served = table.held(0);
  if (!served) {
    send_api_error(response, {409, "No speech synthesis model is in place to add a voice to; pick one first.", "",
                              "model_not_found"});
    return;
  }
  const FormPart* name = nullptr;
  const FormPart* file = nullptr;
  for (const FormPart& part : parts) {
    if (name == nullptr && !part.is_file && part.name == "name") name = &part;
    if (file == nullptr && part.is_file && part.name == "file") file = &part;
  }
  if (name == nullptr || file == nullptr) {
    send_api_error(response, bad_request("missing_required_parameter", "file",
                                         "Send a multipart form with the voice's \"name\" and its recording as the "
                                         "WAVE file \"file\"."));
    return;
  }
  std::string voice = name->content;
  if (const std::string fault = voice_name_fault(voice); !fault.empty()) {
    send_api_error(response, bad_request("invalid_value", "name", fault));
    return;
  }
  // The place is taken before the voice is made, so that adds at once cannot pass the cap together.
  struct VoicePlace {
    std::atomic<size_t>& count;
    bool kept = false;
    ~VoicePlace() {
      if (!kept) count.fetch_sub(1);
    }
  } place{served->page_voices};
  if (served->page_voices.fetch_add(1) >= kPageVoices) {
    send_api_error(response, bad_request("invalid_value", "name",
                                         served_name(*served) + " holds " + std::to_string(kPageVoices) +
                                             " voices made here, as many as it takes; load it again to start over."));
    return;
  }
  if (!is_riff_wave(file->content)) {
    send_api_error(response, bad_request("unsupported_value", "file",
                                         "The recording \"file\" is not a WAVE file (RIFF/WAVE); a voice is made from "
                                         "a recording, so send it as a WAVE file."));
    return;
  }
  TemporaryFile recording;
  const std::string where = recording.path().string();
  if (!recording.write(file->content)) {
    // The server's own paths are for its log, not for the client.
    server_log_line("cannot write a recording to " + where);
    send_api_error(response, {500, "The server cannot keep the recording for a moment; see its log.", "", "io"});
    return;
  }
  try {
    served->add_voice_file(voice, where);
  } catch (const worker::Failure& failure) {
    openai::ApiError error = api_error_from_failure(failure);
    // The recording's temporary file stands for the upload: a fault of it is the client's.
    if (failure.option() == "path") {
      error.param = "file";
      if (failure.code() == "model_file") {
        error.status = 400;
        error.code = "invalid_value";
      }
    }
    for (size_t at = error.message.find(where); at != std::string::npos; at = error.message.find(where, at)) {
      error.message.replace(at, where.size(), "the recording \"file\"");
    }
    send_api_error(response, error);
    return;
  }
  place.kept = true;
  server_log_line("Added the voice " + voice + " to " + served_name(*served));
  response.status = 200;
  response.set_content("{\"held\":" + held_model_json(*served) + "}", "application/json");
}

void open_browser(const std::string& address) {
  tovami::platform::open_in_browser(address, [](int status) {
    if (status == 0) return;
    server_log_line("Cannot open a browser (error " + std::to_string(status) + "); open the address above in one");
  });
}

void add_page_routes(RouteContext& context, httplib::Server& server) {
  const RequestGuard& guard = context.guard;
  ModelTable& table = context.table;
  server.Get("/", [&guard](const httplib::Request& request, httplib::Response& response) {
    serve_page_root(guard, request, response);
  });
  server.Get(R"(/page/([a-z0-9-]+\.(?:js|css)))", [&guard](const httplib::Request& request, httplib::Response& response) {
    serve_page_asset(guard, request, response);
  });
  server.Get("/speech/models", [&guard, &table](const httplib::Request& request, httplib::Response& response) {
    if (page_guard(guard, request, response)) page_models(table, request, response);
  });
  server.Post("/speech/load", [&context](const httplib::Request& request, httplib::Response& response) {
    if (page_guard(context.guard, request, response)) page_load(context, request, response);
  });
  // The form is read as it comes, before the guard as the library would read it.
  server.Post("/speech/voices", [&guard, &table](const httplib::Request& request, httplib::Response& response,
                                                 const httplib::ContentReader& body) {
    std::vector<FormPart> parts;
    if (!read_form_parts(request, body, parts)) {
      if (response.status < 400) response.status = 400;
      return;
    }
    if (page_guard(guard, request, response)) add_recorded_voice(table, parts, response);
  });
}

}  // namespace speech::server

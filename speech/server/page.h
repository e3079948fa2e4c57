// The page's routes: its files from memory, the guard that keeps them to a loopback server,
// the catalogue and load routes with their event stream, voices from recordings, and opening
// the page in the user's browser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/server/form_reader.h"
#include "speech/server/front.h"
#include "speech/server/page_files.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace speech::server {

void add_page_routes(RouteContext& context, httplib::Server& server);

// True lets the request through; false means the refusal has been answered.
bool page_guard(const RequestGuard& guard, const httplib::Request& request, httplib::Response& response);
void send_page_file(const PageFile& file, httplib::Response& response);
void serve_page_root(const RequestGuard& guard, const httplib::Request& request, httplib::Response& response);
void serve_page_asset(const RequestGuard& guard, const httplib::Request& request, httplib::Response& response);
// A voice made of the recording of a /speech/voices form, read already.
void add_recorded_voice(ModelTable& table, const std::vector<FormPart>& parts, httplib::Response& response);

void page_models(ModelTable& table, const httplib::Request& request, httplib::Response& response);
// A load's fetch also stops once the server is stopping.
void page_load(RouteContext& context, const httplib::Request& request, httplib::Response& response);

std::string held_model_json(Served& served);
std::string task_state_json(ModelTable& table, int32_t task);

// The shared record of one page load: a load that never reached its swap clears the loading
// mark when the last reference goes.
struct Replacing {
  Replacing(ModelTable& table, int32_t task) : table(table), task(task) {}
  Replacing(const Replacing&) = delete;
  Replacing& operator=(const Replacing&) = delete;
  ~Replacing();
  ModelTable& table;
  int32_t task;
  bool began = false;
};

// Opens the address in the user's default browser; a failure is only logged.
void open_browser(const std::string& address);

extern const char* const kPageOffMessage;

}  // namespace speech::server

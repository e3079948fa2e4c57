// GET /speech/models and POST /speech/load: the catalogue beside the held models, and a load
// by catalogue name reported as server-sent events.
#include <httplib.h>

#include <atomic>
#include <stdexcept>

#include "speech/server/page.h"
#include "speech/store/commands.h"
#include "speech/store/fetch.h"
#include "speech/store/source.h"
#include "speech/worker/front_end.h"
#include "speech/worker/json.h"

namespace speech::server {

using worker::Failure;
using worker::json_quote;
using worker::JsonValue;
using worker::UsageError;

Replacing::~Replacing() {
  if (!began) table.end_loading(task);
}

std::string held_model_json(Served& served) {
  const InfoRef info = served.info();
  return "{\"name\":" + (served.name().empty() ? std::string("null") : json_quote(served.name())) +
         ",\"path\":" + json_quote(served.path()) + ",\"defaults\":" + worker::options_json(served.defaults) +
         ",\"model\":" + speech_model_info_json(info.get()) + "}";
}

std::string task_state_json(ModelTable& table, int32_t task) {
  const ModelTable::SlotState state = table.state(task);
  return "{\"held\":" + (state.held ? held_model_json(*state.held) : std::string("null")) +
         ",\"replacing\":" + (state.loading.empty() ? std::string("null") : json_quote(state.loading)) + "}";
}

void page_models(ModelTable& table, const httplib::Request&, httplib::Response& response) {
  std::string out;
  try {
    out = "{\"catalog\":" + store::catalog_json();
  } catch (const Failure& failure) {
    send_api_error(response, api_error_from_failure(failure));
    return;
  }
  out += ",\"synthesis\":" + task_state_json(table, 0) + ",\"recognition\":" + task_state_json(table, 1) +
         ",\"detection\":" + task_state_json(table, 2) + "}";
  response.status = 200;
  response.set_content(out, "application/json");
}

namespace {

int32_t task_of(const store::CatalogModel& model) {
  if (model.task == "synthesis") return 0;
  if (model.task == "recognition") return 1;
  if (model.task == "detection") return 2;
  throw std::logic_error("the catalog gives " + model.name + " the task " + model.task +
                         ", which speech.h does not have");
}

bool send_event(httplib::DataSink& sink, const std::string& json) {
  if (!sink.is_writable()) return false;
  const std::string event = "data: " + json + "\n\n";
  return sink.write(event.data(), event.size());
}

openai::ApiError stream_error(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const Failure& failure) {
    return api_error_from_failure(failure);
  } catch (...) {
    return api_error_of(std::current_exception());
  }
}

std::string error_event(const openai::ApiError& error) {
  return "{\"type\":\"error\",\"error\":" + error_object(error) + "}";
}

// What the stream holds: it runs once, on the worker thread that writes the response.
struct LoadStream {
  ModelTable& table;
  const std::atomic<bool>& stopping;
  store::CatalogPin pin;
  int32_t task;
  std::shared_ptr<Replacing> replacing;
  bool ran = false;
};

bool load_stream(LoadStream& load, httplib::DataSink& sink) {
  if (load.ran) return false;
  load.ran = true;
  // Dropped on every way out, so that a load that never reached its swap clears its mark
  // before the answer's end is written.
  std::shared_ptr<Replacing> replacing = std::move(load.replacing);
  bool connected = true;
  const auto finish = [&](const std::string& last) {
    if (!last.empty() && connected) connected = send_event(sink, last);
    replacing.reset();
    sink.done();
    return true;
  };
  std::string path;
  try {
    // As `speech serve NAME` gets it: fetched, or made from its model's source.
    path = store::get_model_file(
        load.pin,
        [&](uint64_t done, uint64_t total) {
          if (connected) {
            connected = send_event(sink, "{\"type\":\"fetch\",\"done\":" + std::to_string(done) +
                                             ",\"total\":" + std::to_string(total) + "}");
          }
          return connected && !load.stopping.load();
        },
        [&](const std::string& note) {
          if (connected) connected = send_event(sink, "{\"type\":\"note\",\"message\":" + json_quote(note) + "}");
        },
        [&] { return connected && sink.is_writable() && !load.stopping.load(); });
  } catch (...) {
    // Whatever stops the fetch ends the stream with its error; nothing escapes the writer.
    return finish(error_event(stream_error(std::current_exception())));
  }
  if (connected) connected = send_event(sink, "{\"type\":\"load\"}");
  if (!connected) return finish("");
  replacing->began = true;
  std::shared_ptr<Served> served;
  try {
    served = load.table.replace(load.task, path);
  } catch (...) {
    return finish(error_event(stream_error(std::current_exception())));
  }
  const InfoRef info = served->info();
  server_log_line(worker::loaded_message({info.get()}, served->load_seconds()));
  return finish("{\"type\":\"loaded\",\"task\":\"" + task_word(load.task) + "\",\"held\":" + held_model_json(*served) +
                "}");
}

// {"model": NAME}: a name of the catalog is short.
constexpr worker::JsonBounds kLoadBodyBounds{4096, 4, 2};

openai::ApiError load_body_refused() {
  return bad_request("invalid_value", "model", "Send {\"model\": NAME}, the name of a model of the catalog.");
}

}  // namespace

void page_load(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  ModelTable& table = context.table;
  std::string name;
  try {
    const JsonValue body = worker::parse_json(request.body, kLoadBodyBounds);
    if (body.kind != JsonValue::object || body.members.size() != 1 || body.members[0].first != "model" ||
        body.members[0].second.kind != JsonValue::string) {
      send_api_error(response, load_body_refused());
      return;
    }
    name = body.members[0].second.text;
  } catch (const std::invalid_argument&) {
    send_api_error(response, load_body_refused());
    return;
  }
  if (store::is_gguf_path(name)) {
    send_api_error(response, bad_request("invalid_value", "model",
                                         "The page loads the models of the catalog alone, by the names speech models "
                                         "lists; give speech serve a model file on its command line."));
    return;
  }
  store::CatalogPin pin;
  try {
    pin = store::lookup_pin(name);
  } catch (const UsageError& error) {
    send_api_error(response, {404, error.what(), "model", "model_not_found"});
    return;
  }
  const int32_t task = task_of(*pin.model);
  std::string recorded;
  if (!table.begin_loading(task, store::pin_name(pin), &recorded)) {
    send_api_error(response, {409,
                              "The speech " + task_word(task) + " model is being replaced by " + recorded +
                                  "; wait until it is in place.",
                              "model", "model_loading"});
    return;
  }
  auto load = std::make_shared<LoadStream>(LoadStream{table, context.stopping, pin, task, std::make_shared<Replacing>(table, task)});
  response.set_header("Cache-Control", "no-cache");
  response.set_chunked_content_provider(
      "text/event-stream", [load](size_t, httplib::DataSink& sink) { return load_stream(*load, sink); });
}

}  // namespace speech::server

/*
 * Runs a ticket queue in front of each loaded model and keeps at most one model per task in a
 * table of slots. A request looks its model up here, takes a ticket from that model's queue, waits
 * until the serving number reaches it, and then passes the turn or abandons the ticket. A slot
 * also records the name of a load under way, which the lookups turn into a "try again" answer.
 * Models are handed out as shared pointers, so a request keeps its model alive after the slot lets
 * go, and a replacement waits for those requests. Models are opened outside the table's lock, so
 * lookups go on during a load.
 */
#include "speech/server/model_table.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "speech/worker/front_end.h"
#include "speech/worker/terminal.h"

namespace speech::server {

using worker::Failure;
using worker::UsageError;

// Tickets count up from 0, and so does serving_, so the first ticket has its turn at once. Each
// ticket must end in one pass or one abandon; one that is forgotten stops the queue when its
// number comes up.
uint64_t ModelQueue::take_ticket() {
  std::lock_guard lock(mutex_);
  return next_++;
}

// The result depends on the serving number alone: if the turn has come and the flag is set too,
// this returns true, and the caller has a turn to pass.
bool ModelQueue::wait_turn(uint64_t ticket, const std::atomic<bool>* stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return serving_ == ticket || (stop != nullptr && stop->load()); });
  return serving_ == ticket;
}

// A false result leaves the ticket in line, so the caller may wait again or abandon it.
bool ModelQueue::wait_turn_for(uint64_t ticket, std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, time, [&] { return serving_ == ticket; });
}

// Needs mutex_ held by the caller.
void ModelQueue::pass_locked() {
  // Steps over numbers given up earlier: with 4 serving and 5 and 6 abandoned, both are erased and
  // 7 is served.
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
  // Each waiter waits for a number of its own, so waking just one could wake the wrong one and
  // leave the next in turn asleep.
  changed_.notify_all();
}

void ModelQueue::pass() {
  std::lock_guard lock(mutex_);
  pass_locked();
}

// The turn may arrive between a waiter giving up and this call, so the serving number is compared
// under the lock. A ticket that is already being served passes on at once; a later one is
// remembered until its number comes up.
void ModelQueue::abandon(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket == serving_) {
    pass_locked();
  } else {
    abandoned_.insert(ticket);
  }
}

// Taking the mutex matters although nothing is changed: a stop flag is set outside it, and without
// the lock the notice could fall between a waiter's look at the flag and its sleep, and be lost.
void ModelQueue::wake() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

uint64_t ModelQueue::serving() {
  std::lock_guard lock(mutex_);
  return serving_;
}

bool ModelQueue::Turn::wait(const std::atomic<bool>* stop) {
  taken_ = queue_->wait_turn(ticket_, stop);
  return taken_;
}

// Safe to call early and again from the destructor, since only the first call acts. The queue is
// held by plain pointer and must outlive the Turn.
void ModelQueue::Turn::release() {
  if (released_) return;
  released_ = true;
  if (taken_) {
    queue_->pass();
  } else {
    queue_->abandon(ticket_);
  }
}

// The info is allocated by the C interface, so the shared pointer carries the matching free call;
// the cast is there because InfoRef points to const.
InfoRef info_of(const speech_model* model) {
  speech_model_info* info = nullptr;
  worker::check_status(speech_model_get_info(model, &info));
  return InfoRef(info, [](const speech_model_info* i) { speech_model_info_free(const_cast<speech_model_info*>(i)); });
}

// info_ is read through model_, not through the parameter, which has been moved from by then. This
// relies on model_ being declared before info_, as members are initialized in declaration order.
Served::Served(worker::ModelPtr model, std::string path, std::string name, double load_seconds)
    : model_(std::move(model)),
      path_(std::move(path)),
      name_(std::move(name)),
      created_(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()),
      load_seconds_(load_seconds),
      info_(info_of(model_.get())) {}

// Hands out a counted reference, so a caller's info stays valid when add_voice_file swaps in a
// newer one.
InfoRef Served::info() {
  std::lock_guard lock(info_mutex_);
  return info_;
}

void Served::add_voice_file(const std::string& voice, const std::string& file) {
  worker::check_status(speech_voice_add(model_.get(), voice.c_str(), file.c_str()));
  // Read before the lock is taken, so that info() is held up only for the swap.
  InfoRef fresh = info_of(model_.get());
  std::lock_guard lock(info_mutex_);
  info_ = std::move(fresh);
}

// The name the model reports for itself, which may differ from name(), the one it was opened
// under. A null name becomes an empty string.
std::string served_name(Served& served) {
  const char* name = speech_model_name(served.info().get());
  return name != nullptr ? name : "";
}

// The task numbers 0 to 2 also index slots_, by_task and the prefixes in task_flag, so a new task
// means changing those too.
std::string task_word(int32_t task) {
  switch (task) {
    case 0:
      return "synthesis";
    case 1:
      return "recognition";
    case 2:
      return "detection";
    default:
      throw std::logic_error("a task speech.h does not have");
  }
}

std::string task_endpoints(int32_t task) {
  switch (task) {
    case 0:
      return "/v1/audio/speech";
    case 1:
      return "/v1/audio/transcriptions";
    case 2:
      return "chunking_strategy of /v1/audio/transcriptions and server_vad of /v1/realtime";
    default:
      throw std::logic_error("a task speech.h does not have");
  }
}

std::string model_line(Served& served) {
  InfoRef info = served.info();
  std::string name = served_name(served);
  // Pads short names to 32 columns so that lines align; a longer name is kept whole and pushes the
  // rest right.
  if (name.size() < 32) name.append(32 - name.size(), ' ');
  const char* device = speech_model_info_device(info.get());
  char tail[64];
  std::snprintf(tail, sizeof tail, "%-11s  %-5s  %.2f s", task_word(speech_model_task(info.get())).c_str(),
                device != nullptr ? device : "", served.load_seconds());
  return name + "  " + worker::paint(6, tail, worker::Stream::error);
}

// Voices are dropped from the settings here, so no model opened by this table gets them. settings_
// is not changed afterwards, which lets open read it without the lock.
ModelTable::ModelTable(worker::ModelSettings settings) : settings_(std::move(settings)) { settings_.voices.clear(); }

// Call with mutex_ held. The range is checked before the cast, which would turn a negative task
// into a huge index.
ModelTable::Slot& ModelTable::slot(int32_t task) {
  if (task < 0 || task > 2) throw std::logic_error("a task speech.h does not have");
  return slots_[static_cast<size_t>(task)];
}

std::shared_ptr<Served> ModelTable::held(int32_t task) {
  std::lock_guard lock(mutex_);
  return slot(task).held;
}

std::string ModelTable::loading(int32_t task) {
  std::lock_guard lock(mutex_);
  return slot(task).loading;
}

std::vector<std::shared_ptr<Served>> ModelTable::all_held() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Served>> out;
  for (const Slot& s : slots_) {
    if (s.held) out.push_back(s.held);
  }
  return out;
}

// The test and the record happen under one lock, so two callers cannot both claim a task. An empty
// loading name means no load, so the name given must not be empty. After true, replace or
// end_loading has to clear it.
bool ModelTable::begin_loading(int32_t task, const std::string& name, std::string* recorded) {
  std::lock_guard lock(mutex_);
  Slot& s = slot(task);
  if (!s.loading.empty()) {
    if (recorded != nullptr) *recorded = s.loading;
    return false;
  }
  s.loading = name;
  return true;
}

// With a single lock for both reads, a load that finishes meanwhile cannot appear as neither held
// nor loading.
ModelTable::SlotState ModelTable::state(int32_t task) {
  std::lock_guard lock(mutex_);
  const Slot& s = slot(task);
  return {s.held, s.loading};
}

void ModelTable::end_loading(int32_t task) {
  std::lock_guard lock(mutex_);
  slot(task).loading.clear();
}

// The file's task is read first because it selects the settings: task 2 gets the detection
// settings, the others the table's own. The seconds recorded cover only the opening of the model.
std::shared_ptr<Served> ModelTable::open(const std::string& path, const std::string& name, int32_t* task) {
  speech_model_info* file_info = nullptr;
  worker::check_status(speech_model_file_info(path.c_str(), &file_info));
  *task = speech_model_task(file_info);
  speech_model_info_free(file_info);
  const auto start = std::chrono::steady_clock::now();
  const worker::ModelSettings settings = *task == 2 ? worker::detection_settings(settings_) : settings_;
  worker::ModelPtr model(worker::open_model(path, settings));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return std::make_shared<Served>(std::move(model), path, name, seconds);
}

std::shared_ptr<Served> ModelTable::add(const std::string& path, const std::string& name) {
  int32_t task = 0;
  std::shared_ptr<Served> served = open(path, name, &task);
  std::lock_guard lock(mutex_);
  Slot& s = slot(task);
  // Checked only after the load, because the task is known from the file. On a clash the held
  // model stays and the new one is released as the exception leaves.
  if (s.held) {
    throw UsageError("give one model of each task; " + s.held->path() + " and " + path + " are both speech " +
                     task_word(task) + " models");
  }
  s.held = served;
  return served;
}

namespace {

std::string task_flag(int32_t task, int32_t id) {
  static const char* const prefixes[] = {"tts", "asr", "vad"};
  // Cuts the leading two dashes so the prefix can go between: "--x" for task 0 becomes "--tts.x".
  std::string flag = worker::option_flag(id).substr(2);
  return std::string("--") + prefixes[task] + "." + flag;
}

}  // namespace

// Checks every option before setting any defaults: a general one needs at least one model that
// takes it, a task's own needs that very model. The defaults have no lock, so this must run before
// requests are served.
void ModelTable::apply_defaults(const worker::ParsedCommand& flags) {
  const std::vector<std::shared_ptr<Served>> held_now = all_held();
  std::array<std::shared_ptr<Served>, 3> by_task;
  for (const auto& served : held_now) by_task[static_cast<size_t>(speech_model_task(served->info().get()))] = served;
  for (const worker::OptionSetting& value : flags.options) {
    bool taken = false;
    for (const auto& served : held_now) taken = taken || speech_model_takes_option(served->info().get(), value.id) != 0;
    if (!taken) {
      const std::string name = worker::option_name(value.id);
      throw Failure("unsupported", name,
                    worker::option_flag(value.id) + " sets " + name +
                        " by default for the models given, and none of them takes it; `speech info` lists the options "
                        "a model takes");
    }
  }
  for (const worker::TaskOptionSetting& value : flags.task_options) {
    const std::string flag = task_flag(value.task, value.value.id);
    const auto& served = by_task.at(static_cast<size_t>(value.task));
    if (!served) {
      throw UsageError(flag + " sets a default for the model that " + task_endpoints(value.task) +
                       " uses, and none is given");
    }
    if (speech_model_takes_option(served->info().get(), value.value.id) == 0) {
      const std::string name = worker::option_name(value.value.id);
      throw Failure("unsupported", name,
                    served_name(*served) + " does not take " + name + ", which " + flag +
                        " sets; `speech info` lists the options a model takes");
    }
  }
  for (int32_t task = 0; task < 3; ++task) {
    const auto& served = by_task[static_cast<size_t>(task)];
    if (!served) continue;
    worker::OptionSettings own;
    for (const worker::TaskOptionSetting& value : flags.task_options) {
      if (value.task == task) own.push_back(value.value);
    }
    const worker::OptionSettings merged = worker::merge_options(flags.options, own);
    try {
      served->defaults = worker::options_from_flags(served->model(), merged);
    } catch (const Failure& failure) {
      // A refused value that came from a general flag gets a longer message listing the per-task
      // flags that would set it for one model, such as "--tts.x or --asr.x". Other failures go on
      // unchanged.
      bool general = false;
      int32_t id = 0;
      for (const worker::OptionSetting& value : flags.options) {
        if (worker::option_name(value.id) == failure.option()) {
          general = true;
          id = value.id;
        }
      }
      if (!general) throw;
      std::string alternatives;
      for (int32_t t = 0; t < 3; ++t) {
        const auto& other = by_task[static_cast<size_t>(t)];
        if (!other || speech_model_takes_option(other->info().get(), id) == 0) continue;
        if (!alternatives.empty()) alternatives += " or ";
        alternatives += task_flag(t, id);
      }
      throw Failure(failure.code(), failure.option(),
                    std::string(failure.what()) + "; " + worker::option_flag(id) +
                        " sets it for every model given that takes it, and " + alternatives + " for one alone");
    }
  }
}

// Expects begin_loading to have recorded the name, which it reads from the slot. The caller must
// hold no reference to the old model, or the wait below never ends.
std::shared_ptr<Served> ModelTable::replace(int32_t task, const std::string& path) {
  std::weak_ptr<Served> old;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    Slot& s = slot(task);
    old = s.held;
    s.held.reset();
    name = s.loading;
  }
  // The slot is already empty, so no new request can get the old model; this waits, without a
  // limit, for the last holder to drop it before the new one is opened. An empty slot has nothing
  // to wait for.
  while (!old.expired()) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
  try {
    int32_t opened_task = 0;
    std::shared_ptr<Served> served = open(path, name, &opened_task);
    if (opened_task != task) {
      throw Failure("model_file", "",
                    path + " is a speech " + task_word(opened_task) + " model, where the catalog says " +
                        task_word(task));
    }
    // Stored and cleared under one lock, so the slot goes straight from loading to held.
    std::lock_guard lock(mutex_);
    Slot& s = slot(task);
    s.held = served;
    s.loading.clear();
    return served;
  } catch (...) {
    // Clearing the name lets a later load begin. The old model is gone by now, so the slot stays
    // empty.
    end_loading(task);
    throw;
  }
}

// An empty result means the response is already filled in, and the caller should just return. A
// load under way gives 503 with a retry time; no model at all gives 404.
std::shared_ptr<Served> find_serving_model(ModelTable& table, bool serves_page, int32_t task,
                                           const httplib::Request& request, httplib::Response& response) {
  if (task == 2) throw std::logic_error("no endpoint takes a model of speech detection");
  if (auto served = table.held(task)) return served;
  const std::string word = "speech " + task_word(task);
  const std::string loading = table.loading(task);
  if (!loading.empty()) {
    response.set_header("Retry-After", "5");
    send_api_error(response, {503,
                              "The " + word + " model is being loaded (" + loading +
                                  "); send the request again once it is in place.",
                              "", "model_loading"});
    return nullptr;
  }
  std::string message = "This server holds no " + word + " model, which " + request.path + " is for";
  // Names the model of the other task, if held, to help a client that chose the wrong endpoint.
  const int32_t other = task == 0 ? 1 : 0;
  if (auto served = table.held(other)) {
    message += "; it holds " + served_name(*served) + ", a speech " + task_word(other) + " model, which " +
               task_endpoints(other) + " is for";
  }
  message += ". Give speech serve a " + word + " model";
  message += serves_page ? ", or pick one on its page." : ".";
  send_api_error(response, {404, message, "", ""});
  return nullptr;
}

// Follows the same order as find_serving_model, but a missing model is reported as a fault of the
// chunking_strategy parameter, since the request could do without it. recognition_name only fills
// in the example command.
std::shared_ptr<Served> find_detection_model(ModelTable& table, const std::string& recognition_name,
                                             httplib::Response& response) {
  if (auto served = table.held(2)) return served;
  const std::string loading = table.loading(2);
  if (!loading.empty()) {
    response.set_header("Retry-After", "5");
    send_api_error(response, {503,
                              "The speech detection model, which chunking_strategy needs, is being loaded (" + loading +
                                  "); send the request again once it is in place.",
                              "", "model_loading"});
    return nullptr;
  }
  send_api_error(response,
                 bad_request("unsupported_parameter", "chunking_strategy",
                             "chunking_strategy recognizes the regions where a speech detection model finds that "
                             "someone speaks, and this server holds none. Give speech serve one beside the recognition "
                             "model, as in speech serve " +
                                 recognition_name + " silero-vad, or leave chunking_strategy out."));
  return nullptr;
}

}  // namespace speech::server

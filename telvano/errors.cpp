#include "telvano/errors.h"

#include <exception>
#include <iostream>
#include <mutex>

#include "platform/http_client.h"

namespace tovami::telvano {

std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Err Failure(const ErrorKind& k, std::string message) {
  auto e = std::make_shared<Error>();
  e->Kind = k;
  e->Msg = std::move(message);
  return e;
}

const Error* AsError(const Err& err) { return support::FindIn<Error>(err); }

std::string RequestID(const Headers* headers) {
  if (headers == nullptr) return "";
  for (const char* name : {"X-Request-Id", "Request-Id", "X-Goog-Request-Id"}) {
    auto it = headers->find(name);
    if (it == headers->end()) continue;
    for (const auto& v : it->second) {
      if (!v.empty()) return v;
    }
  }
  return "";
}

Err ConnectionError(Err cause, const Headers* headers) {
  bool timeout = false;
  for (const support::ErrorBase* e = cause.get(); e != nullptr;) {
    if (auto* n = dynamic_cast<const platform::NetworkError*>(e); n != nullptr && n->Timeout()) timeout = true;
    Err next = e->Cause();
    e = next.get();
  }
  auto e = std::make_shared<Error>();
  e->Kind = timeout ? kind::kAPITimeout : kind::kAPIConnection;
  e->Msg = timeout ? "provider request timed out" : "provider connection failed";
  e->CauseErr = std::move(cause);
  if (headers != nullptr) e->HeaderTable = *headers;
  e->RequestID = RequestID(headers);
  return e;
}

namespace {
std::mutex log_mu;
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

std::string Describe(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

template <typename F>
auto Invoke(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    LogLine("telvano: extension callback panicked: " + Describe(std::current_exception()));
    return decltype(f())();
  }
}
}  // namespace

void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(log_mu);
  Sink() = std::move(sink);
}

void LogLine(const std::string& line) {
  std::lock_guard lock(log_mu);
  if (Sink()) Sink()(line);
  else std::cerr << line << '\n';
}

Observation::Observation(const Extensions& extensions, const std::string& provider, const std::string& operation,
                         const std::string& model)
    : extensions_(extensions) {
  for (auto& ext : extensions_) {
    states_.push_back(Invoke([&] { return ext->OnStart(provider, operation, model); }));
  }
}

void Observation::Retry(const Err& err, int64_t attempt, std::chrono::nanoseconds delay) {
  for (std::size_t i = 0; i < extensions_.size(); ++i) {
    Invoke([&] { extensions_[i]->OnRetry(states_[i], err, attempt, delay); });
  }
}

void Observation::Finish(const Err& err) {
  if (done_) return;
  done_ = true;
  for (std::size_t i = 0; i < extensions_.size(); ++i) {
    Invoke([&] { extensions_[i]->OnFinish(states_[i], response_, err); });
  }
}

}  // namespace tovami::telvano

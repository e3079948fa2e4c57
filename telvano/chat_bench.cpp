// Costs of the client against a loopback provider: a whole chat turn versus the same bytes
// posted by a bare libcurl handle, and a long stream through Stream versus reading it raw.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "platform/testing/loopback_server.h"
#include "telvano/chat.h"
#include "telvano/parser.h"

namespace tovami::telvano {
namespace {

using Clock = std::chrono::steady_clock;

// The same text is the server's answer to a whole turn and the input that BM_TurnWithoutNetwork
// parses directly, so both benchmarks decode equal bytes.
const std::string kReply =
    R"({"id":"r1","model":"m","choices":[{"message":{"content":"The quick brown fox jumps over the lazy dog."},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":10}})";

// Sets the length of the stream body and also the event count main divides by, so the printed rate
// follows a change made here.
constexpr int kStreamEvents = 20000;

// The body is built once, on the first call, and kept in a static; each call hands out a copy. An
// event takes 227 bytes (70 before the pad, 150 of pad, 5 closing, 2 newlines), so the whole is
// 20000 × 227 + 14 = 4,540,014 bytes.
std::string StreamBody() {
  static const std::string body = [] {
    std::string out;
    std::string pad(150, 'x');
    for (int i = 0; i < kStreamEvents; ++i) {
      // The two newlines that end an event sit in an ordinary literal because a raw string would
      // keep the backslashes as text.
      out += R"(data: {"id":"s","model":"m","choices":[{"index":0,"delta":{"content":")" + pad + R"("}}]})" "\n\n";
    }
    // Without this marker the chat stream counts as incomplete and the walk would end in an error.
    out += "data: [DONE]\n\n";
    return out;
  }();
  return body;
}

// One route answers both kinds of turn. It is registered before Start, so a request cannot arrive
// ahead of its handler.
struct Server {
  platform::testing::LoopbackServer srv;
  Server() {
    srv.Server().Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
      // The match is on exact text with no space after the colon. A request body spelled with a
      // space would get the short whole reply instead of the stream.
      if (req.body.find("\"stream\":true") != std::string::npos) res.set_content(StreamBody(), "text/event-stream");
      else res.set_content(kReply, "application/json");
    });
    srv.Start();
  }
};

// Starts the server on first use and keeps it until the process exits. The benchmarks reach it
// through Model or while forming their URL, before they start their own clock.
Server& TheServer() {
  static Server s;
  return s;
}

// Nanoseconds per iteration by benchmark name, filled by Record and read by main after the run. A
// benchmark that did not run has no key.
std::map<std::string, double>& PerIteration() {
  static std::map<std::string, double> m;
  return m;
}

std::shared_ptr<ChatModel> Model() {
  ProviderConfig c;
  c.APIBase = TheServer().srv.Base() + "/v1";
  c.APIKey = "k";
  c.APIFormat = "chat";
  auto p = GetProvider("openai", c);
  return *(*p)->GetModel("m");
}

// Divides wall time since start by the iteration count: 2 s over 10000 iterations gives 200000 ns.
// The library may call a benchmark function several times while it looks for an iteration count,
// and each call overwrites the entry, so the last run's figure stays.
void Record(benchmark::State& state, const char* name, Clock::time_point start) {
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  PerIteration()[name] = ns / static_cast<double>(state.iterations());
}

void BM_ChatTurn(benchmark::State& state) {
  auto model = Model();
  auto start = Clock::now();
  for (auto _ : state) {
    auto [r, err] = model->Chat(support::Context::Background(), std::string("Say something."));
    if (err) state.SkipWithError(err->Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  Record(state, "chat", start);
}

// libcurl may deliver one reply in several calls, hence the append. It treats a return value other
// than size * n as a write error and aborts the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareCurl(benchmark::State& state) {
  // The same request bytes the client sends.
  auto model = Model();
  auto built = model->Build(support::Context::Background(), std::string("Say something."), {}, false);
  std::string body = JsonText(built->request.Body);
  std::string url = TheServer().srv.Base() + "/v1/chat/completions";
  // One handle serves the whole loop, which lets libcurl keep its connection open between
  // iterations instead of connecting for each request.
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer k");
  headers = curl_slist_append(headers, "User-Agent: telvano/0.0.0");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer and does not copy the bytes, so body must stay alive and unchanged
  // until the last perform. Setting it also makes the request a POST.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  std::string out;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  auto start = Clock::now();
  for (auto _ : state) {
    // Collect only appends, so without this the replies of all iterations would pile up in one
    // string.
    out.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(out);
  }
  Record(state, "curl", start);
  // The handle refers to this list during each perform, so it is freed only after the loop.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

// The client's own work of one turn without the network: build, encode, parse, fold.
void BM_TurnWithoutNetwork(benchmark::State& state) {
  auto model = Model();
  for (auto _ : state) {
    auto built = model->Build(support::Context::Background(), std::string("Say something."), {}, false);
    std::string body = JsonText(built->request.Body);
    auto deltas = model->Format->Parse(kReply);
    // A fresh builder for each turn; a shared one would go on folding into the previous reply.
    ResponseBuilder b;
    for (const auto& d : *deltas) b.Add(d);
    auto r = b.Build();
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(r);
  }
}
// This benchmark does not call Record, so it shows up in the library's table but not in the
// summary main prints.
BENCHMARK(BM_TurnWithoutNetwork);

// The shared HTTP client alone with the same bytes: splits the client's cost from the transport's.
void BM_PlatformPost(benchmark::State& state) {
  auto model = Model();
  auto built = model->Build(support::Context::Background(), std::string("Say something."), {}, false);
  platform::HttpRequest req{"POST", TheServer().srv.Base() + "/v1/chat/completions",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}, {"User-Agent", "telvano/0.0.0"}},
                            JsonText(built->request.Body)};
  platform::HttpClient client;
  auto start = Clock::now();
  for (auto _ : state) {
    auto r = client.Send(support::Context::Background(), req);
    if (!r) {
      state.SkipWithError("send failed");
      // Leaves before r->body is read, since a failed send has no response to read from.
      break;
    }
    // Reading the body belongs in the timed part because the bare libcurl loop collects its body
    // too. The 1 MiB cap is far above the short reply.
    auto all = platform::ReadAll(*r->body, 1 << 20);
    benchmark::DoNotOptimize(all);
  }
  Record(state, "platform", start);
}

void BM_StreamEvents(benchmark::State& state) {
  auto model = Model();
  std::size_t events = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    auto s = model->StreamTurn(support::Context::Background(), std::string("Go."));
    if (!s) {
      state.SkipWithError(s.error()->Message().c_str());
      break;
    }
    (*s)->Events([&](const Event* e, const Err& err) {
      if (err) state.SkipWithError(err->Message().c_str());
      else if (e->Type == "text_delta") ++events;
      // Goes on to the end of the stream, so an iteration covers the whole body.
      return true;
    });
  }
  Record(state, "stream", start);
  // The library divides a rate counter by its own measured time, which is CPU time by default,
  // while Record uses the wall clock. The two rates can therefore differ.
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_StreamRaw(benchmark::State& state) {
  platform::HttpClient client;
  std::string url = TheServer().srv.Base() + "/v1/chat/completions";
  auto start = Clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = client.Send(support::Context::Background(),
                         {"POST", url, {{"Content-Type", "application/json"}}, R"({"stream":true})"});
    if (!r) {
      state.SkipWithError("send failed");
      break;
    }
    // The cap of 64 MiB leaves ample room for the body of about 4.5 MB.
    auto all = platform::ReadAll(*r->body, 64 << 20);
    bytes += all ? all->size() : 0;
  }
  Record(state, "raw", start);
  state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

// One text event of each format, as its stream carries it.
std::string FormatEvent(const std::string& format, const std::string& pad) {
  if (format == "responses") return R"({"type":"response.output_text.delta","item_id":"m","delta":")" + pad + R"("})";
  if (format == "messages") {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + pad + R"("}})";
  }
  if (format == "gemini") return R"({"candidates":[{"content":{"parts":[{"text":")" + pad + R"("}]}}],"modelVersion":"m"})";
  // Any other format name ends up here, with the chat form. The pad goes into the JSON unescaped,
  // so it must hold no quotes or backslashes.
  return R"({"id":"s","model":"m","choices":[{"index":0,"delta":{"content":")" + pad + R"("}}]})";
}

// Parsing and folding alone, so the formats compare without the network.
void BM_FormatEvents(benchmark::State& state, const std::string& format) {
  std::string data = FormatEvent(format, std::string(150, 'x'));
  constexpr int kEvents = 2000;
  auto start = Clock::now();
  for (auto _ : state) {
    // Parser and builder both carry state from event to event, so each iteration starts new ones;
    // otherwise the folded text would grow with the iteration count.
    auto parser = Parser::New(format, "");
    ResponseBuilder builder;
    for (int i = 0; i < kEvents; ++i) {
      // The data is bare JSON without the "data: " prefix, so splitting a stream into events is
      // not part of this cost.
      auto deltas = (*parser)->Feed("", data);
      if (!deltas) {
        state.SkipWithError("parse failed");
        // Returning here skips Record, so a failing run adds no figure to the summary.
        return;
      }
      for (const auto& d : *deltas) benchmark::DoNotOptimize(builder.Add(d));
    }
  }
  Record(state, ("events:" + format).c_str(), start);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The chat run is the baseline: main prints no ratio for the other formats if a filter leaves it
// out.
BENCHMARK_CAPTURE(BM_FormatEvents, chat, std::string("chat"))->MinTime(0.5);
BENCHMARK_CAPTURE(BM_FormatEvents, responses, std::string("responses"))->MinTime(0.5);
BENCHMARK_CAPTURE(BM_FormatEvents, messages, std::string("messages"))->MinTime(0.5);
BENCHMARK_CAPTURE(BM_FormatEvents, gemini, std::string("gemini"))->MinTime(0.5);
BENCHMARK(BM_ChatTurn)->MinTime(1.0);
BENCHMARK(BM_BareCurl)->MinTime(1.0);
BENCHMARK(BM_PlatformPost)->MinTime(1.0);
BENCHMARK(BM_StreamEvents)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StreamRaw)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tovami::telvano

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv and must come before the run, which depends on them.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& m = tovami::telvano::PerIteration();
  // Both keys are checked first because operator[] would insert a zero for a benchmark that was
  // filtered out, and the ratio would then be meaningless.
  if (m.count("chat") && m.count("curl")) {
    std::printf("chat turn %.1f us, bare libcurl %.1f us: ratio %.3f (target <= 1.15)\n", m["chat"] / 1e3,
                m["curl"] / 1e3, m["chat"] / m["curl"]);
  }
  if (m.count("platform") && m.count("curl")) {
    std::printf("shared HTTP client alone %.1f us: ratio %.3f against bare libcurl\n", m["platform"] / 1e3,
                m["platform"] / m["curl"]);
  }
  if (m.count("stream") && m.count("raw")) {
    // The stored time is per stream, so dividing by 1e9 gives seconds per stream. At 100 ms a
    // stream this yields 20000 / 0.1 = 200000 events per second.
    double eps = tovami::telvano::kStreamEvents / (m["stream"] / 1e9);
    std::printf("stream: %.0f events/s through Stream (target >= 100000); raw body read %.2f ms vs %.2f ms per stream\n",
                eps, m["raw"] / 1e6, m["stream"] / 1e6);
  }
  for (const char* f : {"responses", "messages", "gemini"}) {
    std::string key = std::string("events:") + f;
    // With 2.0 ms for chat and 2.5 ms for another format the printed rate is 0.8.
    if (m.count(key) && m.count("events:chat")) {
      // Events per second relative to "chat": the inverse ratio of the time per event.
      std::printf("%s stream events: %.3f of the chat rate (target >= 0.7)\n", f, m["events:chat"] / m[key]);
    }
  }
  // The targets are only printed; missing one does not change the exit code.
  return 0;
}

// The CPU a 20 MB transcription form costs the server by the shape of its bytes: an ordinary
// form beside a preamble without CRLF, a preamble of '-' and a boundary of 4,000 dashes after a
// dash preamble, each read by the form reader alone (in 16 KiB and 1,448-byte pieces) and sent
// whole to a server over loopback (in one write and in 1,448-byte writes). Each shape's row
// gives its CPU seconds and its ratio to the ordinary form's, measured beside it.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "speech/server/connections.h"
#include "speech/server/form_reader.h"

namespace {

using namespace speech::server;

constexpr size_t kBody = 20 << 20;

// CPU seconds of this thread or of the whole process, to the nanosecond.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Shape {
  const char* name;
  std::string boundary;
  std::string body;
};

// A form of `kBody` bytes: the preamble, then a small field and the file that fills the rest.
Shape shape(const char* name, const std::string& boundary, const std::string& preamble_unit, size_t preamble) {
  std::string preface;
  while (preface.size() < preamble) preface += preamble_unit;
  preface.resize(preamble);
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // The preamble's line ends after a byte no delimiter has, so that it is a preamble alone.
  std::string body = preface + (preface.empty() ? "" : "x\r\n") + head;
  std::string file(kBody - std::min(kBody, body.size() + tail.size()), '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);
  body += file + tail;
  return {name, boundary, body};
}

std::vector<Shape> shapes() {
  const std::string dashes(4000, '-');
  return {shape("ordinary", "b", "", 0), shape("preamble_without_crlf", "b", "x", kBody / 2),
          shape("preamble_of_dashes", "b", "-", kBody / 2), shape("dash_boundary", dashes, "-", kBody / 2)};
}

double read_alone(const Shape& s, size_t piece) {
  const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  size_t parts = 0, bytes = 0;
  FormReader reader(
      s.boundary,
      [&](const FormPartHead&) {
        ++parts;
        return true;
      },
      [&](const char*, size_t n) {
        bytes += n;
        return true;
      });
  for (size_t at = 0; at < s.body.size(); at += piece) {
    const size_t n = std::min(piece, s.body.size() - at);
    if (!reader.feed(s.body.data() + at, n)) break;
  }
  benchmark::DoNotOptimize(bytes);
  if (!reader.finished() || parts != 2) std::fprintf(stderr, "%s was not read whole\n", s.name);
  return cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
}

// A server whose one route reads a form as the transcription route does.
struct FormServer {
  std::unique_ptr<httplib::Server> server;
  std::thread loop;
  int port = 0;
  FormServer() {
    ServerLimits limits;
    limits.body_limit = kBody + (1 << 20);
    server = make_http_server(limits);
    server->Post("/form", [](const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& body) {
      std::vector<FormPart> parts;
      const bool read = read_form_parts(request, body, parts);
      response.set_content(read && parts.size() == 2 ? "whole" : "not whole", "text/plain");
    });
    port = server->bind_to_any_port("127.0.0.1");
    loop = std::thread([this] { server->listen_after_bind(); });
    server->wait_until_ready();
  }
  ~FormServer() {
    server->stop();
    loop.join();
  }
};

// The server's CPU for one request carrying the shape, sent in writes of `piece` bytes.
double served(FormServer& server, const Shape& s, size_t piece) {
  const std::string head = "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                           "multipart/form-data; boundary=" + s.boundary + "\r\nContent-Length: " +
                           std::to_string(s.body.size()) + "\r\n\r\n";
  const double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double own_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string bytes = head + s.body;
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const double own = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own_start;
  if (answer.find("whole") == std::string::npos || answer.find("not whole") != std::string::npos) {
    std::fprintf(stderr, "%s: %s\n", s.name, answer.substr(0, 200).c_str());
  }
  return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start - own;
}

void BM_FormShapes(benchmark::State& state) {
  const std::vector<Shape> all = shapes();
  FormServer server;
  for (auto _ : state) {
    for (const auto& [label, piece] : std::vector<std::pair<std::string, size_t>>{{"reader_16k", 16384}, {"reader_1448", 1448}}) {
      const double ordinary = read_alone(all[0], piece);
      for (const Shape& s : all) {
        const double cpu = read_alone(s, piece);
        state.counters[label + "_" + s.name + "_s"] = cpu;
        state.counters[label + "_" + s.name + "_ratio"] = cpu / std::max(ordinary, 1e-6);
      }
    }
    for (const auto& [label, piece] : std::vector<std::pair<std::string, size_t>>{{"server_whole", kBody * 2}, {"server_1448", 1448}}) {
      const double ordinary = served(server, all[0], piece);
      for (const Shape& s : all) {
        const double cpu = served(server, s, piece);
        state.counters[label + "_" + s.name + "_s"] = cpu;
        state.counters[label + "_" + s.name + "_ratio"] = cpu / std::max(ordinary, 1e-6);
      }
    }
  }
}
BENCHMARK(BM_FormShapes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

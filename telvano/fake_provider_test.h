// A loopback chat-completions service for the tests: replies are scripted one per request.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/loopback_server.h"
#include "telvano/chat.h"

namespace tovami::telvano::testing {

// One scripted answer. The defaults describe a JSON reply with status 200, and body is ignored as
// soon as chunks holds a piece.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty the body is sent chunked, one piece at a time, `gap` apart.
  std::vector<std::string> chunks;
  // The wait follows each piece, the last one included, so a stream ends one gap after its final
  // piece.
  std::chrono::milliseconds gap{0};
  std::string type = "application/json";
};

// The request handler fills this by position, so the order of the fields must match its
// initializer list.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  httplib::Params params;
  httplib::MultipartFormData form;
  std::string target{};  // the path as sent, before decoding
};

class FakeProvider {
 public:
  explicit FakeProvider(platform::testing::TestCA* ca = nullptr)
      : server_(ca ? platform::testing::LoopbackServer(ca->CertFile(), ca->KeyFile())
                   : platform::testing::LoopbackServer()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        // The lock covers just the recording and the queue, so a slow stream does not hold up
        // Script() or Seen().
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers, req.params, req.form, req.target});
        if (!replies_.empty()) {
          r = replies_.front();
          replies_.pop_front();
        } else {
          // A request beyond the script is still recorded and gets this 500 answer.
          r.status = 500;
          r.body = "no scripted reply";
        }
      }
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      if (r.chunks.empty()) {
        res.set_content(r.body, r.type);
        return;
      }
      // The callback runs after the handler has returned and r is gone, so it shares ownership of
      // the pieces and copies the gap.
      auto pieces = std::make_shared<std::vector<std::string>>(r.chunks);
      auto gap = r.gap;
      res.set_chunked_content_provider(r.type, [this, pieces, gap](size_t, httplib::DataSink& sink) {
        for (const auto& p : *pieces) {
          if (stop_) return false;
          if (!sink.write(p.data(), p.size())) return false;
          // Sleeping in 5 ms steps lets a long gap notice stop_. The wait rounds up: a gap of 12
          // ms takes three steps, about 15 ms.
          for (auto waited = std::chrono::milliseconds(0); waited < gap && !stop_; waited += std::chrono::milliseconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        sink.done();
        return true;
      });
    };
    server_.Server().Post(".*", handle);
    server_.Server().Get(".*", handle);
    server_.Start();
  }
  ~FakeProvider() {
    // Set before Stop() so that running streams leave their loops instead of playing out the
    // remaining pieces and gaps.
    stop_ = true;
    server_.Stop();
  }

  void Script(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Reply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    Script(std::move(r));
  }
  void ScriptStream(std::vector<std::pair<std::string, std::string>> headers, std::vector<std::string> chunks,
                    std::chrono::milliseconds gap) {
    Reply r;
    r.headers = std::move(headers);
    r.chunks = std::move(chunks);
    r.gap = gap;
    r.type = "text/event-stream";
    Script(std::move(r));
  }
  void Script(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  // Returns a copy made under the lock, so a test can read it while server threads append more
  // requests.
  std::vector<testing::Seen> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Base() const { return server_.Base() + "/v1"; }

 private:
  platform::testing::LoopbackServer server_;
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<testing::Seen> seen_;
  std::atomic<bool> stop_{false};
};

}  // namespace tovami::telvano::testing

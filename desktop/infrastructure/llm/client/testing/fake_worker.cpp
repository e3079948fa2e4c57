// A scriptable stand-in for the rewrite worker, speaking the real protocol over its standard
// input and output. The load request's "model" sets its manners; a rewrite's text picks the
// answer; every line read is appended to the file named by the load's "runtime".
//   model words: "exit-on-load", "fail-load", "ignore-close", "wedge-end", "instant" (no cleanup)
//   rewrite text: "delay:MS", "hold:PATH", "fail", "crash", "garbage", "huge", "cancelled", "hang",
//                 anything else is echoed back with its cleanup. "hold:PATH" (also a completion's
//                 last message) writes PATH.held, then answers once PATH exists or its cancel
//                 arrives, or after a minute.
//   completion: a last message holding "say:TEXT" answers TEXT (up to a double quote or the
//               end); otherwise the last message is echoed.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/infrastructure/llm/protocol/protocol.h"

using namespace tovami::llm::protocol;

namespace {
std::string g_log;
bool Has(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }

void Out(const std::string& line) {
  std::string all = line + "\n";
  const char* p = all.data();
  std::size_t left = all.size();
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n <= 0) _exit(1);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
void Reply(const Response& r) { Out(Encode(r)); }

// Bytes read from standard input but not yet handed to the line reader, which is given at
// most one line at a time: so whether a next line is waiting is always known here.
std::string g_in;
tovami::support::Result<std::size_t> ReadUpToALine(char* buf, std::size_t n) {
  if (g_in.empty()) {
    char chunk[65536];
    ssize_t got = read(0, chunk, sizeof chunk);
    if (got <= 0) return 0;
    g_in.assign(chunk, static_cast<std::size_t>(got));
  }
  const std::size_t nl = g_in.find('\n');
  const std::size_t take = std::min(n, nl == std::string::npos ? g_in.size() : nl + 1);
  g_in.copy(buf, take);
  g_in.erase(0, take);
  return take;
}
bool InputWaiting(int ms) {
  if (!g_in.empty()) return true;
  pollfd in{0, POLLIN, 0};
  return poll(&in, 1, ms) > 0;
}
void Log(const std::string& line) {
  if (!g_log.empty()) std::ofstream(g_log, std::ios::app) << line << "\n";
}

// Lines read while a request was held, to be handled after it.
std::deque<std::string> g_pending;

// Holds request `id` as a running one until the test lets it go, by creating the file or by
// cancelling it; other lines wait their turn, as with a busy worker. PATH.held marks the hold.
void Hold(LineReader& lines, const std::string& path, std::uint64_t id) {
  std::ofstream(path + ".held") << "";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    if (!InputWaiting(10)) continue;
    auto line = lines.Next();
    if (!line || !*line) return;
    Log(**line);
    auto req = DecodeRequest(**line);
    if (req && req->Op == "cancel" && req->Target == id) return;
    g_pending.push_back(**line);
  }
}
}  // namespace

int main() {
  LineReader lines(ReadUpToALine);
  std::string model;
  for (;;) {
    std::string text;
    const bool fresh = g_pending.empty();  // a pending line is in the log already
    if (!fresh) {
      text = std::move(g_pending.front());
      g_pending.pop_front();
    } else {
      auto line = lines.Next();
      if (!line || !*line) break;
      text = std::move(**line);
    }
    auto req = DecodeRequest(text);
    if (!req || req->Version != 2) {
      std::fprintf(stderr, "invalid request line\n");
      return 2;
    }
    if (req->Op == "load" && g_log.empty()) g_log = req->Runtime;
    if (fresh) Log(text);
    Response r;
    r.ID = req->ID;
    r.OK = true;
    if (req->Op == "cancel") continue;
    if (req->Op == "load") {
      model = req->Model;
      if (Has(model, "exit-on-load")) return 0;
      if (Has(model, "fail-load")) {
        r.OK = false;
        r.Error = "model already loaded";
      } else {
        r.LoadMs = 12.5;
        r.PromptID = "selector-contextual-v5+contextual-editing-v1";
      }
      Reply(r);
      continue;
    }
    if (req->Op == "close") {
      Reply(r);
      if (Has(model, "ignore-close")) {
        for (;;) pause();
      }
      return 0;
    }
    if (req->Op == "end") {
      if (Has(model, "wedge-end")) continue;
      Reply(r);
      continue;
    }
    if (req->Op == "complete") {
      const auto& msgs = req->Chat ? req->Chat->MessageList() : std::vector<tovami::llm::prompt::Message>{};
      r.Text = msgs.empty() ? "" : msgs.back().Content;
      if (const auto say = r.Text.find("say:"); say != std::string::npos) {
        r.Text = r.Text.substr(say + 4);
        r.Text = r.Text.substr(0, r.Text.find('"'));
      }
      if (r.Text.rfind("delay:", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.Text.substr(6))));
      if (r.Text.rfind("hold:", 0) == 0) Hold(lines, r.Text.substr(5), req->ID);
      r.InputTokens = 1;
      r.OutputTokens = 2;
      Reply(r);
      continue;
    }
    const std::string& t = req->Text;
    if (t.rfind("delay:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(t.substr(6))));
      r.Text = t;
    } else if (t.rfind("hold:", 0) == 0) {
      Hold(lines, t.substr(5), req->ID);
      r.Text = t;
    } else if (t == "fail") {
      r.OK = false;
      r.Error = "REWRITE_REJECTED: incomplete formatting";
      r.FailurePhase = "formatting";
      r.FailureReason = "rewrite_truncated";
      Reply(r);
      continue;
    } else if (t == "crash") {
      _exit(3);
    } else if (t == "garbage") {
      Out("this is not json");
      continue;
    } else if (t == "huge") {
      Out("{\"id\":" + std::to_string(r.ID) + ",\"ok\":true,\"text\":\"" + std::string(9 << 20, 'x') + "\"}");
      continue;
    } else if (t == "cancelled") {
      r.Cancelled = true;
      Reply(r);
      continue;
    } else if (t == "hang") {
      continue;
    } else {
      r.Text = t;
    }
    r.Template = "selector-contextual-v5+contextual-editing-v1";
    if (!Has(model, "instant")) r.Cleanup = tovami::domain::CleanSpeech(t);
    r.InputTokens = 10;
    r.ReusedTokens = 4;
    r.OutputTokens = 3;
    r.PrefillMs = 1.25;
    r.DecodeMs = 2.5;
    r.FirstTokenMs = 0.5;
    Reply(r);
  }
  if (Has(model, "ignore-close")) {
    for (;;) pause();
  }
  return 0;
}

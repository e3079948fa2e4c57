// Our llama-server run as a child on tiny models written by the test, reached over its socket.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/process_group.h"
#include "speech/testing/gguf_writer.h"
#include "tools/llama-server/testing/tiny_model.h"

namespace tovami::llama_testing {
namespace {

using json = nlohmann::json;

// Builds the full command line with one thread and one slot. With --parallel 1 the sole slot is 0,
// which the erase and bad-request tests rely on.
std::vector<std::string> Args(const std::string& program, const std::string& model,
                              const std::string& socket, int ctx) {
  return {program, "--model", model, "--host", socket, "--threads", "1", "--threads-batch", "1",
          "--n-gpu-layers", "0", "--ctx-size", std::to_string(ctx), "--parallel", "1",
          "--batch-size", "512", "--ubatch-size", "512", "--reasoning", "off", "--jinja",
          "--offline", "--no-warmup", "--no-context-shift", "--cache-ram", "0", "--slots",
          "--slot-save-path", socket + "/", "--no-webui", "--log-disable"};
}

// Owns a tiny model, the server child that serves it and a client on its socket. Each test makes
// its own, so no prompt cache carries over from one test to another.
class Running {
 public:
  // Shorthand for tests that need nothing but a model kind; the options constructor does the work.
  Running(const std::string& program, TinyKind kind, int ctx = 512) : Running(program, Kind(kind), ctx) {}
  Running(const std::string& program, const TinyOptions& o, int ctx = 512) {
    model_ = WriteTinyModel(dir_.path(), "model.gguf", o);
    socket_ = dir_.file("s.sock");
    auto args = Args(program, model_, socket_, ctx);
    // Pins the length of the command line: the program plus 31 flags and values. Adding or
    // removing an argument in Args means changing this number too.
    EXPECT_EQ(args.size(), 32u);
    auto started = platform::ProcessGroup::Start({args, false});
    if (!started) throw std::runtime_error(started.error()->Message());
    proc_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>(socket_);
    client_->set_address_family(AF_UNIX);
    client_->set_read_timeout(std::chrono::seconds(60));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // There are three outcomes: no result while the socket isn't there yet, 503 while the server
      // is up but not ready, and 200 when it is. Any other status is recorded as a failure, but
      // polling goes on.
      auto r = client_->Get("/health");
      if (r && r->status == 200) {
        EXPECT_EQ(json::parse(r->body), (json{{"status", "ok"}}));
        return;
      }
      if (r) {
        EXPECT_EQ(r->status, 503);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Records the failure without throwing, so the test body still runs and its own status checks
    // fail after this one.
    ADD_FAILURE() << "server never became healthy";
  }
  ~Running() {
    proc_->Stop();
    proc_->Wait();
  }

  static TinyOptions Kind(TinyKind kind) {
    TinyOptions o;
    o.kind = kind;
    return o;
  }

  // Doesn't throw on a bad reply, so tests can check error statuses. No reply at all gives status
  // 0, and a body that isn't JSON gives a discarded value instead of an exception.
  std::pair<int, json> Post(const std::string& path, const json& body) {
    auto r = client_->Post(path, body.dump(), "application/json");
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

 private:
  speech::fixtures::TempDir dir_;
  std::string model_, socket_;
  std::unique_ptr<platform::ProcessGroup> proc_;
  std::unique_ptr<httplib::Client> client_;
};

// Each test runs against both builds: the one for AVX2 processors and the one for any x86-64.
class LlamaServer : public ::testing::TestWithParam<std::string> {
 protected:
  std::string Binary() const { return std::string(TOVAMI_LLM_RESOURCES) + "/" + GetParam(); }
};
// GoogleTest allows only letters, digits and underscores in these names, so the file names with
// their dashes can't serve as they are.
INSTANTIATE_TEST_SUITE_P(Builds, LlamaServer, ::testing::Values("llama-server-avx2", "llama-server"),
                         [](const auto& info) { return info.param == "llama-server" ? "Baseline" : "Avx2"; });

// cache_prompt is true here because the reuse test reads cache_n. Temperature 0 makes repeated
// requests comparable word for word.
json Chat(const std::string& text, int max_tokens) {
  return {{"messages", json::array({{{"role", "system"}, {"content", "Fix it."}},
                                    {{"role", "user"}, {"content", text}}})},
          {"temperature", 0}, {"seed", 1}, {"max_tokens", max_tokens}, {"cache_prompt", true}};
}

TEST_P(LlamaServer, TemplateAndTokenize) {
  Running s(Binary(), TinyKind::kRandom);
  json msgs = json::array({{{"role", "user"}, {"content", "hi"}}});
  auto [st, tpl] = s.Post("/apply-template", {{"messages", msgs}, {"add_generation_prompt", true},
                                              {"chat_template_kwargs", {{"enable_thinking", false}}}});
  ASSERT_EQ(st, 200);
  // The user's turn is closed and the assistant's is left open for the model to continue. This
  // template writes nothing for enable_thinking.
  EXPECT_EQ(tpl["prompt"], "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
  auto [st2, tok] = s.Post("/tokenize", {{"content", tpl["prompt"]}, {"add_special", true}});
  ASSERT_EQ(st2, 200);
  const auto tokens = tok["tokens"].get<std::vector<int>>();
  ASSERT_FALSE(tokens.empty());
  // The markers must come back as single control tokens, not as their spelled-out characters, and
  // nothing may be put before the first. The one kImEnd closes the user's turn; the open assistant
  // turn has none.
  EXPECT_EQ(tokens.front(), kImStart);
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), kImEnd), 1);
  // " the" uses the merge of " t" and "he".
  auto [st3, tok2] = s.Post("/tokenize", {{"content", " the"}});
  ASSERT_EQ(st3, 200);
  EXPECT_EQ(tok2["tokens"], json::array({256, 257}));
}

// The requests run in order on one slot, and each cache_n depends on what the request before it
// left there.
TEST_P(LlamaServer, GreedyLengthPrefixReuseAndErase) {
  Running s(Binary(), TinyKind::kRandom);
  auto [st, a] = s.Post("/v1/chat/completions", Chat("one two", 5));
  ASSERT_EQ(st, 200) << a.dump();
  EXPECT_EQ(a["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(a["choices"][0]["message"]["reasoning_content"], "");
  EXPECT_EQ(a["usage"]["completion_tokens"], 5);
  EXPECT_EQ(a["timings"]["cache_n"], 0);
  EXPECT_TRUE(a["timings"]["prompt_ms"].is_number());
  EXPECT_TRUE(a["timings"]["predicted_ms"].is_number());
  const int prompt_tokens = a["usage"]["prompt_tokens"];

  // Same prompt: greedy gives the same text, and all but the last prompt token are reused.
  auto [st2, b] = s.Post("/v1/chat/completions", Chat("one two", 5));
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(b["choices"][0]["message"]["content"], a["choices"][0]["message"]["content"]);
  // The last prompt token has to be decoded again even when the whole prompt is cached, since its
  // logits choose the first new token.
  EXPECT_EQ(b["timings"]["cache_n"], prompt_tokens - 1);

  // A longer text shares the prefix up to where the texts differ.
  auto [st3, c] = s.Post("/v1/chat/completions", Chat("one two three", 3));
  ASSERT_EQ(st3, 200);
  // The system turn and the start of the user's text are shared, which must be more than 10
  // tokens. Reuse has to stop after "one two", where the old prompt closes the turn and the new
  // one goes on, so it stays below the old prompt's length.
  EXPECT_GT(c["timings"]["cache_n"].get<int>(), 10);
  EXPECT_LT(c["timings"]["cache_n"].get<int>(), prompt_tokens);

  auto [st4, e] = s.Post("/slots/0?action=erase", json::object());
  ASSERT_EQ(st4, 200);
  EXPECT_EQ(e["id_slot"], 0);
  // The slot holds the latest request alone, its prompt and its reply, so the erased count is that
  // request's total and not a sum over all three.
  EXPECT_EQ(e["n_erased"], c["usage"]["total_tokens"]);
  auto [st5, d] = s.Post("/v1/chat/completions", Chat("one two", 5));
  ASSERT_EQ(st5, 200);
  // With the slot empty nothing is reused, yet the text is the same as at first: reuse may change
  // the speed but not the answer.
  EXPECT_EQ(d["timings"]["cache_n"], 0);
  EXPECT_EQ(d["choices"][0]["message"]["content"], a["choices"][0]["message"]["content"]);
}

TEST_P(LlamaServer, GrammarFixesTheOutputAndStops) {
  Running s(Binary(), TinyKind::kRiggedStop);
  json body = Chat("x", 50);
  // The angle brackets and the ampersand show that the text comes back without being escaped or
  // read as markup. At 21 characters it fits well within 50 tokens, so the reply ends by the
  // grammar and not by the limit.
  body["grammar"] = "root ::= \"Hello, <world> & more\"";
  auto [st, r] = s.Post("/v1/chat/completions", body);
  ASSERT_EQ(st, 200) << r.dump();
  EXPECT_EQ(r["choices"][0]["message"]["content"], "Hello, <world> & more");
  EXPECT_EQ(r["choices"][0]["finish_reason"], "stop");
  // Without a grammar the rigged model ends at once.
  auto [st2, r2] = s.Post("/v1/chat/completions", Chat("x", 50));
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(r2["choices"][0]["message"]["content"], "");
  EXPECT_EQ(r2["choices"][0]["finish_reason"], "stop");
}

TEST_P(LlamaServer, SchemaBecomesAGrammar) {
  Running s(Binary(), TinyKind::kRiggedStop);
  // The rigged model takes the lowest allowed token, so it uses the whitespace the grammar allows.
  json body = Chat("x", 300);
  // One required property with one enum value and no others allowed leaves a single possible
  // object, so the content is known whatever the model prefers.
  body["response_format"] = {
      {"type", "json_object"},
      {"schema", {{"type", "object"}, {"properties", {{"h1", {{"type", "string"}, {"enum", {"keep"}}}}}},
                  {"required", {"h1"}}, {"additionalProperties", false}}}};
  auto [st, r] = s.Post("/v1/chat/completions", body);
  ASSERT_EQ(st, 200) << r.dump();
  // Checked before parsing, because a reply cut off at the limit would be incomplete JSON and make
  // json::parse throw.
  ASSERT_EQ(r["choices"][0]["finish_reason"], "stop") << r.dump();
  const json content = json::parse(r["choices"][0]["message"]["content"].get<std::string>());
  // Compared as parsed values, as the whitespace between the tokens is free.
  EXPECT_EQ(content, (json{{"h1", "keep"}}));
  EXPECT_EQ(r["choices"][0]["finish_reason"], "stop");
}

// A model whose template has a thinking block (Qwen3's style), served with --reasoning off as the
// rewrite worker does.
TEST_P(LlamaServer, ThinkingFollowsTheTemplateAndNeverReachesTheAnswer) {
  TinyOptions o;
  o.kind = TinyKind::kRiggedStop;
  o.chat_template = kThinkingTemplate;
  Running s(Binary(), o);
  const json msgs = json::array({{{"role", "system"}, {"content", "Fix it."}}, {{"role", "user"}, {"content", "hi"}}});
  const std::string head = "<|im_start|>system\nFix it.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n";
  // With thinking off the template itself writes an empty, closed block, so the model starts
  // straight at the answer.
  const std::string no_thinking = head + "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  struct Case {
    json extra;
    std::string prompt;
  };
  // The first row sends no kwargs and still expects the closed block: --reasoning off sets the
  // default, and the third row shows that a request can override it. Without a generation prompt
  // no assistant turn is opened, so there is no block either.
  const std::vector<Case> templates = {
      {json::object(), no_thinking},
      {{{"chat_template_kwargs", {{"enable_thinking", false}}}}, no_thinking},
      {{{"chat_template_kwargs", {{"enable_thinking", true}}}}, head + "<|im_start|>assistant\n"},
      {{{"add_generation_prompt", false}}, head},
  };
  for (const auto& c : templates) {
    json body = {{"messages", msgs}};
    // update adds the row's keys at the top level; an empty object leaves the body as it is.
    body.update(c.extra);
    auto [st, r] = s.Post("/apply-template", body);
    ASSERT_EQ(st, 200) << r.dump();
    EXPECT_EQ(r["prompt"], c.prompt) << body.dump();
  }

  // The rigged model writes what the grammar forces, thinking or not.
  const std::string thought = "root ::= \"<think>\\nplan\\n</think>\\n\\nanswer\"";
  // Whether the request asked for thinking, the text the grammar forces, and how the server must
  // split that text.
  struct Reply {
    bool thinking;
    std::string grammar;
    std::string content, reasoning;
  };
  // "<think>\nplan\n</think>\n\nanswer" splits into reasoning "plan\n" and content "answer", with
  // tags and surrounding newlines gone. Text before a lone closing tag counts as reasoning, as in
  // the fourth row, and a block never closed leaves the content empty, as in the last.
  const std::vector<Reply> replies = {
      {false, "root ::= \"answer\"", "answer", ""},
      {true, thought, "answer", "plan\n"},
      // Thinking though asked not to: still never the answer.
      {false, thought, "answer", "plan\n"},
      {false, "root ::= \"plan\\n</think>\\n\\nanswer\"", "answer", "plan\n"},
      {false, "root ::= \"<think>\\nplan\"", "", "plan"},
  };
  for (const auto& c : replies) {
    // The longest forced text has 29 characters, so 40 tokens are enough for each row to reach its
    // end.
    json body = Chat("hi", 40);
    body["messages"] = msgs;
    body["grammar"] = c.grammar;
    body["chat_template_kwargs"] = {{"enable_thinking", c.thinking}};
    auto [st, r] = s.Post("/v1/chat/completions", body);
    ASSERT_EQ(st, 200) << r.dump();
    const json& m = r["choices"][0]["message"];
    EXPECT_EQ(m["content"], c.content) << body.dump() << " " << r.dump();
    EXPECT_EQ(m["reasoning_content"], c.reasoning) << body.dump() << " " << r.dump();

    // The prompt counted from /apply-template is the one the completion sent.
    json counted = {{"messages", msgs}, {"chat_template_kwargs", body["chat_template_kwargs"]}};
    // add_generation_prompt is left out since it defaults to true, as the first template row
    // shows. The kwargs must be the same as in the completion, because they change the prompt's
    // length.
    auto [st2, tpl] = s.Post("/apply-template", counted);
    ASSERT_EQ(st2, 200);
    auto [st3, tok] = s.Post("/tokenize", {{"content", tpl["prompt"]}, {"add_special", true}});
    ASSERT_EQ(st3, 200);
    EXPECT_EQ(tok["tokens"].size(), r["usage"]["prompt_tokens"].get<std::size_t>());
  }
}

TEST_P(LlamaServer, BadRequestsAreRefusedWithJsonErrors) {
  // The small context of 64 tokens is what makes the message of 200 letters too long.
  Running s(Binary(), TinyKind::kRandom, 64);
  std::string big(200, 'a');
  json stream = Chat("x", 2);
  stream["stream"] = true;
  json grammar = Chat("x", 2);
  grammar["grammar"] = "root ::= (";
  // In order: streaming, a grammar that doesn't parse, a prompt beyond the context, messages that
  // aren't a list, content that isn't a string, a slot beyond the single slot 0, and a slot action
  // other than erase.
  const std::vector<std::pair<std::string, json>> cases = {
      {"/v1/chat/completions", stream},
      {"/v1/chat/completions", grammar},
      {"/v1/chat/completions", Chat(big, 2)},
      {"/v1/chat/completions", {{"messages", "no"}}},
      {"/tokenize", {{"content", 3}}},
      {"/slots/1?action=erase", json::object()},
      {"/slots/0?action=save", json::object()},
  };
  for (const auto& [path, body] : cases) {
    auto [st, r] = s.Post(path, body);
    EXPECT_EQ(st, 400) << path << " " << body.dump();
    // A refusal must carry a message in the JSON body, not just the status, so that a client can
    // report the reason.
    EXPECT_TRUE(r.contains("error") && r["error"].contains("message")) << r.dump();
  }
}

// Upstream llama-server knows both of these flags; this one takes a smaller set and must exit with
// status 1 instead of ignoring the rest.
TEST_P(LlamaServer, UnknownFlagExitsWithStatusOne) {
  for (const char* flag : {"--verbose", "--mlock"}) {
    auto p = platform::ProcessGroup::Start({{Binary(), "--model", "x.gguf", flag}, true});
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Wait(), 1) << flag;
  }
}

// The baseline build must run where AVX is missing: not one VEX-encoded instruction (every AVX,
// AVX2, FMA and F16C instruction is one) in the whole program.
TEST(LlamaServerBaseline, HoldsNoVexEncodedInstruction) {
  const std::string command =
      "/usr/bin/objdump -d --no-show-raw-insn " + std::string(TOVAMI_LLM_RESOURCES) + "/llama-server";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::size_t instructions = 0;
  std::vector<std::string> vex;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    // "  4010f0:\tmov    %rsp,%rbp": the mnemonic follows the first tab.
    const char* tab = std::strchr(line, '\t');
    // Headings and blank lines have no tab. An instruction line has the colon of its address
    // before the first tab, so a line whose colon comes later is skipped too.
    if (tab == nullptr || std::strchr(line, ':') > tab) continue;
    std::string mnemonic(tab + 1, std::strcspn(tab + 1, " \t\n"));
    if (mnemonic.empty()) continue;
    ++instructions;
    // VEX mnemonics start with v, but verr and verw are old segment checks that do as well. Five
    // examples are enough for a report, so the list stops there.
    if (mnemonic[0] == 'v' && mnemonic != "verr" && mnemonic != "verw" && vex.size() < 5) vex.push_back(line);
  }
  // A disassembler that failed or printed next to nothing would also find no v instruction. The
  // exit status and the minimum of 100000 instructions keep such a run from passing.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_GT(instructions, 100000u);
  // The streamed part is evaluated only when the check fails, so front() isn't called on an empty
  // list.
  EXPECT_TRUE(vex.empty()) << vex.front();
}

}  // namespace
}  // namespace tovami::llama_testing

// A small llama-server over libllama: one slot, CPU only, served on a Unix socket (a host ending
// in ".sock") or on loopback TCP (--port). It takes only the arguments the rewrite worker passes.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "chat.h"
#include "json-schema-to-grammar.h"
#include "llama.h"
#include "log.h"

using json = nlohmann::json;

namespace {

// The defaults hold for flags that are not given. After Parse succeeds the numbers are zero or
// more, and parallel is 1.
struct Options {
  std::string model;
  std::string host = "127.0.0.1";
  int port = 0;
  int threads = 1;
  int threads_batch = 1;
  int ctx_size = 4096;
  int batch_size = 512;
  int ubatch_size = 512;
  int parallel = 1;
  std::string reasoning = "auto";  // thinking by default: on, off, or as the template allows
};

// Flags that take a value, and those that stand alone; nothing else is accepted.
const std::set<std::string> kValued = {"--model",      "--host",        "--threads",
                                       "--threads-batch", "--n-gpu-layers", "--ctx-size",
                                       "--parallel",   "--batch-size",  "--ubatch-size",
                                       "--reasoning",  "--cache-ram",   "--slot-save-path",
                                       "--port"};
// Parse accepts these and drops them, so the server behaves the same with or without them.
const std::set<std::string> kBare = {"--jinja",   "--offline", "--no-warmup", "--no-context-shift",
                                     "--slots",   "--no-webui", "--log-disable"};

// std::stoi stops at the first character it cannot use, so comparing used with the length is what
// refuses "12x". Empty and out-of-range text throws and ends in the catch. On failure out keeps
// its value.
bool ParseInt(const std::string& text, int& out) {
  try {
    size_t used = 0;
    const int v = std::stoi(text, &used);
    if (used != text.size()) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

// Prints the reason and returns nothing at the first bad argument. A flag given twice takes its
// last value.
std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (kBare.count(flag)) continue;
    if (!kValued.count(flag)) {
      std::fprintf(stderr, "llama-server: unknown argument %s\n", flag.c_str());
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "llama-server: %s needs a value\n", flag.c_str());
      return std::nullopt;
    }
    const std::string value = argv[++i];
    // Points into o when the flag is a plain number, so one check after the chain serves them all;
    // for other flags it stays null.
    int* number = nullptr;
    if (flag == "--model") o.model = value;
    else if (flag == "--host") o.host = value;
    else if (flag == "--threads") number = &o.threads;
    else if (flag == "--threads-batch") number = &o.threads_batch;
    else if (flag == "--ctx-size") number = &o.ctx_size;
    else if (flag == "--batch-size") number = &o.batch_size;
    else if (flag == "--ubatch-size") number = &o.ubatch_size;
    else if (flag == "--parallel") number = &o.parallel;
    else if (flag == "--port") number = &o.port;
    else if (flag == "--reasoning") {
      if (value != "off" && value != "on" && value != "auto") {
        std::fprintf(stderr, "llama-server: --reasoning takes on, off or auto\n");
        return std::nullopt;
      }
      o.reasoning = value;
    } else {
      // These flags are accepted without effect. Two of them must still be numbers, and here
      // negative ones pass, unlike below.
      int ignored = 0;
      if ((flag == "--n-gpu-layers" || flag == "--cache-ram") && !ParseInt(value, ignored)) {
        std::fprintf(stderr, "llama-server: %s takes a number\n", flag.c_str());
        return std::nullopt;
      }
    }
    if (number && (!ParseInt(value, *number) || *number < 0)) {
      std::fprintf(stderr, "llama-server: %s takes a number\n", flag.c_str());
      return std::nullopt;
    }
  }
  if (o.model.empty()) {
    std::fprintf(stderr, "llama-server: --model is required\n");
    return std::nullopt;
  }
  // Refuses 0 as well as larger counts, because one slot_ and one sequence are all that Server
  // keeps.
  if (o.parallel != 1) {
    std::fprintf(stderr, "llama-server: only one slot is served (--parallel 1)\n");
    return std::nullopt;
  }
  return o;
}

// Thrown by the request code and turned into a reply by Guarded. It does not derive from
// std::exception, so it needs a catch clause of its own.
struct HttpError {
  int status;
  std::string message;
};

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // A reply stopped by the token limit can end inside a multi-byte character. The default dump
  // throws on such text; this mode puts a replacement character there.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void ReplyError(httplib::Response& res, const HttpError& e) {
  Reply(res, e.status,
        {{"error", {{"code", e.status}, {"message", e.message},
                    {"type", e.status == 503 ? "unavailable_error" : "invalid_request_error"}}}});
}

// response_format: {"type": "json_object", "schema": S} or {"type": "json_schema",
// "json_schema": {"schema": S}}; a JSON object without a schema allows any object.
std::string SchemaGrammar(const json& format) {
  if (!format.is_object() || !format.contains("type") || !format["type"].is_string())
    throw HttpError{400, "\"response_format\" needs a \"type\""};
  const std::string type = format["type"];
  json schema;
  if (type == "json_object") {
    schema = format.contains("schema") ? format["schema"] : json{{"type", "object"}};
  } else if (type == "json_schema") {
    if (!format.contains("json_schema") || !format["json_schema"].is_object() ||
        !format["json_schema"].contains("schema"))
      throw HttpError{400, "\"json_schema\" needs a \"schema\""};
    schema = format["json_schema"]["schema"];
  } else if (type == "text") {
    // An empty grammar means no constraint: Complete then adds no grammar sampler.
    return "";
  } else {
    throw HttpError{400, "unknown \"response_format\" type"};
  }
  try {
    // The schema passes as text from nlohmann's type to common_json, the type the converter is
    // given. A schema that cannot be converted is the caller's error and becomes a 400.
    return json_schema_to_grammar(common_json::parse(schema.dump()));
  } catch (const std::exception& e) {
    throw HttpError{400, std::string("the schema cannot be turned into a grammar: ") + e.what()};
  }
}

// Uses the steady clock, so a change of the system time cannot distort the timings.
double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Owns the model, its context and the record of what the single slot holds. Load() runs on a
// separate thread while HTTP is already being served, and Guarded turns requests away until ready_
// is set. ApplyTemplate and Tokenize leave the context alone and may run side by side. Complete
// and Erase change ctx_ and slot_, so their caller must hold SlotMutex().
class Server {
 public:
  explicit Server(Options o) : opts_(std::move(o)) {}
  ~Server() {
    // The context refers to the model, so it goes first. Either pointer is null when loading did
    // not get that far.
    if (ctx_) llama_free(ctx_);
    if (model_) llama_model_free(model_);
  }

  // Returns false at the first step that fails; what was created by then stays in the members for
  // the destructor to free.
  bool Load() {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    model_ = llama_model_load_from_file(opts_.model.c_str(), mp);
    if (!model_) return false;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(opts_.ctx_size);
    cp.n_batch = static_cast<uint32_t>(opts_.batch_size);
    // A physical batch larger than the logical one has no use: with --batch-size 256 alone, the
    // default 512 comes down to 256.
    cp.n_ubatch = static_cast<uint32_t>(std::min(opts_.ubatch_size, opts_.batch_size));
    cp.n_seq_max = 1;
    cp.n_threads = opts_.threads;
    cp.n_threads_batch = std::max(opts_.threads_batch, 1);
    cp.no_perf = true;
    ctx_ = llama_init_from_model(model_, cp);
    if (!ctx_) return false;
    vocab_ = llama_model_get_vocab(model_);
    try {
      templates_ = common_chat_templates_init(model_, "");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "llama-server: the model's chat template cannot be read: %s\n", e.what());
      return false;
    }
    // "on" and "off" decide by themselves and "auto" asks the template. A request can still
    // override the result through chat_template_kwargs.
    thinking_default_ = opts_.reasoning == "on" ||
                        (opts_.reasoning == "auto" && common_chat_templates_support_enable_thinking(templates_.get()));
    // Set last: a handler that reads true from this atomic also sees the members written before
    // it.
    ready_ = true;
    return true;
  }

  bool Ready() const { return ready_; }

  // The prompt as the model's own Jinja template renders it, and how to read the reply.
  struct Rendered {
    std::string prompt;
    common_chat_parser_params parser;
    bool thinking = false;  // asked to think
    std::string think_start;  // the template's thinking tags, when it has them
    std::vector<std::string> think_ends;
  };

  // Serves both /apply-template and Complete, so a prompt a caller fetches for counting is the one
  // a completion with the same body would use. Wrong shapes throw a 400. Content must be a plain
  // string; a list of content parts is refused.
  Rendered ApplyTemplate(const json& body) const {
    // The const operator[] of nlohmann::json must not be used on a missing key, which is why
    // contains() comes first here and below.
    if (!body.contains("messages") || !body["messages"].is_array())
      throw HttpError{400, "\"messages\" must be an array"};
    common_chat_templates_inputs in;
    for (const auto& m : body["messages"]) {
      if (!m.is_object() || !m.contains("role") || !m["role"].is_string() ||
          !m.contains("content") || !m["content"].is_string())
        throw HttpError{400, "each message needs a text \"role\" and \"content\""};
      common_chat_msg msg;
      msg.role = m["role"].get<std::string>();
      msg.content = m["content"].get<std::string>();
      in.messages.push_back(std::move(msg));
    }
    // What completions send has the generation prompt, so it is counted by default too.
    if (body.contains("add_generation_prompt")) {
      if (!body["add_generation_prompt"].is_boolean())
        throw HttpError{400, "\"add_generation_prompt\" must be a boolean"};
      in.add_generation_prompt = body["add_generation_prompt"].get<bool>();
    }
    in.use_jinja = true;
    in.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    in.enable_thinking = thinking_default_;
    if (body.contains("chat_template_kwargs")) {
      const json& kwargs = body["chat_template_kwargs"];
      if (!kwargs.is_object()) throw HttpError{400, "\"chat_template_kwargs\" must be an object"};
      // Values are passed on as JSON text: true becomes the four letters true, and a string keeps
      // its quotes.
      for (const auto& [key, value] : kwargs.items()) in.chat_template_kwargs[key] = value.dump();
      // This key also sets the typed field, which replaces the server's default for this request
      // and later decides whether Complete splits off unasked thinking.
      if (kwargs.contains("enable_thinking")) {
        if (!kwargs["enable_thinking"].is_boolean())
          throw HttpError{400, "\"enable_thinking\" must be a boolean"};
        in.enable_thinking = kwargs["enable_thinking"].get<bool>();
      }
    }
    common_chat_params applied;
    try {
      applied = common_chat_templates_apply(templates_.get(), in);
    } catch (const std::exception& e) {
      throw HttpError{500, std::string("the model's chat template cannot be applied: ") + e.what()};
    }
    Rendered out;
    out.prompt = std::move(applied.prompt);
    out.parser = common_chat_parser_params(applied);
    out.parser.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    out.parser.parse_tool_calls = false;
    // The template's parser arrives in saved form and has to be loaded before common_chat_parse
    // can use it.
    if (!applied.parser.empty()) out.parser.parser.load(applied.parser);
    out.thinking = in.enable_thinking;
    // Otherwise the tags stay empty, and SplitUnaskedThinking leaves the reply alone.
    if (applied.supports_thinking) {
      out.think_start = applied.thinking_start_tag;
      out.think_ends = applied.thinking_end_tags;
    }
    return out;
  }

  // The first buffer has one place per byte plus 8, so "hi" gets 10. When that is too small,
  // llama_tokenize returns the needed count as a negative number and the second call uses it. The
  // last argument makes markers such as the template's role tokens count as special tokens instead
  // of plain text.
  std::vector<llama_token> Tokenize(const std::string& text, bool add_special) const {
    const int32_t cap = static_cast<int32_t>(text.size()) + 8;
    std::vector<llama_token> tokens(static_cast<size_t>(cap));
    int32_t n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               cap, add_special, true);
    if (n < 0) {
      tokens.resize(static_cast<size_t>(-n));
      n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                         -n, add_special, true);
    }
    if (n < 0) throw HttpError{400, "the text cannot be tokenized"};
    tokens.resize(static_cast<size_t>(n));
    return tokens;
  }

  // Follows the same rule of a negative size for a short buffer. Special tokens are not rendered
  // as text. A piece may hold only part of a character, so pieces must be joined before they are
  // read as UTF-8.
  std::string Piece(llama_token t) const {
    char buf[256];
    const int32_t n = llama_token_to_piece(vocab_, t, buf, sizeof buf, 0, false);
    if (n < 0) {
      std::string big(static_cast<size_t>(-n), '\0');
      llama_token_to_piece(vocab_, t, big.data(), -n, 0, false);
      return big;
    }
    return std::string(buf, static_cast<size_t>(n));
  }

  // Checks the body, renders and tokenizes the prompt, decodes the part the slot does not hold
  // yet, then samples token by token. Needs SlotMutex() held. A request refused before the
  // decoding starts leaves the slot's memory as it was, so its cached prompt stays usable.
  json Complete(const json& body) {
    // A "stream" that is not a boolean makes value() throw, and Guarded answers that with a 400
    // too.
    if (body.value("stream", false)) throw HttpError{400, "streaming is not supported"};
    std::string grammar;
    if (body.contains("grammar")) {
      if (!body["grammar"].is_string()) throw HttpError{400, "\"grammar\" must be a string"};
      grammar = body["grammar"].get<std::string>();
    }
    // A null response_format counts as absent, and an empty grammar does not conflict with a real
    // one.
    if (body.contains("response_format") && !body["response_format"].is_null()) {
      if (!grammar.empty()) throw HttpError{400, "use either \"grammar\" or \"response_format\""};
      grammar = SchemaGrammar(body["response_format"]);
    }
    double temperature = 0.8;
    if (body.contains("temperature")) {
      if (!body["temperature"].is_number()) throw HttpError{400, "\"temperature\" must be a number"};
      temperature = body["temperature"].get<double>();
    }
    uint32_t seed = LLAMA_DEFAULT_SEED;
    if (body.contains("seed")) {
      if (!body["seed"].is_number_integer()) throw HttpError{400, "\"seed\" must be an integer"};
      // The cast wraps, so -1 becomes 0xFFFFFFFF, which is LLAMA_DEFAULT_SEED and asks for a
      // random seed.
      seed = static_cast<uint32_t>(body["seed"].get<int64_t>());
    }
    // A negative value sets no limit but the context size. When both keys are present n_predict is
    // read last and wins. Zero gives an empty answer that finishes with "length".
    int max_tokens = -1;
    for (const char* key : {"max_tokens", "n_predict"}) {
      if (!body.contains(key)) continue;
      if (!body[key].is_number_integer()) throw HttpError{400, std::string("\"") + key + "\" must be an integer"};
      max_tokens = static_cast<int>(body[key].get<int64_t>());
    }
    bool cache_prompt = true;
    if (body.contains("cache_prompt")) {
      if (!body["cache_prompt"].is_boolean()) throw HttpError{400, "\"cache_prompt\" must be a boolean"};
      cache_prompt = body["cache_prompt"].get<bool>();
    }
    const Rendered rendered = ApplyTemplate(body);
    const std::vector<llama_token> tokens = Tokenize(rendered.prompt, true);
    // Takes the smaller of the two, so a context that came out larger than requested does not
    // raise the limit.
    const int n_ctx = std::min(static_cast<int>(llama_n_ctx(ctx_)), opts_.ctx_size);
    if (tokens.empty()) throw HttpError{400, "the prompt is empty"};
    // A prompt that fills the context exactly is refused too, as no place would be left for a
    // reply: with 4096, the longest accepted prompt has 4095 tokens.
    if (static_cast<int>(tokens.size()) >= n_ctx)
      throw HttpError{400, "the request exceeds the available context size (" +
                               std::to_string(tokens.size()) + " tokens, context " +
                               std::to_string(n_ctx) + ")"};

    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    // Frees the chain on each way out, thrown errors included. The chain owns the samplers added
    // to it, so they go with it.
    struct Guard {
      llama_sampler* s;
      ~Guard() { llama_sampler_free(s); }
    } guard{chain};
    // The grammar must come first in the chain, so that forbidden tokens are ruled out before a
    // later sampler picks one.
    if (!grammar.empty()) {
      llama_sampler* g = llama_sampler_init_grammar(vocab_, grammar.c_str(), "root");
      if (!g) throw HttpError{400, "the grammar cannot be parsed"};
      llama_sampler_chain_add(chain, g);
    }
    // Zero or less picks the likeliest token and ignores the seed; above zero the scores are
    // scaled and then drawn from at random.
    if (temperature <= 0) {
      llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    } else {
      llama_sampler_chain_add(chain, llama_sampler_init_temp(static_cast<float>(temperature)));
      llama_sampler_chain_add(chain, llama_sampler_init_dist(seed));
    }

    const auto t0 = std::chrono::steady_clock::now();
    llama_memory_t mem = llama_get_memory(ctx_);
    // Counts the leading tokens that can be reused. If slot_ holds 10 tokens and shares the first
    // 6 with a prompt of 9, keep is 6 and three tokens are decoded. Without cache_prompt it stays
    // 0 and the whole prompt is decoded.
    size_t keep = 0;
    if (cache_prompt) {
      while (keep < slot_.size() && keep < tokens.size() && slot_[keep] == tokens[keep]) ++keep;
      // The last prompt token is always decoded again, for its logits.
      if (keep == tokens.size()) --keep;
    }
    // Drops everything from position keep on. Some kinds of model memory cannot remove just a
    // tail; then all of it is cleared and the prompt starts from the beginning.
    if (!llama_memory_seq_rm(mem, 0, static_cast<llama_pos>(keep), -1)) {
      llama_memory_clear(mem, true);
      keep = 0;
    }
    // From here on slot_ has to match the memory, or the next request would reuse tokens that are
    // not there.
    slot_.resize(keep);
    const int n_batch = static_cast<int>(llama_n_batch(ctx_));
    // With a batch of 512, 1200 tokens go in as 512, 512 and 176. The batch carries no positions
    // of its own, so the context continues after the last one it holds, which is why the tail had
    // to be removed first.
    for (size_t at = keep; at < tokens.size();) {
      const int n = std::min<int>(n_batch, static_cast<int>(tokens.size() - at));
      std::vector<llama_token> part(tokens.begin() + static_cast<long>(at),
                                    tokens.begin() + static_cast<long>(at) + n);
      if (llama_decode(ctx_, llama_batch_get_one(part.data(), n)) != 0) {
        // A failed decode may leave the memory partly filled, so memory and record are emptied
        // together and the next request starts afresh.
        llama_memory_clear(mem, true);
        slot_.clear();
        throw HttpError{500, "prompt decode failed"};
      }
      slot_.insert(slot_.end(), part.begin(), part.end());
      at += static_cast<size_t>(n);
    }
    const double prompt_ms = MsSince(t0);

    const auto t1 = std::chrono::steady_clock::now();
    std::string content;
    // Stays "length" unless an end token arrives, which covers both max_tokens and a full context.
    std::string finish = "length";
    int generated = 0;
    while (max_tokens < 0 || generated < max_tokens) {
      if (static_cast<int>(slot_.size()) >= n_ctx) break;
      // Index -1 takes the logits of the last decoded token. The call also tells the chain which
      // token was chosen, which moves the grammar forward.
      llama_token next = llama_sampler_sample(chain, ctx_, -1);
      // The end token is not counted, added to the text or stored in the slot.
      if (llama_vocab_is_eog(vocab_, next)) {
        finish = "stop";
        break;
      }
      ++generated;
      content += Piece(next);
      // Gives the logits for the next round. The last token before a limit is decoded too, so
      // slot_ covers the reply so far and a follow-up prompt that repeats it can reuse it.
      if (llama_decode(ctx_, llama_batch_get_one(&next, 1)) != 0) {
        llama_memory_clear(mem, true);
        slot_.clear();
        throw HttpError{500, "decode failed"};
      }
      slot_.push_back(next);
    }
    const double predicted_ms = MsSince(t1);
    // Thinking goes to reasoning_content, never into the answer; a reply cut short is read as
    // far as it goes.
    common_chat_msg reply;
    try {
      reply = common_chat_parse(content, finish == "length", rendered.parser);
    } catch (const std::exception& e) {
      throw HttpError{500, std::string("the reply does not follow the model's chat format: ") + e.what()};
    }
    // When thinking was asked for, the parser has already separated it from the answer.
    if (!rendered.thinking) SplitUnaskedThinking(rendered, reply);
    // Counts only what was decoded for this request, whereas usage reports the whole prompt: 9
    // tokens with 6 reused give prompt_n 3 and prompt_tokens 9.
    const int prompt_n = static_cast<int>(tokens.size() - keep);
    return {
        {"object", "chat.completion"},
        {"model", opts_.model},
        {"choices",
         json::array({{{"index", 0},
                       {"finish_reason", finish},
                       {"message", {{"role", "assistant"}, {"content", reply.content},
                                   {"reasoning_content", reply.reasoning_content}}}}})},
        {"usage",
         {{"prompt_tokens", tokens.size()}, {"completion_tokens", generated},
          {"total_tokens", tokens.size() + static_cast<size_t>(generated)}}},
        {"timings",
         {{"cache_n", keep}, {"prompt_n", prompt_n}, {"prompt_ms", prompt_ms},
          {"predicted_n", generated}, {"predicted_ms", predicted_ms}}},
    };
  }

  // With thinking off the template's parser takes everything as the answer, but a model may
  // think all the same: what comes before the end of thinking (or all of it, when thinking
  // begins and never ends) is reasoning, never content.
  static void SplitUnaskedThinking(const Rendered& r, common_chat_msg& reply) {
    if (r.think_start.empty() && r.think_ends.empty()) return;
    std::string& text = reply.content;
    // The opening tag counts only as the first thing after leading space; the same tag later in an
    // answer does not open thinking.
    const std::size_t lead = text.find_first_not_of(" \t\r\n");
    const bool opens = !r.think_start.empty() && lead != std::string::npos &&
                       text.compare(lead, r.think_start.size(), r.think_start) == 0;
    // Finds the earliest of the end tags. npos is the largest size_t, so the first hit replaces it
    // and a tag that is not found cannot.
    std::size_t end = std::string::npos, end_size = 0;
    for (const auto& tag : r.think_ends) {
      const std::size_t at = tag.empty() ? std::string::npos : text.find(tag);
      if (at < end) end = at, end_size = tag.size();
    }
    if (end == std::string::npos && !opens) return;
    std::size_t from = opens ? lead + r.think_start.size() : 0;
    // Skips space after the opening tag. When nothing else follows, min() turns npos into the
    // text's length, which keeps substr within range.
    from = std::min(text.find_first_not_of(" \t\r\n", from), text.size());
    if (end == std::string::npos || end < from) {
      reply.reasoning_content += text.substr(from);
      text.clear();
      return;
    }
    // With the tags [t] and [/t], "[t]why[/t] yes" gives the reasoning "why" and the answer "yes".
    // Without the opening tag the result is the same, since from is then 0.
    reply.reasoning_content += text.substr(from, end - from);
    const std::size_t rest = text.find_first_not_of(" \t\r\n", end + end_size);
    text = rest == std::string::npos ? std::string() : text.substr(rest);
  }

  // The count is taken before clearing. The next completion finds no shared prefix and decodes its
  // whole prompt.
  json Erase() {
    const size_t n = slot_.size();
    llama_memory_clear(llama_get_memory(ctx_), true);
    slot_.clear();
    return {{"id_slot", 0}, {"n_erased", n}};
  }

  // Handed out instead of being locked inside Complete and Erase, so Guarded can hold it around
  // the whole request; locking it again within them would deadlock.
  std::mutex& SlotMutex() { return slot_mu_; }

 private:
  Options opts_;
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
  // Belongs to model_ and is not freed separately.
  const llama_vocab* vocab_ = nullptr;
  common_chat_templates_ptr templates_;
  bool thinking_default_ = false;
  std::atomic<bool> ready_{false};
  std::mutex slot_mu_;
  std::vector<llama_token> slot_;  // what slot 0's memory holds, position by position
};

// With exceptions turned off, bad syntax gives a discarded value, so it gets the same 400 as a
// body of another type.
json ParseBody(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw HttpError{400, "the body is not a JSON object"};
  return body;
}

// Runs f and sends its result with status 200. Readiness is tested first, because until then
// Load() may still be filling the members f would use. HttpError keeps its own status; another
// exception, such as a JSON type error, becomes a 400.
template <typename F>
void Guarded(Server& s, httplib::Response& res, bool need_slot, F&& f) {
  if (!s.Ready()) return ReplyError(res, {503, "Loading model"});
  try {
    if (need_slot) {
      // Completions and erasures wait here for one another, and the lock is held until the reply
      // body has been built.
      std::lock_guard lock(s.SlotMutex());
      Reply(res, 200, f());
    } else {
      Reply(res, 200, f());
    }
  } catch (const HttpError& e) {
    ReplyError(res, e);
  } catch (const std::exception& e) {
    ReplyError(res, {400, e.what()});
  }
}

}  // namespace

// Binds the address before loading the model, so an address that cannot be had ends the program
// early, and /health can answer 503 during the load.
int main(int argc, char** argv) {
  std::optional<Options> opts = Parse(argc, argv);
  if (!opts) return 1;
  // Silences libllama and its common code; the messages printed with fprintf here still reach
  // stderr.
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  common_log_set_verbosity_thold(INT_MIN);
  llama_backend_init();

  Server server(*opts);
  httplib::Server http;
  // With four workers, /health and the calls that need no slot can be answered during a completion
  // as long as one worker is free.
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  http.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (!server.Ready()) return ReplyError(res, {503, "Loading model"});
    Reply(res, 200, {{"status", "ok"}});
  });
  http.Post("/apply-template", [&](const httplib::Request& req, httplib::Response& res) {
    Guarded(server, res, false, [&] { return json{{"prompt", server.ApplyTemplate(ParseBody(req)).prompt}}; });
  });
  http.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) {
    Guarded(server, res, false, [&] {
      const json body = ParseBody(req);
      if (!body.contains("content") || !body["content"].is_string())
        throw HttpError{400, "\"content\" must be a string"};
      // Off by default, while Complete tokenizes with special tokens added. A caller who wants the
      // count a completion will see must send true.
      bool add_special = false;
      if (body.contains("add_special")) {
        if (!body["add_special"].is_boolean()) throw HttpError{400, "\"add_special\" must be a boolean"};
        add_special = body["add_special"].get<bool>();
      }
      return json{{"tokens", server.Tokenize(body["content"].get<std::string>(), add_special)}};
    });
  });
  http.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    Guarded(server, res, true, [&] { return server.Complete(ParseBody(req)); });
  });
  http.Post(R"(/slots/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    Guarded(server, res, true, [&] {
      // Compared as text, so "00" matches the route but is refused.
      if (req.matches[1] != "0") throw HttpError{400, "there is only slot 0"};
      if (req.get_param_value("action") != "erase") throw HttpError{400, "the only slot action is erase"};
      return server.Erase();
    });
  });

  const bool unix_socket = opts->host.size() > 5 && opts->host.ends_with(".sock");
  if (unix_socket) {
    // Must be set before binding, or the path would be looked up as a network host.
    http.set_address_family(AF_UNIX);
    // A socket file left by an earlier run would make the bind fail.
    std::remove(opts->host.c_str());
  }
  // The port plays no part in the address of a Unix socket.
  if (!http.bind_to_port(opts->host, unix_socket ? 80 : opts->port)) {
    std::fprintf(stderr, "llama-server: cannot listen on %s\n", opts->host.c_str());
    return 1;
  }
  std::atomic<bool> failed{false};
  std::thread loader([&] {
    if (!server.Load()) {
      std::fprintf(stderr, "llama-server: cannot load the model %s\n", opts->model.c_str());
      // Set before the server is stopped, so the exit code is right once the loader has been
      // joined.
      failed = true;
      http.stop();
    }
  });
  http.listen_after_bind();
  // A std::thread destroyed while still joinable ends the program, and server must outlive the
  // load that uses it.
  loader.join();
  if (unix_socket) std::remove(opts->host.c_str());
  llama_backend_free();
  return failed ? 1 : 0;
}

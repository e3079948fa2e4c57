/*
 * Builds a small llama-architecture model and writes it as a GGUF file: first the vocabulary, then
 * the metadata, then the weights, collected in one writer that is saved at the end. The token
 * order fixes the ids, so the token list, the constants in the header and the rows of the
 * embedding and output matrices have to agree. Weights come from one seeded generator, or, for the
 * rigged kind, are partly set by hand so that the logits are known in advance.
 */
#include "tools/llama-server/testing/tiny_model.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ggml.h"
#include "speech/testing/gguf_writer.h"

namespace tovami::llama_testing {
namespace {

// The byte-to-text mapping of byte-level BPE vocabularies: printable bytes stand for
// themselves, the others are moved to code points from 256 up.
std::vector<std::string> ByteTokens() {
  std::vector<int> printable;
  for (int b = '!'; b <= '~'; ++b) printable.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) printable.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) printable.push_back(b);
  std::vector<int> code(256, -1);
  for (int b : printable) code[static_cast<size_t>(b)] = b;
  int next = 256;
  // Runs in ascending byte order, which fixes the code points: bytes 0 to 32 are all unprintable,
  // so the space (32) becomes 256 + 32 = 288, the "Ġ" used in the merges.
  for (int b = 0; b < 256; ++b)
    if (code[static_cast<size_t>(b)] < 0) code[static_cast<size_t>(b)] = next++;
  std::vector<std::string> out;
  for (int b = 0; b < 256; ++b) {
    const auto cp = static_cast<uint32_t>(code[static_cast<size_t>(b)]);
    std::string s;
    if (cp < 0x80) s += static_cast<char>(cp);
    else if (cp < 0x800) {
      // The highest code is 323, so two UTF-8 bytes are enough; 288 gives 0xC4 0xA0.
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.push_back(s);
  }
  return out;
}

const char kChatMl[] =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + "
    "message['content'] + '<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}"
    "{{ '<|im_start|>assistant\n' }}{% endif %}";

}  // namespace

// The first loop finds the last user message; it needs a namespace because a plain set inside a
// Jinja loop is lost when the loop ends. Reasoning is rendered only for assistant messages after
// that one, so earlier turns lose theirs. Without reasoning_content it is cut out of the text:
// "<think>\nA\n</think>\n\nB" gives reasoning "A" and content "B". The raw string leaves each \n
// for the template engine to unescape.
const char kThinkingTemplate[] = R"({%- if messages[0].role == 'system' %}
    {{- '<|im_start|>system\n' + messages[0].content + '<|im_end|>\n' }}
{%- endif %}
{%- set ns = namespace(last_query_index=-1) %}
{%- for message in messages %}
    {%- if message.role == 'user' %}{%- set ns.last_query_index = loop.index0 %}{%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- if message.content is string %}{%- set content = message.content %}{%- else %}{%- set content = '' %}{%- endif %}
    {%- if message.role == 'user' or (message.role == 'system' and not loop.first) %}
        {{- '<|im_start|>' + message.role + '\n' + content + '<|im_end|>\n' }}
    {%- elif message.role == 'assistant' %}
        {%- set reasoning_content = '' %}
        {%- if message.reasoning_content is string %}
            {%- set reasoning_content = message.reasoning_content %}
        {%- elif '</think>' in content %}
            {%- set reasoning_content = content.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n') %}
            {%- set content = content.split('</think>')[-1].lstrip('\n') %}
        {%- endif %}
        {%- if loop.index0 > ns.last_query_index and (loop.last or reasoning_content) %}
            {{- '<|im_start|>assistant\n<think>\n' + reasoning_content.strip('\n') + '\n</think>\n\n' + content.lstrip('\n') }}
        {%- else %}
            {{- '<|im_start|>assistant\n' + content }}
        {%- endif %}
        {{- '<|im_end|>\n' }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}
        {{- '<think>\n\n</think>\n\n' }}
    {%- endif %}
{%- endif %}
)";

std::string WriteTinyModel(const std::filesystem::path& folder, const std::string& file_name,
                           const TinyOptions& o) {
  std::vector<std::string> tokens = ByteTokens();
  // A few merges so the tokenizer has a merge table to use: " t", "he", "in", "er".
  const std::vector<std::string> merges = {"Ġ t", "h e", "i n", "e r"};
  // Joins the two halves of each merge, so "h e" adds the token "he". These take ids 256 to 259;
  // kEndOfText counts on exactly four, so a new merge must change it too.
  for (const auto& m : merges) tokens.push_back(m.substr(0, m.find(' ')) + m.substr(m.find(' ') + 1));
  tokens.push_back("<|endoftext|>");
  tokens.push_back("<|im_start|>");
  tokens.push_back("<|im_end|>");
  // Types run parallel to tokens: ids below kEndOfText get 1, and the three special tokens, 260 to
  // 262, get 3.
  std::vector<int32_t> types(tokens.size(), 1);
  for (size_t i = kEndOfText; i < tokens.size(); ++i) types[i] = 3;
  const int vocab = static_cast<int>(tokens.size());

  speech::fixtures::GgufWriter w;
  const std::string a = "llama.";
  w.set("general.architecture", "llama")
      .set("general.name", "tiny")
      .set(a + "context_length", static_cast<uint32_t>(o.context))
      .set(a + "embedding_length", static_cast<uint32_t>(o.hidden))
      .set(a + "block_count", static_cast<uint32_t>(o.layers))
      .set(a + "feed_forward_length", static_cast<uint32_t>(o.ff))
      .set(a + "attention.head_count", static_cast<uint32_t>(o.heads))
      .set(a + "attention.head_count_kv", static_cast<uint32_t>(o.heads))
      .set(a + "attention.layer_norm_rms_epsilon", 1e-5f)
      .set(a + "rope.dimension_count", static_cast<uint32_t>(o.hidden / o.heads))
      .set(a + "vocab_size", static_cast<uint32_t>(vocab))
      .set("tokenizer.ggml.model", "gpt2")
      .set("tokenizer.ggml.pre", "default")
      .set_array("tokenizer.ggml.tokens", tokens)
      .set_array("tokenizer.ggml.token_type", types)
      .set_array("tokenizer.ggml.merges", merges)
      .set("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(kEndOfText))
      .set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(kImEnd))
      .set("tokenizer.ggml.padding_token_id", static_cast<uint32_t>(kEndOfText))
      .set("tokenizer.ggml.add_bos_token", false)
      .set("tokenizer.chat_template", o.chat_template.empty() ? std::string(kChatMl) : o.chat_template);

  std::mt19937 rng(o.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const int64_t h = o.hidden, ff = o.ff, v = vocab;
  // Draws advance the shared generator, so adding, dropping or reordering a call changes every
  // later random weight for the same seed.
  auto random = [&](int64_t n, float scale) {
    std::vector<float> x(static_cast<size_t>(n));
    for (auto& e : x) e = normal(rng) * scale;
    return x;
  };
  const bool rigged = o.kind == TinyKind::kRiggedStop;
  // Dimensions go row length first, as ggml expects. Q8_0 packs 32 values into a block and a row
  // must fill whole blocks, so other row lengths stay F32 even when q8 is set.
  auto matrix = [&](const std::string& name, int64_t cols, int64_t rows, std::vector<float> values) {
    if (o.q8 && cols % 32 == 0) {
      std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, cols) * static_cast<size_t>(rows));
      ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q.data(), 0, rows, cols, nullptr);
      w.add_raw(name, {cols, rows}, GGML_TYPE_Q8_0, std::move(q));
    } else {
      w.add_f32(name, {cols, rows}, values);
    }
  };
  // Each output sums h products, so this factor keeps its variance near that of the input;
  // ffn_down sums ff products and uses 1/sqrt(ff) instead.
  const float scale = 1.0f / std::sqrt(static_cast<float>(h));
  if (rigged) {
    // Every token embeds to the first axis, the blocks add nothing, and only end of turn's
    // output row points along it.
    std::vector<float> embd(static_cast<size_t>(h * v), 0.0f);
    for (int64_t t = 0; t < v; ++t) embd[static_cast<size_t>(t * h)] = 1.0f;
    w.add_f32("token_embd.weight", {h, v}, embd);
  } else {
    w.add_f32("token_embd.weight", {h, v}, random(h * v, 1.0f));
  }
  for (int l = 0; l < o.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    // A zero scale on attn_output, and on ffn_down below, makes both residual branches add zero,
    // so the embedding reaches the output norm unchanged.
    const float out_scale = rigged ? 0.0f : scale;
    w.add_f32(b + "attn_norm.weight", {h}, std::vector<float>(static_cast<size_t>(h), 1.0f));
    matrix(b + "attn_q.weight", h, h, random(h * h, scale));
    matrix(b + "attn_k.weight", h, h, random(h * h, scale));
    matrix(b + "attn_v.weight", h, h, random(h * h, scale));
    matrix(b + "attn_output.weight", h, h, random(h * h, out_scale));
    w.add_f32(b + "ffn_norm.weight", {h}, std::vector<float>(static_cast<size_t>(h), 1.0f));
    matrix(b + "ffn_gate.weight", h, ff, random(h * ff, scale));
    matrix(b + "ffn_up.weight", h, ff, random(h * ff, scale));
    matrix(b + "ffn_down.weight", ff, h, random(ff * h, rigged ? 0.0f : 1.0f / std::sqrt(static_cast<float>(ff))));
  }
  w.add_f32("output_norm.weight", {h}, std::vector<float>(static_cast<size_t>(h), 1.0f));
  std::vector<float> out;
  if (rigged) {
    out.assign(static_cast<size_t>(h * v), 0.0f);
    // With h = 32 the RMS norm scales the unit embedding to about sqrt(32) = 5.66, so end of turn
    // gets a logit near 22.6 and the other tokens get 0.
    out[static_cast<size_t>(kImEnd * h)] = 4.0f;
  } else {
    out = random(h * v, 1.0f);
    // End of turn and the other specials get no logit, so some byte always beats them.
    for (int64_t t = kEndOfText; t < v; ++t)
      for (int64_t i = 0; i < h; ++i) out[static_cast<size_t>(t * h + i)] = 0.0f;
  }
  matrix("output.weight", h, v, out);
  return w.write_to(folder, file_name);
}

}  // namespace tovami::llama_testing

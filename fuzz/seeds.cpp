// fuzz_seeds TARGET FOLDER: writes a small seed corpus for one fuzz target into the folder,
// from the test fixtures' tiny files, the stores' own encoders and a few well-formed lines, each
// behind the selector bytes its target reads first. Every seed gets through to the parser it is
// meant for (scripts/fuzz --check replays them so). fuzz_seeds --list names the targets.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/application/preferences.h"
#include "core/domain/clipboard.h"
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "desktop/infrastructure/updatestate/store.h"
#include "desktop/infrastructure/vocabulary/store.h"
#include "ranker/testing/model_writer.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/qwen3_tts_fixture.h"
#include "speech/tts/drama3/drama3_voice.h"
#include "testsupport/files.h"
#include "textservice/service/wire.h"

namespace fs = std::filesystem;
namespace fx = speech::fixtures;

namespace {

void Put(const fs::path& folder, const std::string& name, const std::string& bytes) {
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using tovami::testsupport::ReadFile;

void Models(const fs::path& folder) {
  fx::qwen3_asr_writer(fx::qwen3_asr_hello_world()).write_to(folder, "qwen3-asr.gguf");
  fx::fastconformer_writer({}).write_to(folder, "fastconformer.gguf");
  fx::irodori_writer({}).write_to(folder, "irodori.gguf");
  fx::drama3_writer({}).write_to(folder, "drama3.gguf");
  fx::qwen3_tts_writer({}).write_to(folder, "qwen3-tts.gguf");
}

void Le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A RIFF/WAVE file of `frames` frames of a ramp.
std::string Wave(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames) {
  std::string data;
  for (uint32_t i = 0; i < frames * channels; ++i) {
    if (format == 3) {
      const float x = static_cast<float>(i % 100) / 100.0f - 0.5f;
      uint32_t word;
      std::memcpy(&word, &x, 4);
      Le(data, word, 4);
    } else {
      Le(data, (i * 977u) << (bits - 16), bits / 8);
    }
  }
  std::string out = "RIFF";
  Le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  Le(out, 16, 4);
  Le(out, format, 2);
  Le(out, channels, 2);
  Le(out, rate, 4);
  Le(out, uint64_t{rate} * channels * bits / 8, 4);
  Le(out, channels * bits / 8, 2);
  Le(out, bits, 2);
  out += "data";
  Le(out, data.size(), 4);
  return out + data;
}

void Waves(const fs::path& folder) {
  Put(folder, "pcm16-mono-16k.wav", Wave(1, 1, 16000, 16, 64));
  Put(folder, "pcm24-stereo-44k.wav", Wave(1, 2, 44100, 24, 48));
  Put(folder, "pcm32-mono-8k.wav", Wave(1, 1, 8000, 32, 40));
  Put(folder, "float-mono-48k.wav", Wave(3, 1, 48000, 32, 96));
}

// The first byte picks the model: even Irodori-TTS, odd DRAMA-3.
void Voices(const fs::path& folder) {
  const fs::path irodori = fx::irodori_voice_writer({}).write_to(folder, "made.gguf");
  Put(folder, "irodori-voice", std::string(1, '\0') + ReadFile(irodori));
  fs::remove(irodori);
  Put(folder, "irodori-reference", std::string(1, '\0') + Wave(1, 1, 16000, 16, 4000));
  const fs::path drama3 = folder / "made-drama3.gguf";
  speech::write_drama3_voice_file(drama3.string(), {{0, "a", {1, 2, 3}, 1}, {1, "b", {4, 5, 6}, 1}},
                                  fx::Drama3Fixture{}.codec_sha256, "cpu");
  Put(folder, "drama3-voice", std::string(1, '\1') + ReadFile(drama3));
  fs::remove(drama3);
}

// Each line a seed; with a first byte, the line after it (for targets that read a choice first).
void Lines(const fs::path& folder, const std::vector<std::string>& lines, int first = -1,
           const std::string& name = "line") {
  int n = 0;
  for (const std::string& line : lines) {
    Put(folder, name + std::to_string(n++), first < 0 ? line : std::string(1, static_cast<char>(first)) + line);
  }
}

// A 1x1 PNG, as bytes and in base64.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
    "\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00"
    "\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);
const std::string kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQAAyf6S7wAAAABJRU5ErkJggg==";

// The head of an image of each format the preview takes, as far as its size check reads.
void Images(const fs::path& folder) {
  Put(folder, "pixel.png", kPng);
  Put(folder, "pixel.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13));
  std::string bmp = "BM";
  Le(bmp, 58, 4);
  Le(bmp, 0, 4);
  Le(bmp, 54, 4);
  Le(bmp, 40, 4);
  Le(bmp, 2, 4);
  Le(bmp, static_cast<uint32_t>(-3), 4);
  Put(folder, "top-down.bmp", bmp + std::string(32, '\0'));
  std::string core = "BM";
  Le(core, 26, 4);
  Le(core, 0, 4);
  Le(core, 26, 4);
  Le(core, 12, 4);
  Le(core, 3, 2);
  Le(core, 2, 2);
  Put(folder, "core.bmp", core + std::string(4, '\0'));
  // Start, a fill byte, an APP0 segment, then the frame header of a 2x3 image.
  Put(folder, "frame.jpg", std::string("\xff\xd8\xff\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
                                       "\xff\xc0\x00\x0b\x08\x00\x03\x00\x02\x01\x01\x11\x00",
                                       33));
  auto webp = [](const std::string& chunk, const std::string& body) {
    std::string out = "RIFF";
    Le(out, 4 + 8 + body.size(), 4);
    out += "WEBP" + chunk;
    Le(out, body.size(), 4);
    return out + body;
  };
  Put(folder, "lossless.webp", webp("VP8L", std::string("\x2f\x00\x40\x00\x00\x00\x00\x00\x00\x00", 10)));
  Put(folder, "lossy.webp", webp("VP8 ", std::string("\x00\x00\x00\x9d\x01\x2a\x02\x00\x03\x00", 10)));
  Put(folder, "extended.webp", webp("VP8X", std::string("\x00\x00\x00\x00\x01\x00\x00\x02\x00\x00", 10)));
}

void Clipboard(const fs::path& folder) {
  namespace d = tovami::domain;
  int second = 0;
  auto clip = [&](d::ClipPayload payload, bool pinned) {
    d::Clip c;
    c.ID = payload.ID();
    c.Payload = std::move(payload);
    c.Copied = tovami::support::WallTime{} + std::chrono::seconds(1'700'000'000 + ++second) +
               std::chrono::nanoseconds(120);
    c.Pinned = pinned;
    return c;
  };
  const std::vector<d::Clip> clips{
      clip(d::ClipTextPayload("hello\n"), true),
      clip({d::ClipKind::kLink, "https://example.com/", {}, {}, {}}, false),
      clip({d::ClipKind::kImage, "", {kPng.begin(), kPng.end()}, {}, {}}, false),
      clip({d::ClipKind::kFiles, "", {}, {"/home/u/a.txt", "/home/u/b c.txt"}, {}}, false),
  };
  Put(folder, "every-kind", tovami::clipboardhistory::EncodeSnapshot(clips));
  Put(folder, "one-text", tovami::clipboardhistory::EncodeSnapshot({clips[0]}));
  Put(folder, "empty", tovami::clipboardhistory::EncodeSnapshot({}));
}

void Vocabulary(const fs::path& folder) {
  namespace v = tovami::vocabulary;
  const v::Entry replace{"0123456789abcdef", "tovamy", "Tovami", true, false, "", "user_approved",
                         3, 1, 1700000000, 1700000100};
  const v::Entry hotword{"fedcba9876543210", "", "Kubernetes", true, true, "", "user_approved", 0, 0, 1700000000, 0};
  const v::Entry learned{"00112233445566aa", "teh", "the", true, false, "", "learned_edit",
                         7, 2, 1700000000, 1700000200};
  const v::Entry keyboard{"a1b2c3d4e5f60718", "", "\xe4\xbd\xa0\xe5\xa5\xbd", true, true, "ni hao", "user_approved",
                          0, 0, 1700000000, 0};
  const v::Entry pending{"0f0f0f0f0f0f0f0f", "colour", "color", false, false, "", "user_approved", 0, 0, 1700000000, 0};
  Put(folder, "entries", v::EncodeEntries({replace, hotword, learned, keyboard, pending}));
  Put(folder, "empty", v::EncodeEntries({}));
}

void Updates(const fs::path& folder) {
  namespace u = tovami::updatestate;
  u::State staged;
  staged.Schema = 1;
  staged.Stage = "/home/u/.cache/tovami/update/tovami-2.1.0.tar";
  staged.Version = "2.1.0";
  staged.Notes = "Faster dictation.";
  staged.Beta = true;
  staged.Automatic = true;
  staged.Reminders = {{"2.1.0", {1767225600, 0}, {1767312000, 500}, false},
                      {"2.0.9", {1767000000, 0}, {1767000001, 0}, true}};
  u::State plain;
  plain.Schema = 1;
  for (const auto& [name, state] : {std::pair{"staged", staged}, std::pair{"plain", plain}}) {
    auto text = u::Encode(state);
    if (text) Put(folder, name, *text);
  }
}

// The first byte: even a sealed file under the target's key, odd a plaintext to seal and read back.
void Sealed(const fs::path& folder) {
  const fs::path made = folder / "made.bin";
  auto file = tovami::encryptedfile::File::New(made.string(), std::string(32, 'k'), "fuzz", 1 << 20);
  if (file && !file->Write("{\"version\":1,\"items\":[]}")) Put(folder, "sealed", std::string(1, '\0') + ReadFile(made));
  fs::remove(made);
  Put(folder, "plain", "\1a plaintext to seal");
}

void Ranker(const fs::path& folder) {
  namespace rt = tovami::ranker::testing;
  Put(folder, "f32.safetensors", rt::write_model(rt::random_model(8, 1, 2, 8, 16, rt::Storage::F32, 1)));
  Put(folder, "f16.safetensors", rt::write_model(rt::random_model(8, 2, 2, 8, 16, rt::Storage::F16, 2)));
  Put(folder, "i8.safetensors", rt::write_model(rt::random_model(10, 1, 2, 8, 16, rt::Storage::I8, 3)));
}

// Weights files as publishers write them: each stored type, an empty tensor, metadata.
void Safetensors(const fs::path& folder) {
  const auto file = [](const std::string& header, const std::string& data) {
    std::string out;
    Le(out, header.size(), 8);
    return out + header + data;
  };
  std::string f32, bf16, f16, f64;
  for (int i = 0; i < 6; ++i) {
    Le(f32, 0x3F800000u + static_cast<uint64_t>(i) * 0x00100000u, 4);
    Le(bf16, 0x3F80u + static_cast<uint64_t>(i), 2);
    Le(f16, 0x3C00u + static_cast<uint64_t>(i), 2);
    Le(f64, 0x3FF0000000000000ull + static_cast<uint64_t>(i) * 0x0001000000000000ull, 8);
  }
  // The first byte picks one file (even) or a folder of an index and its shards (odd).
  const std::string one = std::string(1, '\0');
  Put(folder, "types.safetensors",
      one + file(R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
           R"("b":{"dtype":"BF16","shape":[6],"data_offsets":[24,36]},"c":{"dtype":"F16","shape":[3,2],)"
           R"("data_offsets":[36,48]},"d":{"dtype":"F64","shape":[6,1],"data_offsets":[48,96]},)"
           R"("e":{"dtype":"F32","shape":[0],"data_offsets":[96,96]}})",
           f32 + bf16 + f16 + f64));
  Put(folder, "one.safetensors",
      one + file(R"({"conv1.weight":{"dtype":"F32","shape":[1,2,3],"data_offsets":[0,24]}})", f32));
  // A header as far as the format lets it go: spaces around it and a null __metadata__.
  Put(folder, "padded.safetensors",
      one + file("\n" + std::string(R"({"__metadata__":null,"a":{"dtype":"F32","shape":[6],"data_offsets":[0,24]}})") +
                     std::string(16, ' '),
                 f32));
  const std::string split = "\n--shard--\n";
  Put(folder, "shards.checkpoint",
      "\x01" + std::string(R"({"metadata":{},"weight_map":{"a":"s1.safetensors","b":"s2.safetensors"}})") + split +
          file(R"({"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})", f32) + split +
          file(R"({"__metadata__":{"format":"pt"},"b":{"dtype":"BF16","shape":[6],"data_offsets":[0,12]}})", bf16));
}

// Lines the text service writes, which the desktop program reads.
std::vector<std::string> ServiceLines() {
  namespace s = tovami::textservice;
  std::vector<std::string> lines = {
      s::envelopeLine(u"hello", u"act-1", u"ses-1", u"0123abcd", true),
      s::envelopeLine(u"focus", u"act-1", u"ses-1", u"0123abcd", false),
      s::rankLine(u"act-1", 4,
                  "\"input\":\"ni\",\"before\":\"\",\"candidates\":[{\"id\":\"1\",\"text\":\"\xe4\xbd\xa0\","
                  "\"source\":\"\",\"start\":0,\"end\":2},{\"id\":\"2\",\"text\":\"\xe6\x8b\x9f\",\"source\":\"\","
                  "\"start\":0,\"end\":2}]"),
      s::freezeLine(u"act-1", 5),
      s::skippedLine(u"act-1", 6, 1, "one candidate"),
      s::vocabularyLine("vocabulary_query", u"act-1", 7, 3, "ok"),
  };
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

// Lines the desktop program writes, which the text service reads.
std::vector<std::string> DesktopLines() {
  return {
      R"({"op":"commit","activation":"act-1","session":"ses-1","text":"hello <world> & \u2028"})",
      R"({"request":7,"op":"vocabulary_query","activation":"act-1","text":""})",
      R"({"request":8,"vocabularyRevision":3,"terms":[{"id":"0123456789abcdef","text":"\u4f60\u597d","reading":"ni hao"}],)"
      R"("op":"vocabulary_publish","activation":"act-1","text":""})",
      R"({"status":"ok","rankResult":{"session_id":"act-1","generation":1,"revision":4,"candidates":[{"id":"2"},{"id":"1"}]},)"
      R"("op":"keyboard_ranked","activation":"act-1","text":"","revision":4})",
      R"({"status":"busy","op":"keyboard_ranked","activation":"act-1","text":"","revision":5})",
  };
}

// The first byte's low two bits pick the format (chat, responses, messages, gemini), the next
// two the dialect (none, mistral, minimax).
void Replies(const fs::path& f) {
  Lines(f,
        {R"({"id":"c1","model":"m","choices":[{"message":{"role":"assistant","content":"hi","reasoning_content":"hm",)"
         R"("tool_calls":[{"id":"call_1","function":{"name":"f","arguments":"{}"}}],"annotations":[{"type":"url_citation",)"
         R"("url_citation":{"url":"https://example.com/","title":"t"}}],"images":[{"image_url":{"url":"data:image/png;base64,)" +
         kPngBase64 +
         R"("}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,)"
         R"("prompt_tokens_details":{"cached_tokens":1}}})"},
        0, "chat");
  Lines(f,
        {R"({"choices":[{"message":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"hm"}]},)"
         R"({"type":"text","text":"hi"}]},"finish_reason":"length"}]})"},
        0 | 1 << 2, "chat-mistral");
  Lines(f, {R"({"choices":[{"message":{"content":"hi","reasoning_details":[{"text":"hm"}]},"finish_reason":"tool_calls"}]})"},
        0 | 2 << 2, "chat-minimax");
  Lines(f,
        {R"({"id":"r1","model":"m","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[)"
         R"({"type":"reasoning","summary":[{"type":"summary_text","text":"why"}]},)"
         R"({"type":"message","content":[{"type":"output_text","text":"hi","annotations":[{"type":"url_citation",)"
         R"("url":"https://example.com/"}]},{"type":"refusal","refusal":"no"}]},)"
         R"({"type":"function_call","id":"fc1","call_id":"c1","name":"f","arguments":"{}"},)"
         R"({"type":"image_generation_call","id":"ig1","result":")" +
             kPngBase64 +
             R"("},{"type":"web_search_call","id":"ws1","status":"completed"}],)"
             R"("usage":{"input_tokens":3,"output_tokens":2,"output_tokens_details":{"reasoning_tokens":1}}})"},
        1, "responses");
  Lines(f,
        {R"({"id":"m1","model":"c","content":[{"type":"thinking","thinking":"hm","signature":"s"},)"
         R"({"type":"text","text":"hi","citations":[{"url":"https://example.com/","title":"t"}]},)"
         R"({"type":"tool_use","id":"t1","name":"f","input":{"a":1}},)"
         R"({"type":"server_tool_use","id":"s1","name":"code_execution","input":{}},)"
         R"({"type":"code_execution_tool_result","tool_use_id":"s1","content":{"stdout":"1"}}],)"
         R"("stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":4,"cache_read_input_tokens":2,)"
         R"("cache_creation_input_tokens":1}})",
         R"({"content":[{"type":"text","text":""}],"stop_reason":"refusal","stop_details":{"explanation":"no"},)"
         R"("usage":{"input_tokens":1}})"},
        2, "messages");
  Lines(f,
        {R"({"responseId":"g1","modelVersion":"g","candidates":[{"content":{"parts":[)"
         R"({"text":"hm","thought":true},{"text":"hi"},)"
         R"({"functionCall":{"id":"c1","name":"f","args":{"a":1}},"thoughtSignature":"sig"},)"
         R"({"inlineData":{"mimeType":"image/png","data":")" +
             kPngBase64 +
             R"("}},{"executableCode":{"code":"1+1"}},{"codeExecutionResult":{"output":"1"}}]},)"
             R"("groundingMetadata":{"webSearchQueries":["q"],"groundingChunks":[{"web":{"uri":"https://example.com/",)"
             R"("title":"t"}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,)"
             R"("thoughtsTokenCount":1,"cachedContentTokenCount":1}})"},
        3, "gemini");
}

// Four bytes of read sizes, the first also picking the format and the second the dialect,
// then the stream.
void Streams(const fs::path& f) {
  auto stream = [](int format, bool mistral, const std::string& body) {
    return std::string{static_cast<char>(format), static_cast<char>(mistral ? 3 : 2), '\x07', '\x02'} + body;
  };
  Lines(f, {
      stream(0, false,
             "data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\","
             "\"reasoning_content\":\"hm\",\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":"
             "{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
             "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":"
             "{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n: comment\r\n\r\ndata: [DONE]\n\n"),
      stream(0, true,
             "data: {\"choices\":[{\"delta\":{\"content\":[{\"type\":\"thinking\",\"thinking\":[{\"type\":"
             "\"text\",\"text\":\"hm\"}]},{\"type\":\"text\",\"text\":\"hi\"}]}}]}\n\ndata: [DONE]\n\n"),
      stream(1, false,
             "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\","
             "\"model\":\"m\"}}\n\n"
             "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"item\":"
             "{\"type\":\"function_call\",\"id\":\"fc1\",\"call_id\":\"c1\",\"name\":\"f\"}}\n\n"
             "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc1\",\"delta\":\"{}\"}\n\n"
             "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"id\":\"fc1\"}}\n\n"
             "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"reasoning\",\"id\":\"rs1\"}}\n\n"
             "data: {\"type\":\"response.reasoning_summary_part.added\",\"summary_index\":1}\n\n"
             "data: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"why\"}\n\n"
             "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n"
             "data: {\"type\":\"response.refusal.delta\",\"delta\":\"no\"}\n\n"
             "data: {\"type\":\"response.output_text.annotation.added\",\"annotation\":{\"type\":\"url_citation\","
             "\"url\":\"https://example.com/\",\"title\":\"t\"}}\n\n"
             "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"status\":\"completed\","
             "\"usage\":{\"input_tokens\":3,\"output_tokens\":2,\"input_tokens_details\":{\"cached_tokens\":1}}}}\n\n"),
      stream(2, false,
             "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"model\":\"c\","
             "\"usage\":{\"input_tokens\":5,\"cache_read_input_tokens\":2,\"cache_creation_input_tokens\":1}}}\n\n"
             "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
             "{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
             "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\","
             "\"thinking\":\"hm\"}}\n\n"
             "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\","
             "\"signature\":\"s\"}}\n\n"
             "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
             "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
             "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n"
             "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"citations_delta\",\"citation\":"
             "{\"url\":\"https://example.com/\",\"title\":\"t\"}}}\n\n"
             "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
             "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\","
             "\"name\":\"f\"}}\n\n"
             "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
             "\"partial_json\":\"{}\"}}\n\n"
             "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
             "data: {\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"server_tool_use\","
             "\"id\":\"s1\",\"name\":\"web_search\"}}\n\n"
             "data: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"input_json_delta\","
             "\"partial_json\":\"{\\\"q\\\":1}\"}}\n\n"
             "data: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
             "data: {\"type\":\"content_block_start\",\"index\":4,\"content_block\":{\"type\":\"web_search_tool_result\","
             "\"tool_use_id\":\"s1\",\"content\":[]}}\n\n"
             "data: {\"type\":\"content_block_stop\",\"index\":4}\n\n"
             "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":4}}\n\n"
             "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"),
      stream(3, false,
             "data: {\"responseId\":\"g1\",\"modelVersion\":\"g\",\"candidates\":[{\"content\":{\"parts\":"
             "[{\"text\":\"hm\",\"thought\":true},{\"text\":\"hi\"},{\"functionCall\":{\"id\":\"c1\",\"name\":\"f\","
             "\"args\":{\"a\":1}}}]}}]}\n\n"
             "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"!\"}]},\"finishReason\":\"STOP\"}],"
             "\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":2,\"thoughtsTokenCount\":1}}\n\n"),
  });
}

const std::map<std::string, std::function<void(const fs::path&)>>& Seeds() {
  static const std::map<std::string, std::function<void(const fs::path&)>> seeds = {
      {"speech_model_file", Models},
      {"speech_model_load", Models},
      {"speech_voice_file", Voices},
      {"speech_wave", Waves},
      {"speech_worker_line",
       [](const fs::path& f) {
         // The first byte: even a speaking worker, odd a recognizing one.
         Lines(f,
               {R"({"type":"info","id":"a"})", R"({"type":"synthesize","id":"s","text":"hello","speed":1.5})",
                "{\"type\":\"synthesize\",\"id\":\"s\",\"text\":\"hi\"}\n{\"type\":\"cancel\",\"id\":\"s\"}"},
               0, "speak");
         Lines(f,
               {R"({"type":"info","id":"a"})",
                "{\"type\":\"chunk\",\"id\":\"t\",\"seq\":0,\"pcm\":\"AAABAAIA\"}\n"
                "{\"type\":\"chunk\",\"id\":\"t\",\"seq\":1,\"pcm\":\"\"}\n"
                "{\"type\":\"transcribe\",\"id\":\"t\",\"sample_rate\":16000}"},
               1, "recognize");
       }},
      {"llm_sse", Streams},
      {"llm_reply", Replies},
      {"llm_schema",
       [](const fs::path& f) {
         Lines(f, {"{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"}},\"required\":[\"a\"]}\n{\"a\":\"x\"}",
                   "{\"type\":\"object\",\"properties\":{\"n\":{\"type\":\"integer\",\"minimum\":0},\"tags\":{\"type\":"
                   "\"array\",\"items\":{\"type\":\"string\",\"enum\":[\"x\",\"y\"]}},\"o\":{\"anyOf\":[{\"type\":\"null\"},"
                   "{\"type\":\"number\"}]}}}\n{\"n\":2,\"tags\":[\"x\"],\"o\":null}"});
       }},
      {"llm_token_file",
       [](const fs::path& f) {
         // The first byte: even a Codex file, odd a Grok one.
         Lines(f,
               {R"({"tokens":{"access_token":"eyJhbGciOiJub25lIn0.eyJleHAiOjE4OTM0NTYwMDAsInN1YiI6InVzZXItMSJ9.c2ln",)"
                R"("refresh_token":"r","id_token":"i","account_id":"x"},"last_refresh":"2026-01-01T00:00:00Z"})",
                R"({"tokens":{"access_token":"a","refresh_token":"r","account_id":"x","expires_at":"2030-01-02T03:04:05.5+01:00"}})",
                R"({"tokens":{"access_token":"a","account_id":"x","expires_at":1893456000}})"},
               0, "codex");
         Lines(f,
               {R"({"https://auth.x.ai::5c7e2d19-8f3b-4a60-9d2e-71b8c6f05e43":{"oidc_issuer":"https://auth.x.ai",)"
                R"("oidc_client_id":"5c7e2d19-8f3b-4a60-9d2e-71b8c6f05e43","key":"k","refresh_token":"r",)"
                R"("expires_at":"2030-01-02T03:04:05Z"}})",
                R"({"https://auth.x.ai::5c7e2d19-8f3b-4a60-9d2e-71b8c6f05e43":{"oidc_issuer":"https://auth.x.ai",)"
                R"("oidc_client_id":"5c7e2d19-8f3b-4a60-9d2e-71b8c6f05e43","key":"k","expires_at":1893456000}})"},
               1, "grok");
       }},
      {"ranker_request",
       [](const fs::path& f) {
         Lines(f, {"{\"session\":\"s\",\"input\":\"ni\",\"before\":\"\",\"candidates\":[{\"id\":\"1\",\"text\":\"\xe4\xbd\xa0\","
                   "\"source\":\"\",\"start\":0,\"end\":2},{\"id\":\"2\",\"text\":\"\xe6\x8b\x9f\",\"source\":\"user\","
                   "\"start\":0,\"end\":2}]}\n",
                   "{\"score\":true,\"before\":\"\xe6\x88\x91\",\"after\":\"\",\"texts\":[\"\xe4\xbd\xa0\",\"\xe5\xa5\xbd\"]}\n"});
       }},
      {"ranker_safetensors", Ranker},
      {"speech_store_hops",
       [](const fs::path& f) {
         Lines(f, {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/resolve-cache/models/o/m/c/config.json?etag=%221%22\r\n"
                   "\r\nTemporary Redirect.",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/2 206 \r\ncontent-range: bytes 5-9/10\r\n\r\n56789",
                   "https://user@CDN-lfs.example:8443/repos/aa/bb/x?Signature=s", "http://[::1]/x",
                   "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4096-9999/10000\r\n\r\n",
                   "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10000\r\n\r\n",
                   "http://mirror-user:s3cr%40t@mirror.example:8080/o/m/resolve/main/config.json"});
       }},
      {"speech_store_catalog",
       [](const fs::path& f) {
         const std::string rev(40, '1'), digest(64, 'a');
         Lines(f,
               {"{\"models\":[{\"name\":\"m\",\"repository\":\"o/m-GGUF\",\"type\":\"q8_0\",\"start\":[],"
                "\"revision\":\"" + rev + "\",\"task\":\"recognition\",\"languages\":[\"en\"],\"voice_files\":false,"
                "\"source\":{\"family\":\"qwen3-asr\",\"repository\":\"o/n\",\"revision\":\"" + rev + "\",\"files\":["
                "{\"file\":\"config.json\",\"size\":10,\"sha256\":\"" + digest + "\"},{\"file\":\"sub/w.safetensors\","
                "\"path\":\"src/w.safetensors\",\"size\":20,\"sha256\":\"" + digest + "\"}]},\"files\":["
                "{\"type\":\"q8_0\",\"file\":\"M-Q8_0.gguf\",\"size\":30,\"sha256\":\"" + std::string(64, '0') + "\"}]}]}"},
               0, "catalogue");
         Lines(f,
               {"{\"file\":\"M-Q8_0.gguf\",\"type\":\"q8_0\",\"size\":30,\"sha256\":\"" + digest +
                "\",\"source\":\"o/n@" + rev + "\"}\n"},
               1, "record");
       }},
      {"speech_import_safetensors", Safetensors},
      {"model_pins",
       [](const fs::path& f) {
         const std::string digest(64, 'a');
         Lines(f, {"# pins\n{\"id\": \"qwen3-asr-1.7b-gguf-q8/Qwen3-ASR-1.7B-Q8_0.gguf\", \"url\": "
                   "\"file:///models/Qwen3-ASR-1.7B-Q8_0.gguf\", \"size\": 2508432760, \"sha256\": \"" + digest +
                       "\", \"revision\": \"Qwen/Qwen3-ASR-1.7B@main\"}\n",
                   "{\"id\": \"zindrel-4m-int8/sentence-model.safetensors\", \"url\": \"https://example.org/m%20s\", "
                   "\"size\": 4, \"sha256\": \"" + digest + "\"}\n\nnot json\n"
                   "{\"id\": \"qwen3-asr-0.6b:q8_0\", \"url\": \"file:///m.gguf\", \"size\": 1, \"sha256\": \"" +
                       digest + "\", \"revision\": \"\"}\n"});
       }},
      {"desktop_usage",
       [](const fs::path& f) {
         Lines(f, {R"({"version":1,"days":[{"date":"2026-01-01","sessions":3,"speechMs":12000,"words":40,)"
                   R"("scenes":{"email":12,"chat":3}},{"date":"2026-01-02","sessions":1,"speechMs":900,"words":2}]})",
                   R"({"version":1,"days":[]})"});
       }},
      {"desktop_clipboard", Clipboard},
      {"desktop_preview_image", Images},
      {"desktop_vocabulary", Vocabulary},
      {"desktop_preferences",
       [](const fs::path& f) {
         for (const char* platform : {"windows", "linux"}) {
           Put(f, platform, tovami::application::EncodePreferences(tovami::application::DefaultPreferences(platform)));
         }
       }},
      {"desktop_updates", Updates},
      {"desktop_sealed_file", Sealed},
      {"ime_line",
       [](const fs::path& f) {
         Lines(f, ServiceLines(), -1, "service");
         Lines(f, DesktopLines(), -1, "desktop");
       }},
      {"textservice_line",
       [](const fs::path& f) {
         // The first byte: 0 the JSON reader, 1 a pipe line, 2 and 3 keyboard.json (the upper
         // bits give the system theme).
         Lines(f, {R"({"a":[1,true,null,"\u00e9\ud83d\ude00"],"b":{"c":18446744073709551615}})"}, 0, "json");
         Lines(f, DesktopLines(), 1, "wire");
         Lines(f,
               {R"({"pageSize":9,"candidateSize":"large","appearance":"dark","accent":"blue","emojiSuggestions":false,)"
                R"("typoCorrection":true,"neuralRanking":true,"contextCursor":true,"contextScreen":false,"fuzzyPinyin":2047,)"
                R"("languageSwitch":"caps_lock","dictationKey":"F9","highlight":{"light":{"fill":"#0078d7","text":"#ffffff"},)"
                R"("dark":{"fill":"#4cc2ff","text":"#14110f"}}})",
                R"({"pageSize":5,"candidateSize":"small","appearance":"system","fuzzyPinyin":5,)"
                R"("highlight":{"light":{"fill":"#FFCC00","text":"#14110F"}}})"},
               2, "keyboard");
         Lines(f, {R"({"appearance":"light","highlight":{"light":{"fill":"#ffcc00","text":"#14110f"}}})"}, 2 | 4 | 16,
               "keyboard-contrast");
       }},
      {"domain_text",
       [](const fs::path& f) {
         Lines(f, {"um so I mean the the meeting is at three no I mean four o'clock",
                   "Send it to Anna, sorry, to Hanna. New line. Thanks!",
                   "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c"});
       }},
      {"keyboard_utf8",
       [](const fs::path& f) {
         Lines(f, {"plain ascii", "h\xc3\xa9llo \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80", std::string("nul\0inside", 10)});
       }},
      {"http_head",
       [](const fs::path& f) {
         Lines(f, {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                   "POST /v1/audio/transcriptions?x=1 HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; "
                   "boundary=b\r\nContent-Length: 12\r\ncontent-length: 12\r\n\r\n--b--\r\n",
                   "POST /speech/voices HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n"
                   "10\r\n0123456789abcdef\r\n0\r\n\r\n"});
       }},
      {"speech_form",
       [](const fs::path& f) {
         // The first byte is the size of the pieces less one, the second the boundary's choice.
         const std::string form = "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nx\r\n--b\r\n"
                                  "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                                  "Content-Type: audio/wav\r\n\r\nRIFF\r\n--\r\n--b--\r\n";
         Put(f, "whole", std::string("\xff") + "b" + form);
         Put(f, "bytes", std::string(1, '\0') + "b" + "preamble without an end" + form);
         const std::string dashes(40, '-');
         Put(f, "dashes", std::string("\x06") + "-" + std::string(30, '-') + "\r\n--" + dashes +
                              "\r\nContent-Disposition: form-data; name=x; filename*=UTF-8''%C3%A9.wav\r\n\r\n"
                              "--\r\n--" + dashes + "--");
       }},
      {"speech_websocket_frames",
       [](const fs::path& f) {
         // Masked by zeros: a text frame, a ping, a fragmented message, a close; each fault after
         // a frame that passes.
         const std::string zeros(4, '\0');
         const std::string ping = std::string("\x89\x80", 2) + zeros;
         Put(f, "text-then-ping", std::string("\x81\x82", 2) + zeros + "{}" + ping);
         Put(f, "fragments", std::string("\x01\x81", 2) + zeros + "{" + std::string("\x80\x81", 2) + zeros + "}" +
                                 std::string("\x81\xfe\x00\x80", 4) + zeros + std::string(128, 'a'));
         Put(f, "close", ping + std::string("\x88\x85", 2) + zeros + std::string("\x03\xe8" "bye", 5));
         Put(f, "close-1005", ping + std::string("\x88\x82", 2) + zeros + std::string("\x03\xed", 2));
         Put(f, "unmasked", ping + std::string("\x81\x02{}", 4));
         Put(f, "top-bit", ping + std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10) + zeros);
       }},
      {"fcitx_profile",
       [](const fs::path& f) {
         Put(f, "empty", "");
         Put(f, "keyboard",
             "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=keyboard-us\n\n[Groups/0/Items/0]\n"
             "Name=keyboard-us\nLayout=\n\n[GroupOrder]\n0=Default\n");
         Put(f, "two-groups",
             "[Groups/0]\nName=Other\nDefault Layout=de\n\n[Groups/0/Items/0]\nName=keyboard-de\nLayout=\n\n"
             "[Groups/1]\nName=Main\nDefault Layout=us\nDefaultIM=tovami\n\n[Groups/1/Items/0]\nName=keyboard-us\n"
             "Layout=\n\n[Groups/1/Items/1]\nName=tovami\nLayout=\n\n[GroupOrder]\n0=Main\n1=Other\n");
       }},
  };
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const auto& [name, write] : Seeds()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET FOLDER | fuzz_seeds --list\n");
    return 2;
  }
  fs::create_directories(argv[2]);
  const auto& seeds = Seeds();
  auto it = seeds.find(argv[1]);
  if (it != seeds.end()) it->second(argv[2]);
  return 0;
}

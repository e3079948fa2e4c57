// fuzz_seeds TARGET FOLDER: writes a small seed corpus for one fuzz target into the folder,
// from the test fixtures' tiny files and a few well-formed lines; a target without seeds gets
// none.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "speech/testing/drama3_fixture.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/qwen3_tts_fixture.h"

namespace fs = std::filesystem;
namespace fx = speech::fixtures;

namespace {

void Put(const fs::path& folder, const std::string& name, const std::string& bytes) {
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Models(const fs::path& folder) {
  fx::qwen3_asr_writer(fx::qwen3_asr_hello_world()).write_to(folder, "qwen3-asr.gguf");
  fx::fastconformer_writer({}).write_to(folder, "fastconformer.gguf");
  fx::irodori_writer({}).write_to(folder, "irodori.gguf");
  fx::drama3_writer({}).write_to(folder, "drama3.gguf");
  fx::qwen3_tts_writer({}).write_to(folder, "qwen3-tts.gguf");
}

void Voices(const fs::path& folder) {
  fx::IrodoriVoiceFixture voice;
  const fs::path made = fx::irodori_voice_writer(voice).write_to(folder, "made.gguf");
  Put(folder, "irodori-voice", std::string(1, '\0') + Slurp(made));
  fs::remove(made);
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

// Each line a seed; with a first byte, the line after it (for targets that read a choice first).
void Lines(const fs::path& folder, const std::vector<std::string>& lines, int first = -1) {
  int n = 0;
  for (const std::string& line : lines) {
    Put(folder, "line" + std::to_string(n++), first < 0 ? line : std::string(1, static_cast<char>(first)) + line);
  }
}

const std::map<std::string, std::function<void(const fs::path&)>>& Seeds() {
  static const std::map<std::string, std::function<void(const fs::path&)>> seeds = {
      {"speech_model_file", Models},
      {"speech_model_load", Models},
      {"speech_voice_file", Voices},
      {"speech_wave", Waves},
      {"speech_worker_line",
       [](const fs::path& f) {
         Lines(f, {R"({"type":"info","id":"a"})",
                   R"({"type":"synthesize","id":"s","text":"hello","speed":1.5})",
                   "{\"type\":\"transcribe\",\"id\":\"t\",\"sample_rate\":16000}\n"
                   "{\"type\":\"chunk\",\"id\":\"t\",\"seq\":0,\"pcm\":\"AAABAAIA\"}\n"
                   "{\"type\":\"chunk\",\"id\":\"t\",\"seq\":1,\"pcm\":\"\"}",
                   R"({"type":"cancel","id":"s"})"},
               '\1');
       }},
      {"llm_sse",
       [](const fs::path& f) {
         // Four bytes of read sizes, then the stream.
         const std::string sizes = "\x01\x03\x07\x02";
         Lines(f, {sizes + "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n",
                   sizes + "event: message_start\ndata: {\"type\":\"message_start\"}\n\n: comment\r\n\r\n"});
       }},
      {"llm_reply",
       [](const fs::path& f) {
         Lines(f, {R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})"});
       }},
      {"llm_schema",
       [](const fs::path& f) {
         Lines(f, {"{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"}},\"required\":[\"a\"]}\n{\"a\":\"x\"}"});
       }},
      {"llm_token_file",
       [](const fs::path& f) {
         Lines(f, {R"({"tokens":{"access_token":"a","refresh_token":"r","account_id":"x"}})"});
       }},
      {"ranker_request",
       [](const fs::path& f) { Lines(f, {R"({"id":"1","op":"pick","before":"","candidates":[{"text":"a"}]})"}); }},
  };
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET FOLDER\n");
    return 2;
  }
  fs::create_directories(argv[2]);
  const auto& seeds = Seeds();
  auto it = seeds.find(argv[1]);
  if (it != seeds.end()) it->second(argv[2]);
  return 0;
}

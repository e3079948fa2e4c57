// `speech voice`: a voice file from reference recordings, voice files or one embedding.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "speech/cli/commands.h"
#include "speech/core/speech.h"
#include "speech/worker/front_end.h"
#include "speech/worker/json.h"
#include "speech/worker/terminal.h"

namespace speech::cli {
namespace {

using worker::check_status;

// The size test runs first because the subtraction is unsigned: for a text shorter than the tail
// it would wrap round to a huge position.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Lets a unique_ptr own the C parameters, so that each way out of run_voice frees them, including
// the exceptions thrown halfway through the inputs.
struct VoiceParamsDelete {
  void operator()(speech_voice_params* p) const { speech_voice_params_free(p); }
};

// Takes the text only if strtoll uses it up to its end and the value fits an int32_t. "2" gives 2.
// "2a" is refused because parsing stops at the a, "-1" for its sign, and 3000000000 because it
// fits a long long but is past INT32_MAX.
int32_t speaker_number(const std::string& text) {
  const std::string refusal = "--speaker takes a speaker's number from 0, not \"" + text + "\"";
  if (text.empty()) throw UsageError(refusal);
  // strtoll sets errno only when it fails and never clears it, so a value left by an earlier call
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno != 0 || v < 0 || v > INT32_MAX) throw UsageError(refusal);
  return static_cast<int32_t>(v);
}

}  // namespace

// Returned rather than thrown, so that each caller writes the throw itself and the compiler sees
// that control ends there. It stands for contents that do not fit the format; a file that cannot
// be opened or read is an "io" failure instead.
Failure embedding_error(const std::string& path, const std::string& detail) {
  return Failure("invalid_argument", "embedding",
                 path + " is not a speaker-inversion embedding as the official runtime saves one: " + detail);
}

// Works from the number's text rather than from a double, which is exact only up to 2^53. Forms
// that JSON allows but a count should not have, such as 4.0 or 1e3, are refused. The minus sign
// has to be caught here, since strtoull accepts "-1" and returns 2^64 - 1.
uint64_t embedding_count(const std::string& path, const worker::JsonValue& value, const std::string& name) {
  const std::string& t = value.text;
  if (value.kind != worker::JsonValue::number || t.empty() || t.find_first_of(".eE") != std::string::npos ||
      t[0] == '-') {
    throw embedding_error(path, "speaker_embedding's " + name + " is not a count");
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  // Past the range strtoull returns the largest value, which looks like a count; only errno tells
  // them apart. 18446744073709551615 passes and 18446744073709551616 is refused.
  if (errno == ERANGE) throw embedding_error(path, "speaker_embedding's " + name + " is past what 64 bits hold");
  if (*end != '\0') throw embedding_error(path, "speaker_embedding's " + name + " is not a count");
  return v;
}

// The file is eight bytes of header length n, n bytes of JSON, then the tensors' data, and
// data_offsets count from the start of that data. With n = 72, shape [1, 2, 2] and offsets [0,
// 16], the values are the 16 bytes from position 80, as 2 tokens of dimension 2. Each length is
// checked against the file's size before anything is allocated or read by it, so the order of the
// checks matters.
SpeakerEmbedding read_speaker_embedding(const std::string& path) {
  // Opened at its end, so that tellg gives the file's size; the seek to 0 below then goes back for
  // the header.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw Failure("io", "embedding", "cannot open " + path + "; check the path and that the file can be read");
  const auto size = static_cast<uint64_t>(in.tellg());
  // Only the header and the tensor's own bytes are read: the file may hold much else.
  if (size < 8) throw embedding_error(path, "it is shorter than a safetensors header");
  in.seekg(0);
  uint8_t head[8];
  in.read(reinterpret_cast<char*>(head), 8);
  uint64_t n = 0;
  // The length is little-endian, so it is built from the last byte down, whatever the host's byte
  // order: 48 00 00 00 00 00 00 00 in hexadecimal gives 72.
  for (int k = 7; k >= 0; --k) n = (n << 8) | head[k];
  // As safetensors readers do, a header is at most 100 MiB.
  if (in && n > (uint64_t{100} << 20)) {
    throw embedding_error(path, "its header declares " + std::to_string(n) +
                                    " bytes, more than the 100 MiB a safetensors header may hold");
  }
  // A failed read of the eight length bytes ends here too. The size is at least 8 by now, so size
  // - 8 cannot wrap, whereas 8 + n in the comparison could for a huge n.
  if (!in || n > size - 8) throw embedding_error(path, "its header runs past the file");
  std::string header(n, '\0');
  in.read(header.data(), static_cast<std::streamsize>(n));
  if (!in) throw Failure("io", "embedding", "cannot read " + path + "; check that the file can be read");
  worker::JsonValue json;
  try {
    json = worker::parse_json(header);
  } catch (const std::invalid_argument& e) {
    throw embedding_error(path, std::string("its header is not JSON (") + e.what() + ")");
  }
  // JSON that is valid but not an object, such as a bare list, is reported as holding no such
  // tensor.
  const worker::JsonValue* tensor = json.kind == worker::JsonValue::object ? json.find("speaker_embedding") : nullptr;
  if (tensor == nullptr) throw embedding_error(path, "it holds no tensor speaker_embedding");
  const worker::JsonValue* dtype = tensor->find("dtype");
  if (dtype == nullptr || dtype->kind != worker::JsonValue::string || dtype->text != "F32") {
    throw embedding_error(path, "speaker_embedding is not float32; save it as float32");
  }
  const worker::JsonValue* shape = tensor->find("shape");
  const worker::JsonValue* offsets = tensor->find("data_offsets");
  if (shape == nullptr || offsets == nullptr || offsets->kind != worker::JsonValue::array ||
      offsets->elements.size() != 2) {
    throw embedding_error(path, "speaker_embedding has no shape or no offsets");
  }
  std::vector<uint64_t> dims;
  for (const worker::JsonValue& d : shape->elements) dims.push_back(embedding_count(path, d, "shape"));
  // A leading dimension of 1 is dropped, so [1, 4, 8] and [4, 8] mean the same; [2, 4, 8] keeps
  // three dimensions and is refused below. The zero test there also protects the division by
  // tokens further on.
  if (dims.size() == 3 && dims[0] == 1) dims.erase(dims.begin());
  if (dims.size() != 2 || dims[0] == 0 || dims[1] == 0) {
    throw embedding_error(path, "speaker_embedding is not [tokens, dim] or [1, tokens, dim]");
  }
  const uint64_t begin = embedding_count(path, offsets->elements[0], "offset");
  const uint64_t end = embedding_count(path, offsets->elements[1], "offset");
  // n is at most size - 8 by the header check, so this subtraction cannot wrap. Once end passes,
  // the seek and the read stay inside the file.
  if (end < begin || end > size - 8 - n) {
    throw embedding_error(path, "speaker_embedding's data_offsets do not lie in order within the file's data");
  }
  const uint64_t tokens = dims[0], dim = dims[1];
  // The division comes first because tokens * dim * 4 could wrap for large dimensions; once it
  // passes, the product is at most end - begin. For 3 tokens of dimension 2, 24 bytes pass both
  // tests, while 26 bytes pass the division (26 / 4 / 3 is 2) and fail the equality.
  if ((end - begin) / 4 / tokens < dim || tokens * dim * 4 != end - begin) {
    throw embedding_error(path, "speaker_embedding's data does not fit its shape");
  }
  SpeakerEmbedding e;
  e.tokens = tokens;
  e.dim = dim;
  e.values.resize(tokens * dim);
  in.seekg(static_cast<std::streamoff>(8 + n + begin));
  in.read(reinterpret_cast<char*>(e.values.data()), static_cast<std::streamsize>(end - begin));
  if (!in) throw Failure("io", "embedding", "cannot read " + path + "; check that the file can be read");
  return e;
}

Subcommand voice_command() {
  Subcommand s;
  s.name = "voice";
  s.usage = "voice MODEL ((REFERENCE.wav | VOICE.gguf)... | EMBEDDING.speaker.safetensors) OUT.gguf [options]";
  s.summary = "make a voice file from reference recordings, voice files or a speaker-inversion embedding";
  s.help =
      "Makes a voice file from one or more reference recordings in WAVE files at any rate, each encoded on its own and\n"
      "joined in order, reading only the codec's encoder from MODEL, for a model whose information says it takes voice\n"
      "files (Irodori-TTS). Each recording is brought to the model's loudness first, or to --lufs, or kept as it is with\n"
      "--keep-loudness. On the CPU, the default here, the voice's latent is the official encoder's to 99 dB SNR; a GPU\n"
      "computes it in less precision. A speaker-inversion embedding in a .speaker.safetensors file, as the official\n"
      "runtime saves one, makes a voice of its own for MODEL, which no other model takes.\n\n"
      "Drama 3 reads each recording's words beside it, given by --transcript in the order of the recordings, and gives\n"
      "each recording or voice file one of the speakers a text names, by --speaker in their order: a recording is\n"
      "speaker 0's and a voice file keeps its speakers unless one is given. A voice file of Drama 3 as an input adds its\n"
      "recordings as they are, so that a voice of several speakers is put together from voices made before.";
  // The third field is true for --transcript and --speaker, which run_voice reads with values() as
  // lists, and false for --lufs, which it reads with value().
  s.options = {
      {"--lufs", "LUFS", false, "the loudness each recording is brought to, instead of the model's (-16)"},
      {"--keep-loudness", "", false, "keep each recording's loudness, scaling down a peak above 1"},
      {"--transcript", "TEXT", true, "Drama 3: the words of a recording, one for each in their order"},
      {"--speaker", "N", true, "Drama 3: the speaker of a recording or voice file, one for each in their order"},
      worker::device_option("cpu (the default here), auto, gpu or a name `speech devices` lists"),
      worker::threads_option(),
      worker::verbose_option("also report the release and the device"),
  };
  s.model_kind = worker::ModelKind::voice_files;
  s.model_first = true;
  // The model, at least one input and the output: run_voice takes the first and last positionals
  // as model and output without checking the count itself.
  s.least_positionals = 3;
  s.run = run_voice;
  return s;
}

// Turns the positionals, in their order, into parameters for speech_voice_make. The setters for a
// transcript and a speaker take no index, so each must be called right after the input it belongs
// to is added.
int run_voice(const ParsedCommand& command, std::ostream&) {
  const worker::ModelSettings settings = command.model_settings(false, std::string("cpu"));
  const worker::ParamsPtr load = worker::model_params_of(settings);
  const auto lufs = command.value("--lufs");
  if (lufs && command.has("--keep-loudness")) throw UsageError("give --lufs or --keep-loudness, not both");
  speech_voice_params* raw = nullptr;
  check_status(speech_voice_params_create(&raw));
  // Takes ownership straight after creation; raw stays in use below as a plain borrowed pointer
  // and must not be freed by hand.
  const std::unique_ptr<speech_voice_params, VoiceParamsDelete> params(raw);
  const std::vector<std::string> transcripts = command.values("--transcript");
  const std::vector<std::string> speakers = command.values("--speaker");
  const std::vector<std::string>& args = command.positionals;
  std::optional<std::string> embedding;
  // Transcripts are matched by the count of recordings alone, speakers by the count of recordings
  // and voice files together. For a.wav v.gguf b.wav, b.wav takes transcript 1 and speaker 2,
  // counting from 0. An embedding advances neither.
  size_t references = 0, inputs = 0;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    // The suffix has 20 characters, so a name that is nothing but the suffix is not taken as an
    // embedding; the 5 for ".gguf" works the same way. Whatever matches neither is added as a
    // recording.
    if (a.size() > 20 && ends_with(a, ".speaker.safetensors")) {
      if (embedding) throw UsageError("give one embedding, not " + *embedding + " and " + a);
      embedding = a;
      continue;
    }
    if (a.size() > 5 && ends_with(a, ".gguf")) {
      check_status(speech_voice_params_add_voice_file(raw, a.c_str()));
    } else {
      check_status(speech_voice_params_add_reference(raw, a.c_str()));
      if (!transcripts.empty()) {
        if (references >= transcripts.size()) {
          throw UsageError("give a --transcript for each recording, and " + a + " has none");
        }
        check_status(speech_voice_params_set_transcript(raw, transcripts[references].c_str()));
      }
      ++references;
    }
    if (!speakers.empty()) {
      if (inputs >= speakers.size()) {
        throw UsageError("give a --speaker for each recording and voice file, or none, and " + a + " has none");
      }
      check_status(speech_voice_params_set_speaker(raw, speaker_number(speakers[inputs])));
    }
    ++inputs;
  }
  // The loop has already refused too few transcripts, so this catches those left over, such as two
  // transcripts for one recording. The speakers' check below does the same.
  if (!transcripts.empty() && transcripts.size() != references) {
    throw UsageError("give one --transcript for each recording: " + std::to_string(references) + " recordings and " +
                     std::to_string(transcripts.size()) + " transcripts");
  }
  if (!speakers.empty() && speakers.size() != inputs) {
    throw UsageError("give one --speaker for each recording and voice file: " + std::to_string(inputs) +
                     " of them and " + std::to_string(speakers.size()) + " speakers");
  }
  // Read only after the counts agree, so a mistake on the command line is reported before the file
  // is opened.
  if (embedding) {
    const SpeakerEmbedding e = read_speaker_embedding(*embedding);
    check_status(speech_voice_params_set_embedding(raw, e.values.data(), e.tokens, e.dim));
  }
  if (lufs) {
    char* end = nullptr;
    const double v = std::strtod(lufs->c_str(), &end);
    // An empty text needs its own test, because strtod then leaves end at the terminator as if all
    // had been read. "inf" and "nan" parse as numbers, hence isfinite.
    if (lufs->empty() || *end != '\0' || !std::isfinite(v)) throw UsageError("--lufs takes a number, not \"" + *lufs + "\"");
    check_status(speech_voice_params_set_loudness(raw, v));
  }
  if (command.has("--keep-loudness")) check_status(speech_voice_params_keep_loudness(raw));
  const std::string path = worker::resolve_model(args[0]);
  const std::string& out = args.back();
  // The model goes in under its resolved path, the one that is opened, not as typed. The check
  // must stay ahead of speech_voice_make, which is given the output path.
  std::vector<worker::NamedInput> given{{"the model", path}};
  for (size_t i = 1; i + 1 < args.size(); ++i) given.push_back({"the input", args[i]});
  worker::refuse_writing_over("the voice file", out, given);
  const auto start = std::chrono::steady_clock::now();
  worker::StatusLine status("Making the voice with " + display_name(args[0]), 0);
  check_status(speech_voice_make(path.c_str(), raw, out.c_str(), load.get()));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " in %.2f s", seconds_since(start));
  status.print("Wrote " + out + seconds, 0);
  if (command.has("-v")) {
    std::fprintf(stderr, "Vosquet %s, device %s\n", speech_version(), settings.device.value_or("cpu").c_str());
  }
  return 0;
}

}  // namespace speech::cli

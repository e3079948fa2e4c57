/*
 * Makes voice files out of recordings and other voice files, and reads them back as references for
 * a prompt. Making goes from checks of the sources, through a test that the prompt still has room,
 * to encoding and writing, so the codec runs only after the cheaper refusals. Reading opens the
 * file under a layout bound to the model, whose check covers sizes and code ranges, and then
 * slices the flat code array without testing it again. Writer, check and reader share one storage
 * order: parallel arrays with one entry per reference, and the codes of all references end to end.
 */
#include "speech/tts/drama3/drama3_voice.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "gguf.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/file_io.h"
#include "speech/core/model_keys.h"
#include "speech/core/resampler.h"
#include "speech/core/wave.h"
#include "speech/tts/drama3/drama3_codec.h"
#include "speech/tts/drama3/drama3_codec_file.h"
#include "speech/tts/drama3/drama3_file.h"

namespace speech {
namespace {

// An empty text passes, because all_of over nothing is true; the caller tests for a length of 64
// as well.
bool is_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Mixes down to one channel and resamples to the codec's rate, so the frame count is later taken
// from the resampled length and not from the file's.
std::vector<float> read_reference_audio(const std::string& path, int32_t sample_rate) {
  const WaveAudio wave = read_wave_file(path);
  const Resampler resampler(wave.sample_rate, sample_rate, resampler_high);
  return resampler.process(wave.mono());
}

}  // namespace

void write_drama3_voice(const std::string& model_path, const std::vector<Drama3ReferenceSource>& sources,
                        const std::string& voice_path, ggml_backend_t backend) {
  // Only the codec's tensors pass the filter, as encoding needs no others; a failure to load is
  // reported against model_path.
  const std::shared_ptr<ModelFile> model = with_error_parameter("model_path", [&] {
    return ModelFile::load(model_path, backend, drama3_file_layout(),
                           [](const std::string& name) { return is_codec_tensor(name); });
  });
  Drama3Codec codec(*model, backend);
  const Drama3Prompt prompt(*model);
  const int speakers = model->get_size("drama3.generation.speakers");
  const int64_t hop = codec.hop_length();
  const auto codebooks = static_cast<size_t>(codec.codebook_count());

  // References keep the order of the sources. Recordings wait in pending with their index, not a
  // pointer, since references may reallocate as it grows.
  std::vector<Drama3Reference> references;
  std::vector<std::pair<size_t, std::vector<float>>> pending;
  for (const Drama3ReferenceSource& source : sources) {
    if (source.kind != 0) {
      std::vector<Drama3Reference> from = with_error_parameter("references", [&] { return read_drama3_voice(source.path, *model); });
      if (source.speaker) {
        // Distinct numbers count here, not references: a file with three references of speaker 1
        // may be given another number, while one with speakers 0 and 1 is refused, as both would
        // fall together under one number.
        std::set<int32_t> distinct;
        for (const Drama3Reference& r : from) distinct.insert(r.speaker);
        if (distinct.size() > 1) {
          throw Error(ErrorCode::invalid_argument,
                      source.path + " holds " + describe_speakers(from) +
                          ", and a speaker is given to a voice file of one speaker alone; leave it out to keep its "
                          "speakers",
                      "speaker");
        }
        // The new number is not tested here; the range check after the loop covers it along with
        // the others.
        for (Drama3Reference& r : from) r.speaker = *source.speaker;
      }
      // These references already carry their codes, so nothing is added to pending and they are
      // not encoded again.
      for (Drama3Reference& r : from) references.push_back(std::move(r));
      continue;
    }
    // The transcript is checked before the audio is read, so its absence is reported even when the
    // recording does not exist.
    if (!source.transcript) {
      throw Error(ErrorCode::invalid_argument,
                  source.path + " has no transcript; give the words it speaks, which Drama 3 reads beside it",
                  "transcript");
    }
    prompt.check_text(*source.transcript, "transcript", "the transcript of " + source.path);
    // tag_reference_transcripts puts the tag in front of the words from the speaker number, so a
    // tag within the words would compete with it.
    if (source.transcript->find("<|speaker") != std::string::npos) {
      throw Error(ErrorCode::invalid_argument,
                  "the transcript of " + source.path +
                      " holds a speaker tag; give the recording's speaker as its number instead",
                  "transcript");
    }
    std::vector<float> samples =
        with_error_parameter("references", [&] { return read_reference_audio(source.path, codec.sample_rate()); });
    if (samples.empty()) {
      throw Error(ErrorCode::invalid_argument, source.path + " holds no audio; give a recording of the speaker",
                  "references");
    }
    // Rounds up, so a partial last hop still counts as a frame: with a hop of 4, 1 sample gives 1
    // frame, 8 give 2 and 9 give 3.
    const int64_t frames = (static_cast<int64_t>(samples.size()) + hop - 1) / hop;
    // The codes are zeros of the final size for now, enough to measure the prompt before encoding.
    // A recording without a speaker number becomes speaker 0.
    references.push_back({source.speaker.value_or(0), *source.transcript,
                          std::vector<int32_t>(static_cast<size_t>(frames) * codebooks, 0), frames});
    pending.emplace_back(references.size() - 1, std::move(samples));
  }
  // Covers numbers given by the caller, kept from a voice file or defaulted. With two speakers, 0
  // and 1 pass and 2 is refused.
  for (const Drama3Reference& r : references) {
    if (r.speaker < 0 || r.speaker >= speakers) {
      throw Error(ErrorCode::out_of_range,
                  "the speaker " + std::to_string(r.speaker) + " is past the model's, 0 to " +
                      std::to_string(speakers - 1),
                  "speaker");
    }
  }
  // Before any encoding: the references must leave a prompt room for a text.
  try {
    (void)prompt.chunk_rows(".", tag_reference_transcripts(references), {});
  } catch (const Error& e) {
    // Only a prompt that is too long is reworded in terms of the references; other errors pass on
    // unchanged.
    if (e.code() != ErrorCode::out_of_range) throw;
    throw Error(ErrorCode::out_of_range, "the references leave a prompt no room for a text; give shorter references",
                "references");
  }
  for (auto& [index, samples] : pending) {
    std::vector<int32_t> codes = codec.encode(samples);
    // The room test above and the stored frame count both rest on the computed size, so a codec
    // that returns another one must not reach the file.
    if (codes.size() != references[index].codes.size()) {
      throw std::logic_error("the codec encoded a recording into another number of frames");
    }
    references[index].codes = std::move(codes);
  }
  // The model's codec hash goes into the file so that check_drama3_voice can refuse codes made by
  // a different codec.
  write_drama3_voice_file(voice_path, references, model->get_string("drama3.codec.sha256"),
                          device_kind_name(backend));
}

void write_drama3_voice_file(const std::string& voice_path, const std::vector<Drama3Reference>& references,
                             const std::string& codec_sha256, const std::string& device_kind) {
  std::unique_ptr<gguf_context, GgufDeleter> ctx(gguf_init_empty());
  if (!ctx) throw Error(ErrorCode::out_of_memory, "cannot create a GGUF context for a voice file");
  // The architecture and layout number must match those in drama3_voice_layout, under which the
  // file is opened again.
  gguf_set_val_str(ctx.get(), key::architecture, "drama3-voice");
  gguf_set_val_u32(ctx.get(), key::layout, 1);
  gguf_set_val_str(ctx.get(), key::required_release, "0.8.8");
  gguf_set_val_str(ctx.get(), "drama3-voice.codec_sha256", codec_sha256.c_str());
  gguf_set_val_str(ctx.get(), "drama3-voice.device_kind", device_kind.c_str());
  // Flattens the references: with three codebooks, references of 1 and 2 frames give frames {1, 2}
  // and 3 + 6 = 9 codes.
  std::vector<int32_t> speakers, frames, codes;
  std::vector<const char*> transcripts;
  for (const Drama3Reference& r : references) {
    speakers.push_back(r.speaker);
    // Borrows the string's storage, which is valid because references outlives the array call
    // below.
    transcripts.push_back(r.transcript.c_str());
    frames.push_back(static_cast<int32_t>(r.frames));
    codes.insert(codes.end(), r.codes.begin(), r.codes.end());
  }
  gguf_set_arr_data(ctx.get(), "drama3-voice.speakers", GGUF_TYPE_INT32, speakers.data(), speakers.size());
  gguf_set_arr_str(ctx.get(), "drama3-voice.transcripts", transcripts.data(), transcripts.size());
  gguf_set_arr_data(ctx.get(), "drama3-voice.frames", GGUF_TYPE_INT32, frames.data(), frames.size());
  gguf_set_arr_data(ctx.get(), "drama3-voice.codes", GGUF_TYPE_INT32, codes.data(), codes.size());
  write_gguf_renamed(ctx.get(), voice_path, "voice_path");
}

// Verifies what read_drama3_voice relies on when it slices the arrays. The returned list is empty
// because a voice file has no tensors to describe.
std::vector<TensorSpec> check_drama3_voice(const ModelFile& model, const ModelFile& voice) {
  const std::string sha = voice.get_string("drama3-voice.codec_sha256");
  // A malformed hash is an error in the file itself; a well-formed one that differs from the
  // model's gets the advice to make the voice again.
  require_in_file(sha.size() == 64 && is_hex(sha), voice, "drama3-voice.codec_sha256 is not a SHA-256 in hexadecimal");
  const std::string model_sha = model.get_string("drama3.codec.sha256");
  if (sha != model_sha) {
    throw Error(ErrorCode::invalid_argument,
                voice.path() + " was made with the codec of SHA-256 " + sha + ", and " +
                    model.get_string(key::name) + " has the codec " + model_sha +
                    "; make the voice again from its WAVE files with this model");
  }
  const std::vector<int32_t> speakers = voice.get_i32_array("drama3-voice.speakers");
  const std::vector<int32_t> frames = voice.get_i32_array("drama3-voice.frames");
  const std::vector<std::string> transcripts = voice.get_string_array("drama3-voice.transcripts");
  // The arrays are parallel, so index i must exist in each of them before the loop below reads
  // them together.
  require_in_file(!speakers.empty() && speakers.size() == frames.size() && frames.size() == transcripts.size(), voice,
                  "the voice file does not give each of its references a speaker, frames and a transcript");
  const int speaker_count = model.get_size("drama3.generation.speakers");
  // Sums in 64 bits, since the int32 frame counts of several references could together exceed that
  // type.
  int64_t total = 0;
  for (size_t i = 0; i < speakers.size(); ++i) {
    require_in_file(speakers[i] >= 0 && speakers[i] < speaker_count && frames[i] > 0 && !transcripts[i].empty(), voice,
                    "the voice file gives a reference a speaker the model does not have, no frames or no transcript");
    total += frames[i];
  }
  const int residual = model.get_count("drama3.codec.residual_codebooks");
  const std::vector<int32_t> codes = voice.get_i32_array("drama3-voice.codes");
  // Each frame has one semantic code and one per residual codebook. With two residual codebooks
  // and frames {1, 2}, 3 * 3 = 9 codes are required. The walk below indexes codes without a bounds
  // test and depends on this.
  require_in_file(static_cast<int64_t>(codes.size()) == total * (residual + 1), voice,
                  "the voice file's codes are not its references' frames of codes");
  const int semantic_size = model.get_size("drama3.codec.semantic_codebook_size");
  const int residual_size = model.get_size("drama3.codec.codebook_size");
  // Follows the codebook-major order within each reference. For frames {1, 2} and two residual
  // codebooks, the semantic codes sit at 0, 3 and 4, and the other positions up to 8 are held to
  // the residual limit.
  size_t at = 0;
  bool inside = true;
  for (int32_t f : frames) {
    for (int k = 0; k <= residual; ++k) {
      const int limit = k == 0 ? semantic_size : residual_size;
      for (int32_t t = 0; t < f; ++t, ++at) inside = inside && codes[at] >= 0 && codes[at] < limit;
    }
  }
  require_in_file(inside, voice, "a code of the voice file is outside its codebook");
  // Called for its check alone; the value is not used here.
  voice.get_choice("drama3-voice.device_kind", {"cpu", "gpu", "igpu"});
  return {};
}

// The lambda captures the model by reference, so the layout must not be used after the model is
// gone.
Layout drama3_voice_layout(const ModelFile& model) {
  Layout layout;
  layout.architecture = "drama3-voice";
  layout.number = 1;
  layout.advice = kDrama3VoiceAdvice;
  layout.specs = [&model](const ModelFile& voice) { return check_drama3_voice(model, voice); };
  return layout;
}

// Opening runs check_drama3_voice through the layout, so the arrays below have matching lengths
// and the slices stay inside codes.
std::vector<Drama3Reference> read_drama3_voice(const std::string& voice_path, const ModelFile& model) {
  const std::shared_ptr<ModelFile> voice = ModelFile::open(voice_path, drama3_voice_layout(model));
  const std::vector<int32_t> speakers = voice->get_i32_array("drama3-voice.speakers");
  const std::vector<int32_t> frames = voice->get_i32_array("drama3-voice.frames");
  const std::vector<int32_t> codes = voice->get_i32_array("drama3-voice.codes");
  const std::vector<std::string> transcripts = voice->get_string_array("drama3-voice.transcripts");
  const int residual = model.get_count("drama3.codec.residual_codebooks");
  std::vector<Drama3Reference> references;
  size_t at = 0;
  for (size_t i = 0; i < speakers.size(); ++i) {
    // With two residual codebooks and frames {1, 2}, the first reference takes codes 0 to 2 and
    // the second 3 to 8.
    const size_t n = static_cast<size_t>(frames[i]) * static_cast<size_t>(residual + 1);
    references.push_back({speakers[i], transcripts[i],
                          std::vector<int32_t>(codes.begin() + static_cast<std::ptrdiff_t>(at),
                                               codes.begin() + static_cast<std::ptrdiff_t>(at + n)),
                          frames[i]});
    at += n;
  }
  return references;
}

// Speaker 1 with "first words" becomes "<|speaker:1|> first words". The references stay unchanged,
// so write_drama3_voice can measure with them first and fill in their real codes later.
std::vector<Drama3Turn> tag_reference_transcripts(const std::vector<Drama3Reference>& references) {
  std::vector<Drama3Turn> turns;
  for (const Drama3Reference& r : references) {
    turns.push_back({"<|speaker:" + std::to_string(r.speaker) + "|> " + r.transcript, r.codes, r.frames});
  }
  return turns;
}

// The set sorts and drops repeats, so speakers 5, 0, 2, 0 read "speakers 0, 2 and 5".
std::string describe_speakers(const std::vector<Drama3Reference>& references) {
  std::set<int32_t> distinct;
  for (const Drama3Reference& r : references) distinct.insert(r.speaker);
  if (distinct.size() == 1) return "speaker " + std::to_string(*distinct.begin());
  std::string out = "speakers ";
  size_t i = 0;
  for (int32_t s : distinct) {
    // Before the last number comes " and ", before earlier ones a comma; the first gets neither.
    if (i > 0) out += i + 1 == distinct.size() ? " and " : ", ";
    out += std::to_string(s);
    ++i;
  }
  return out;
}

}  // namespace speech

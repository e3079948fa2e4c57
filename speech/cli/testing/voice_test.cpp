// speech voice over the stand-in synthesis family, run as a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "speech/testing/test_family.h"
#include "testsupport/files.h"

namespace speech::cli {
namespace {

namespace fs = std::filesystem;

// Checks the `voice` command by running the speech program as a child process and reading its exit
// status and stderr. SetUp lays out a model, a short recording and the path for the voice file;
// embedding() adds hand-made safetensors files, sound or broken. Many cases name a model that does
// not exist: a message about anything else then proves that the check came before the model was
// opened. Status 2 marks a usage mistake, and 1 a failure in a file.
struct Outcome {
  int status = -1;
  std::string err;
};

// Wraps the text in single quotes for the shell, turning an inner quote into '\''. An empty string
// becomes '', which still reaches the program as an argument.
std::string word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

using tovami::testsupport::ReadFile;

// Quotes the arguments one by one, so that values such as "" and " +2" arrive unchanged. Stdout is
// thrown away; stderr goes to a file that the next run overwrites.
Outcome run(const fixtures::TempDir& dir, const std::vector<std::string>& args) {
  std::string command = "SPEECH_NO_UPDATE_CHECK=1 " + word(SPEECH_TESTING) + " voice";
  for (const std::string& a : args) command.append(" ").append(word(a));
  const fs::path err = dir.path() / "stderr";
  command += " < /dev/null > /dev/null 2> " + word(err.string());
  const int status = std::system(command.c_str());
  // A shell that did not exit normally gives -1, which matches no expected status.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(err)};
}

// Writes half a second of a quiet sine: 8000 mono samples of 16 bits at 16000 Hz, 16000 bytes of
// data.
void write_wave(const fs::path& path) {
  std::string data;
  for (int i = 0; i < 8000; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    // Low byte first, as WAVE stores samples. For i = 1 the value is 399, or 0x018F, written as 8F
    // 01.
    data += {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  }
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The fields must agree with one another: the RIFF size is the 36 header bytes after it plus the
  // data, here 16036, and the byte rate 32000 is 16000 samples of 2 bytes.
  std::ofstream(path, std::ios::binary) << "RIFF" << u32(36 + data.size()) << "WAVEfmt " << u32(16) << u16(1) << u16(1)
                                        << u32(16000) << u32(32000) << u16(2) << u16(16) << "data" << u32(data.size())
                                        << data;
}

// A safetensors file: the header, then the data section of `floats` values.
std::string embedding(const fs::path& dir, const std::string& name, const std::string& tensor, size_t floats) {
  // The caller supplies the tensor's JSON entry as raw text, so dtype, shape and offsets can
  // contradict each other or the data that follows.
  const std::string header = "{\"speaker_embedding\":" + tensor + ",\"__metadata__\":{}}";
  std::string bytes;
  // A safetensors file opens with the header's length as 8 bytes, lowest first, before the JSON
  // itself.
  for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>((header.size() >> (8 * k)) & 0xFF));
  bytes += header;
  bytes.append(floats * 4, '\0');
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

class Voice : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::TestModel m;
    m.architecture = "irodori-tts";
    model = fixtures::write_test_model(dir.path(), m, "tts.gguf");
    ref = (dir.path() / "ref.wav").string();
    write_wave(ref);
    // Just a path: the file does not exist until a run writes it.
    out = (dir.path() / "out.gguf").string();
  }
  fixtures::TempDir dir;
  std::string model, ref, out;
};

TEST_F(Voice, MakesAVoiceFileFromARecording) {
  const Outcome r = run(dir, {model, ref, out, "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(out));
  EXPECT_NE(r.err.find("Wrote " + out + " in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", device cpu\n"), std::string::npos) << r.err;
}

TEST_F(Voice, EveryCheckComesBeforeTheModel) {
  // The model named does not exist, so each refusal below comes before it is looked at.
  const std::string absent = (dir.path() / "absent.gguf").string();
  // The shape 1 × 4 × 8 holds 32 floats, or 128 bytes, matching both the offsets and the data, so
  // this embedding passes the header checks.
  const std::string e1 = embedding(dir.path(), "a.speaker.safetensors",
                                   R"({"dtype":"F32","shape":[1,4,8],"data_offsets":[0,128]})", 32);
  // Each case pairs the arguments with the message expected after "speech: ". Three recordings
  // with two transcripts leave the third without one, while more transcripts than recordings gets
  // a message with both counts.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{absent, ref, out, "--lufs", "-23", "--keep-loudness"}, "give --lufs or --keep-loudness, not both"},
      {{absent, e1, e1, out}, "give one embedding, not " + e1 + " and " + e1},
      {{absent, ref, ref, ref, out, "--transcript", "a", "--transcript", "b"},
       "give a --transcript for each recording, and " + ref + " has none"},
      {{absent, ref, out, "--transcript", "a", "--transcript", "b"},
       "give one --transcript for each recording: 1 recordings and 2 transcripts"},
      {{absent, e1, out, "--speaker", "0"}, "give one --speaker for each recording and voice file: 0 of them and 1 speakers"},
      {{absent, ref, out, "--speaker", "-1"}, "--speaker takes a speaker's number from 0, not \"-1\""},
      {{absent, ref, out, "--lufs", "inf"}, "--lufs takes a number, not \"inf\""},
      {{absent, ref, out, "--lufs", ""}, "--lufs takes a number, not \"\""},
  };
  for (const auto& [args, message] : cases) {
    const Outcome r = run(dir, args);
    EXPECT_EQ(r.status, 2) << message;
    // rfind with position 0 matches at the start alone, so the refusal has to be the first thing
    // on stderr.
    EXPECT_EQ(r.err.rfind("speech: " + message + "\n", 0), 0u) << r.err;
  }
  // Accepted forms reach the model, which is missing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{absent, ref, out, "--speaker", " +2"},
                                               {absent, ref, out, "--lufs", "-23"}, {absent, e1, out}}) {
    const Outcome r = run(dir, args);
    // Status 1 with an io error, not 2, shows that the arguments were accepted and that the run
    // got as far as looking for the model. A speaker number may carry a leading space and a plus
    // sign.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("speech: io"), 0u) << r.err;
  }
}

TEST_F(Voice, EmbeddingFilesAreCheckedByTheirHeader) {
  const std::string absent = (dir.path() / "absent.gguf").string();
  // The data section holds 64 floats, 256 bytes, in all these cases. A shape of [2,4,8] fills it
  // exactly, so its leading 2 is the lone fault; [4,8] needs 128 bytes, so offsets ending at 124
  // fall 4 short.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"dtype":"F32","shape":[2,4,8],"data_offsets":[0,256]})",
       "speaker_embedding is not [tokens, dim] or [1, tokens, dim]"},
      {R"({"dtype":"F32","shape":[4,8],"data_offsets":[0,124]})", "speaker_embedding's data does not fit its shape"},
      {R"({"dtype":"F32","shape":[4,8],"data_offsets":[0,64,128]})", "speaker_embedding has no shape or no offsets"},
      {R"({"dtype":"F16","shape":[4,8],"data_offsets":[0,128]})", "speaker_embedding is not float32; save it as float32"},
      {R"({"dtype":"F32","shape":[4,8],"data_offsets":[0,99999]})",
       "speaker_embedding's data_offsets do not lie in order within the file's data"},
      {R"({"dtype":"F32","shape":[4.0,8],"data_offsets":[0,128]})", "speaker_embedding's shape is not a count"},
  };
  for (const auto& [tensor, detail] : cases) {
    const std::string path = embedding(dir.path(), "bad.speaker.safetensors", tensor, 64);
    const Outcome r = run(dir, {absent, path, out});
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so a second message, such as one about the absent model,
    // would fail the case.
    EXPECT_EQ(r.err, "speech: invalid_argument (embedding): " + path +
                         " is not a speaker-inversion embedding as the official runtime saves one: " + detail + "\n");
  }
  // A header longer than 100 MiB is refused before anything is read or allocated for it.
  const std::string huge = (dir.path() / "huge.speaker.safetensors").string();
  // One byte over the limit: 100 × 1048576 + 1 = 104857601, the number the message must quote. The
  // file itself holds 10 bytes.
  const uint64_t declared = (uint64_t{100} << 20) + 1;
  std::string bytes;
  for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>((declared >> (8 * k)) & 0xFF));
  std::ofstream(huge, std::ios::binary) << bytes << "{}";
  const Outcome r = run(dir, {absent, huge, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": its header declares 104857601 bytes, more than the 100 MiB a safetensors header may hold\n"),
            std::string::npos)
      << r.err;
}

TEST_F(Voice, RefusesToWriteOverTheModelOrARecording) {
  const std::string model_bytes = ReadFile(model);
  for (const std::string& target : {model, ref}) {
    const Outcome r = run(dir, {model, ref, target});
    EXPECT_EQ(r.status, 2) << r.err;
    // The text stops at "is the " because what follows depends on whether the target is the model
    // or the recording.
    EXPECT_NE(r.err.find("the voice file " + target + " is the "), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(model), model_bytes);
}

}  // namespace
}  // namespace speech::cli

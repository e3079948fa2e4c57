/*
 * Checks that a voice file survives a round trip through its writer and reader, that a failed
 * write leaves no stray file, and that a damaged voice is refused with an exact error. A shared
 * fixture builds a small model file in a temporary folder, and the reader judges each voice
 * against that model. Round-trip tests go through the writer under test, while refusal tests build
 * the file key by key and spoil it before reading. The last test needs neither, since it covers
 * the speaker tags and descriptions alone.
 */
#include "speech/tts/drama3/drama3_voice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "speech/core/error.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/refusal.h"
#include "speech/tts/drama3/drama3_file.h"

namespace speech {
namespace {

using fixtures::GgufWriter;
using fixtures::TempDir;

class Drama3VoiceTest : public ::testing::Test {
 protected:
  // The order of these members matters: the model's initialiser uses both the folder and the
  // fixture, so they must be declared first. Destruction runs the other way, so this reference to
  // the model goes before its folder does.
  TempDir dir;
  fixtures::Drama3Fixture fx;
  std::shared_ptr<ModelFile> model =
      ModelFile::open(fixtures::drama3_writer(fx).write_to(dir.path(), "model.gguf"), drama3_file_layout());

  // Speakers 1 and 0; two frames and one frame of three codebooks.
  std::vector<Drama3Reference> two_references() const {
    // The code count is frames times three codebooks: 2 x 3 = 6 for the first reference and 1 x 3
    // = 3 for the second. Speaker 1 comes before speaker 0, so a reader that sorted by speaker
    // would fail the round trip.
    return {{1, "first words", {1, 2, 3, 4, 5, 6}, 2}, {0, "second", {7, 8, 9}, 1}};
  }
  // Builds a valid voice with the same contents as two_references() without calling the writer
  // under test. Tests then set a key a second time to spoil it, and count on the later value
  // replacing this one.
  GgufWriter voice_writer() const {
    GgufWriter w;
    w.set("general.architecture", "drama3-voice").set("speech.layout", uint32_t{1}).set("speech.requires", "0.8.8");
    w.set("drama3-voice.codec_sha256", fx.codec_sha256).set("drama3-voice.device_kind", "cpu");
    w.set_array("drama3-voice.speakers", std::vector<int32_t>{1, 0});
    w.set_array("drama3-voice.transcripts", std::vector<std::string>{"first words", "second"});
    w.set_array("drama3-voice.frames", std::vector<int32_t>{2, 1});
    // The codes of both references lie end to end; the frames 2 and 1 tell the reader to cut them
    // after the sixth.
    w.set_array("drama3-voice.codes", std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9});
    return w;
  }
};

TEST_F(Drama3VoiceTest, WritesAndReadsInOrder) {
  const std::string path = dir.file("voice.gguf");
  write_drama3_voice_file(path, two_references(), fx.codec_sha256, "cpu");
  const auto opened = open_gguf(path, false);
  std::vector<std::string> keys;
  for (int64_t i = 0; i < gguf_get_n_kv(opened.keys.get()); ++i) keys.emplace_back(gguf_get_key(opened.keys.get(), i));
  // The vector comparison fixes the order of the keys as well as their names, so a new key in the
  // writer has to be added here in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"general.architecture", "speech.layout", "speech.requires",
                                            "drama3-voice.codec_sha256", "drama3-voice.device_kind",
                                            "drama3-voice.speakers", "drama3-voice.transcripts",
                                            "drama3-voice.frames", "drama3-voice.codes"}));
  EXPECT_EQ(gguf_get_n_tensors(opened.keys.get()), 0);
  const auto read = read_drama3_voice(path, *model);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].speaker, 1);
  EXPECT_EQ(read[0].transcript, "first words");
  EXPECT_EQ(read[0].codes, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read[0].frames, 2);
  EXPECT_EQ(read[1].speaker, 0);
  EXPECT_EQ(read[1].codes, (std::vector<int32_t>{7, 8, 9}));
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  // The comparison adds 1 for a name that does not end in .gguf; the model and the voice, which
  // share the folder, add 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) entries += entry.path().extension() != ".gguf";
  EXPECT_EQ(entries, 0u);
}

TEST_F(Drama3VoiceTest, FailedWriteLeavesNothing) {
  // A missing folder.
  try {
    write_drama3_voice_file(dir.file("missing/voice.gguf"), two_references(), fx.codec_sha256, "cpu");
    // Reached only if the write did not throw; without it a write that wrongly succeeded would
    // pass the test.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::io);
    EXPECT_EQ(e.parameter(), "voice_path");
    EXPECT_EQ(e.message(), "cannot write " + dir.file("missing/voice.gguf") +
                               "; check that its folder exists and is writable");
  }
  // A target that cannot be replaced (a folder with a file in it): the temporary file goes too.
  const std::string blocked = dir.file("blocked.gguf");
  // A file cannot be renamed over a folder that holds something, so the write fails at its target
  // although the parent folder is writable.
  std::filesystem::create_directory(blocked);
  // The unnamed stream closes at the end of the statement, so the file exists before the write is
  // tried.
  std::ofstream(blocked + "/keep") << "x";
  EXPECT_THROW(write_drama3_voice_file(blocked, two_references(), fx.codec_sha256, "cpu"), Error);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // Directory iteration has no set order, so the names are sorted before they are compared. The
  // listing does not descend, which is why "keep" is not among them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked.gguf", "model.gguf"}));
}

// One way to spoil a valid voice, and the refusal it must bring.
struct VoiceMutation {
  const char* name;
  std::function<void(GgufWriter&)> mutate;
  ErrorCode code;
  std::string tail;  // the message after the voice path
};

class Drama3VoiceChecks : public Drama3VoiceTest, public ::testing::WithParamInterface<VoiceMutation> {};

TEST_P(Drama3VoiceChecks, RefusedInOrder) {
  const VoiceMutation& m = GetParam();
  GgufWriter w = voice_writer();
  m.mutate(w);
  const std::string path = w.write_to(dir.path(), "bad.gguf");
  // The empty string is the expected parameter: a bad file is reported through its path in the
  // message, not as a named argument.
  EXPECT_TRUE(fixtures::raises_error([&] { read_drama3_voice(path, *model); }, m.code, "", path + m.tail)) << m.name;
}

// Defined ahead of the table below, which copies it while globals are initialised in the order
// they are written.
const std::string kAdvice = "; make it again with speech voice from its WAVE files and their transcripts";
// Has the 64 hexadecimal characters of a SHA-256, so it passes the check of form and fails only
// when compared with the model's codec.
const std::string kOther = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const VoiceMutation kMutations[] = {
    {"sha_63_characters_first",
     [](GgufWriter& w) {
       // Dropping one character leaves 63. The device kind is spoilt too, and expecting the
       // checksum's message proves that the checksum is checked first.
       w.set("drama3-voice.codec_sha256", kOther.substr(1));
       w.set("drama3-voice.device_kind", "npu");
     },
     ErrorCode::model_file, ": drama3-voice.codec_sha256 is not a SHA-256 in hexadecimal" + kAdvice},
    {"lengths_differ", [](GgufWriter& w) { w.set_array("drama3-voice.frames", std::vector<int32_t>{2}); },
     ErrorCode::model_file,
     ": the voice file does not give each of its references a speaker, frames and a transcript" + kAdvice},
    {"no_references",
     [](GgufWriter& w) {
       // With three empty lists the lengths agree at 0, so this shows that a voice without
       // references is refused as well.
       w.set_array("drama3-voice.speakers", std::vector<int32_t>{});
       w.set_array("drama3-voice.frames", std::vector<int32_t>{});
       w.set_array("drama3-voice.transcripts", std::vector<std::string>{});
     },
     ErrorCode::model_file,
     ": the voice file does not give each of its references a speaker, frames and a transcript" + kAdvice},
    {"speaker_past_model", [](GgufWriter& w) { w.set_array("drama3-voice.speakers", std::vector<int32_t>{2, 0}); },
     ErrorCode::model_file,
     ": the voice file gives a reference a speaker the model does not have, no frames or no transcript" + kAdvice},
    {"zero_frames",
     [](GgufWriter& w) {
       // The frames still add up to 3, matching the 9 codes, so only the zero can cause the
       // refusal.
       w.set_array("drama3-voice.frames", std::vector<int32_t>{3, 0});
     },
     ErrorCode::model_file,
     ": the voice file gives a reference a speaker the model does not have, no frames or no transcript" + kAdvice},
    {"empty_transcript",
     [](GgufWriter& w) { w.set_array("drama3-voice.transcripts", std::vector<std::string>{"a", ""}); },
     ErrorCode::model_file,
     ": the voice file gives a reference a speaker the model does not have, no frames or no transcript" + kAdvice},
    {"codes_short", [](GgufWriter& w) { w.set_array("drama3-voice.codes", std::vector<int32_t>{1, 2, 3}); },
     ErrorCode::model_file, ": the voice file's codes are not its references' frames of codes" + kAdvice},
    {"code_past_codebook",
     [](GgufWriter& w) { w.set_array("drama3-voice.codes", std::vector<int32_t>{1, 2, 3, 4, 5, 16, 7, 8, 9}); },
     ErrorCode::model_file, ": a code of the voice file is outside its codebook" + kAdvice},
    {"negative_code",
     [](GgufWriter& w) { w.set_array("drama3-voice.codes", std::vector<int32_t>{-1, 2, 3, 4, 5, 6, 7, 8, 9}); },
     ErrorCode::model_file, ": a code of the voice file is outside its codebook" + kAdvice},
};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drama3Voice, Drama3VoiceChecks, ::testing::ValuesIn(kMutations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Drama3VoiceTest, OtherCodecNamesBothChecksums) {
  GgufWriter w = voice_writer();
  w.set("drama3-voice.codec_sha256", kOther);
  const std::string path = w.write_to(dir.path(), "other.gguf");
  try {
    read_drama3_voice(path, *model);
    FAIL();
  } catch (const Error& e) {
    // The file itself is well formed and merely belongs to another codec, hence invalid_argument
    // where a damaged voice gives model_file.
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.message(), path + " was made with the codec of SHA-256 " + kOther + ", and " +
                               model->get_string("general.name") + " has the codec " + fx.codec_sha256 +
                               "; make the voice again from its WAVE files with this model");
  }
}

TEST_F(Drama3VoiceTest, DeviceKindIsAChoice) {
  GgufWriter w = voice_writer();
  w.set("drama3-voice.device_kind", "npu");
  const std::string path = w.write_to(dir.path(), "npu.gguf");
  try {
    read_drama3_voice(path, *model);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::model_file);
    // Only the key and the quoted bad value are looked for, so the rest of the wording may change
    // freely.
    EXPECT_NE(e.message().find("drama3-voice.device_kind"), std::string::npos);
    EXPECT_NE(e.message().find("\"npu\""), std::string::npos);
  }
}

TEST_F(Drama3VoiceTest, VoiceOfAnotherFamilyRefused) {
  GgufWriter w = voice_writer();
  // The remaining keys stay valid, so the architecture alone has to cause the refusal.
  w.set("general.architecture", "irodori-tts-voice");
  EXPECT_THROW(read_drama3_voice(w.write_to(dir.path(), "x.gguf"), *model), Error);
}

TEST(Drama3Voice, TagsAndDescriptions) {
  const auto turns = tag_reference_transcripts({{0, "Hello", {1, 2}, 1}});
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].text, "<|speaker:0|> Hello");
  EXPECT_EQ(turns[0].codes, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(turns[0].frames, 1);
  // Builds references that differ only in their speaker, the one field these descriptions vary
  // with.
  auto refs = [](std::vector<int32_t> speakers) {
    std::vector<Drama3Reference> out;
    for (int32_t s : speakers) out.push_back({s, "x", {0}, 1});
    return out;
  };
  // Repeated speakers count once, so two references of speaker 2 still give the singular.
  EXPECT_EQ(describe_speakers(refs({2, 2})), "speaker 2");
  EXPECT_EQ(describe_speakers(refs({1, 0})), "speakers 0 and 1");
  EXPECT_EQ(describe_speakers(refs({3, 1, 3})), "speakers 1 and 3");
  EXPECT_EQ(describe_speakers(refs({5, 0, 2})), "speakers 0, 2 and 5");
}

}  // namespace
}  // namespace speech

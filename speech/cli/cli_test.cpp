// The real `speech` program run as a child: its frame, asr on files, info and devices.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "speech/cli/cli_test_support.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/test_family.h"
#include "speech/worker/json.h"
#include "testsupport/files.h"

namespace speech::cli {
namespace {

using namespace testing_support;

// A subcommand's help lists the request options of the families it runs, each family's own under
// its name, and none of another task's.
TEST(Frame, EachSubcommandsHelpListsTheOptionsOfItsFamilies) {
  // listed must all appear in the command's help and absent must not appear anywhere in it.
  struct Case {
    std::string command;
    std::vector<std::string> listed, absent;
  };
  // The spaces and line ends inside the expected texts matter: they pin a family's name at one
  // indent and its options at a deeper one below it.
  const std::vector<Case> cases = {
      {"tts",
       {"  every model:\n    --voice TEXT", "  irodori-tts:\n", "    --cfg-scale-text", "  qwen3-tts:\n",
        "    --code-predictor-top-k", "  drama3:\n", "    --experts-on-cpu"},
       {"--threshold", "--timestamps", "--prompt", "qwen3-asr:", "silero-vad:"}},
      {"asr",
       {"  qwen3-asr:\n", "    --prompt", "  fastconformer:\n", "    --timestamps", "    --language",
        "  silero-vad, the --vad model:\n    --threshold"},
       {"--voice", "--cfg-scale-text", "irodori-tts:"}},
      {"vad", {"  silero-vad:\n    --threshold"}, {"--voice", "--timestamps", "qwen3-tts:"}},
  };
  for (const Case& c : cases) {
    const Outcome r = speech({c.command, "--help"});
    EXPECT_EQ(r.status, 0) << c.command;
    // The whole help is printed on a miss, since the text looked for may only have moved or
    // changed its indent.
    for (const std::string& text : c.listed) EXPECT_NE(r.out.find(text), std::string::npos) << c.command << ": " << text << "\n" << r.out;
    for (const std::string& text : c.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << c.command << ": " << text;
  }
}

// The program's frame without any model: which stream each answer goes to, its exit status, and
// how a mistyped subcommand is met.
TEST(Frame, UsageVersionHelpAndUnknownSubcommands) {
  // With no arguments the usage is an error: status 2, on stderr, with stdout left empty for
  // whoever reads it through a pipe.
  const Outcome none = speech({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("usage: speech <subcommand> [options]"), std::string::npos);
  EXPECT_NE(none.err.find("  asr       write the text of WAVE files"), std::string::npos) << none.err;

  const Outcome help = speech({"--help"});
  EXPECT_EQ(help.status, 0);
  // The same text as above, but asked for, so it goes to stdout with status 0.
  EXPECT_EQ(help.out, none.err);
  EXPECT_EQ(help.err, "");
  // Where a user pins the catalogue's files.
  EXPECT_NE(help.out.find("TOVAMI_MODEL_PINS, else XDG_CONFIG_HOME/Tovami/model-pins.jsonl"), std::string::npos) << help.out;

  // The examples run models by their file path: the catalogue cannot fetch them in this build.
  for (const char* example :
       {"\n  speech tts ./qwen3-tts-0.6b.gguf --voice ryan -o hello.wav \"Hello there.\"\n",
        "\n  speech asr ./qwen3-asr-0.6b.gguf hello.wav\n"})
    EXPECT_NE(help.out.find(example), std::string::npos) << example << "\n" << help.out;
  // The bare catalogue name followed by a space is what must not appear; the examples with a path
  // begin with ./ and do not match it.
  EXPECT_EQ(help.out.find("speech tts qwen3-tts-0.6b "), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("speech asr qwen3-asr-0.6b "), std::string::npos) << help.out;

  // Arguments after --version are ignored.
  const Outcome version = speech({"--version", "anything"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("Vosquet ") + "0.8.11" + ", C API 3.3\n");

  const Outcome typo = speech({"tss"});
  EXPECT_EQ(typo.status, 2);
  // rfind with position 0 can match only at the start, so this asks whether the text begins so.
  // One wrong letter is near enough for a suggestion.
  EXPECT_EQ(typo.err.rfind("speech: there is no subcommand tss; did you mean tts?\n\n", 0), 0u) << typo.err;
  EXPECT_EQ(typo.out, "");
  // Nothing is close to this word, so the message stops without a guess, and the blank line before
  // the usage follows directly.
  const Outcome far = speech({"zzzzzzzz"});
  EXPECT_EQ(far.err.rfind("speech: there is no subcommand zzzzzzzz\n\n", 0), 0u) << far.err;

  // Help before "--" only, and nothing loaded for it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"asr", "--help", "model.gguf"}, {"asr", "model.gguf", "-h"}}) {
    // Help wins on either side of the model's name, and model.gguf need not exist.
    const Outcome r = speech(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: speech asr MODEL [options] AUDIO.wav...|-|--live\n", 0), 0u) << r.out;
    // The line that detection_defaults_text builds, with its commas, its one "and" and the 10
    // without decimals.
    EXPECT_NE(r.out.find("--threshold 0.5, --speech-pad-ms 300, --min-silence-duration-ms 500 and "
                         "--max-speech-duration-s 10.\n"),
              std::string::npos);
  }
  // After "--", -h is an AUDIO argument: the run goes on to the model.
  const Outcome passed = speech({"asr", "missing.gguf", "--", "-h"});
  // Status 1 is a failure while running, here a model that cannot be opened; a wrong command line
  // would give 2.
  EXPECT_EQ(passed.status, 1);
  EXPECT_EQ(passed.out, "");
  EXPECT_EQ(passed.err.rfind("speech: io: cannot open missing.gguf", 0), 0u) << passed.err;
}

TEST(Frame, UsageErrorsFailuresAndMissingSubcommands) {
  // No positional at all, so the message carries the usage line that shows where the model
  // belongs.
  const Outcome missing = speech({"asr"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.rfind("speech: the model is missing: speech asr MODEL [options] AUDIO.wav...|-|--live", 0), 0u)
      << missing.err;
  EXPECT_NE(missing.err.find("\nRun speech asr --help for its usage and options.\n"), std::string::npos);
  EXPECT_EQ(missing.out, "");

  // The worker's fatal line follows a usage error on the output stream.
  const Outcome worker = speech({"worker"});
  EXPECT_EQ(worker.status, 2);
  // Only the beginning is compared, so the message's wording may change while the type and the
  // error code may not.
  EXPECT_EQ(worker.out.rfind(R"({"type":"fatal","error":{"code":"invalid_argument")", 0), 0u) << worker.out;
}

TEST(Frame, ColourOnlyOnAConsoleAndNeverWithNoColor) {
  // A file for stderr is no console; NO_COLOR set changes nothing then and nothing escapes.
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"NO_COLOR=1"}}) {
    // The wrong format is refused before x.gguf is looked for, so the test needs no model to get
    // an error line.
    const Outcome r = speech({"asr", "x.gguf", "--format", "xml"}, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    // The complete stderr, so a status line or a colour code would fail here as well.
    EXPECT_EQ(r.err, "speech: --format takes text or json, not \"xml\"\nRun speech asr --help for its usage and options.\n");
  }
}

TEST(Asr, CommandLineChecksComeBeforeAnyModel) {
  // The model named does not exist: every check here fails before it would be read.
  const std::string m = "absent.gguf";
  // Each command line is made to fail at one particular check of run_asr. The --rate cases also
  // give --vad, for instance, so that the complaint can only be about the rate. Neither
  // absent.gguf nor v.gguf exists.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"asr", m}, "give the WAVE files to transcribe, - for 16-bit PCM on stdin, or --live for the microphone"},
      {{"asr", m, "-", "a.wav"}, "- reads 16-bit PCM from stdin, alone; give it without files"},
      {{"asr", m, "--live", "a.wav"}, "--live listens to the microphone and takes no AUDIO; give one or the other"},
      {{"asr", m, "--live", "--rate", "16000", "--vad", "v.gguf"}, "--rate is the rate of the PCM that - reads from stdin"},
      {{"asr", m, "-", "--rate", "0", "--vad", "v.gguf"}, "--rate takes the PCM's rate in Hz"},
      {{"asr", m, "-"},
       "- writes each utterance as it ends, cut where a detection model finds that someone speaks; give one with --vad, "
       "as in --vad silero-vad"},
      {{"asr", m, "--live", "--vad", "v.gguf", "--timestamps"},
       "--timestamps gives the segments of files; the utterances of --live carry their times in the events of --format "
       "json"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome r = speech(args);
    // Status 2 and the exact message together show that the run stopped at the check: trying to
    // open the model would have failed with status 1 and a message of its own.
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err, "speech: " + message + "\nRun speech asr --help for its usage and options.\n");
  }
}

// A tiny recognition model built to answer "hello world", with two WAVE files of 1.5 s each, one a
// tone and one silent. They are written anew for each test, so a test may overwrite them.
class AsrFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::Qwen3AsrFixture f = fixtures::qwen3_asr_hello_world();
    model = fixtures::write_qwen3_asr_model(dir.path(), f);
    speech_wav = (dir.path() / "speech.wav").string();
    // 16000 * 3 / 2 is 24000 samples, 1.5 s of silence.
    std::vector<float> audio(16000 * 3 / 2, 0.0f);
    write_wave(speech_wav, tone(1.5, 16000, 0.3), 16000);
    silence_wav = (dir.path() / "silence.wav").string();
    write_wave(silence_wav, audio, 16000);
  }
  fixtures::TempDir dir;
  std::string model, speech_wav, silence_wav;
};

// stdout carries results only, while the loading message and the timing reports go to stderr. A
// script can therefore read the output without filtering it.
TEST_F(AsrFiles, WritesTextAndJsonLinesOnlyToTheOutput) {
  const Outcome text = speech({"asr", model, speech_wav, "--threads", "2"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Compared whole: one line for the one file and nothing else.
  EXPECT_EQ(text.out, "hello world\n");
  EXPECT_NE(text.err.find("Loaded "), std::string::npos) << text.err;
  EXPECT_NE(text.err.find(speech_wav + ": 1.50 s of audio in "), std::string::npos) << text.err;

  // The same file twice still counts as two files: two objects in the output, and a total that
  // adds its length twice, 2 * 1.50 = 3.00 s.
  const Outcome json = speech({"asr", model, speech_wav, speech_wav, "--format", "json", "--threads", "2"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::istringstream lines(json.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Each line is parsed alone, which holds the output to one complete object per line.
    const worker::JsonValue v = worker::parse_json(line);
    EXPECT_EQ(v.find("file")->text, speech_wav);
    EXPECT_EQ(v.find("text")->text, "hello world");
    EXPECT_EQ(v.find("stop")->text, "complete");
    ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_NE(json.err.find("2 files, 3.00 s of audio in "), std::string::npos) << json.err;
}

// A tiny model runs on one thread unless told otherwise, and -v says how many.
TEST_F(AsrFiles, VerboseShowsTheThreadCount) {
  const Outcome chosen = speech({"asr", model, speech_wav, "-v"});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  // The count and its noun are checked together, so one thread must be singular here and two
  // plural below.
  EXPECT_NE(chosen.err.find(" Hz, 1 thread, languages: "), std::string::npos) << chosen.err;
  const Outcome given = speech({"asr", model, speech_wav, "-v", "--threads", "2"});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_NE(given.err.find(" Hz, 2 threads, languages: "), std::string::npos) << given.err;
}

// What is given in the model's place, or as audio, is named for what it is.
TEST_F(AsrFiles, NotAModelAndAFolderAsAudioAreSaidToBeSo) {
  const std::string onnx = (dir.path() / "silero_vad.onnx").string();
  // The file holds four letters and no model, since the refusal has to come without running it.
  std::ofstream(onnx) << "onnx";
  const std::string folder = dir.path().string();
  // Each message says what the given file is and what belongs in its place. Only the start of
  // stderr is compared, because the hint about --help follows.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"vad", onnx, speech_wav}, onnx + " is an ONNX file, and Vosquet runs GGUF model files (.gguf). Silero VAD's ONNX "
                                        "file becomes one with the converter in the sources: python3 "
                                        "reference/silero-vad/convert.py " + onnx + " silero-vad.gguf --revision <the release you downloaded>"},
      {{"info", speech_wav}, speech_wav + " is a WAVE file, not a model; give the model file (.gguf) first and the "
                                          "audio after it"},
      {{"info", folder}, folder + " is a folder, not a model file; give the path of a model file (.gguf) in it"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome r = speech(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("speech: " + message + "\n", 0), 0u) << r.err;
  }
  // A folder in the audio's place is noticed only when the file is read, after the model is
  // loaded, so it is a failure with status 1 and not a usage error.
  const Outcome audio = speech({"asr", model, folder});
  EXPECT_EQ(audio.status, 1);
  EXPECT_NE(audio.err.find(folder + " is a folder; give a WAVE file"), std::string::npos) << audio.err;
}

// Good, bad, good: the failure ends the loop at the second file. One line of output shows both
// that the first result was flushed and that the third file was not recognized.
TEST_F(AsrFiles, AFailingFileEndsTheRunAfterTheEarlierResults) {
  const std::string bad = (dir.path() / "bad.wav").string();
  std::ofstream(bad) << "not a wave";
  const Outcome r = speech({"asr", model, speech_wav, bad, speech_wav, "--threads", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "hello world\n");
  // The code and the option in brackets come from the failure itself; recognize_file adds the
  // file's name.
  EXPECT_NE(r.err.find("speech: invalid_argument (audio): " + bad + ": "), std::string::npos) << r.err;
}

TEST_F(AsrFiles, VadCutsFilesIntoRegionsOnTheRealSileroWeights) {
  // Speech in the middle of silence: one region, recognized alone.
  std::vector<float> audio(16000, 0.0f);
  // One second of silence, one of tone and one of silence again, 48000 samples in all. This
  // replaces the tone file that SetUp wrote.
  const std::vector<float> voiced = tone(1.0, 16000, 0.5);
  audio.insert(audio.end(), voiced.begin(), voiced.end());
  audio.resize(audio.size() + 16000, 0.0f);
  write_wave(speech_wav, audio, 16000);
  const Outcome r = speech({"asr", model, speech_wav, silence_wav, "--vad", SPEECH_SILERO_GGUF, "--format", "json",
                        "--device", "cpu", "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // Results come in the order of the arguments, so the second line belongs to the silent file.
  const worker::JsonValue silent = worker::parse_json(second);
  // A file without regions is still a success with an empty text, and the languages member is left
  // out instead of being written empty.
  EXPECT_EQ(silent.find("text")->text, "");
  EXPECT_EQ(silent.find("languages"), nullptr);
  EXPECT_NE(r.err.find(silence_wav + ": 1.50 s of audio in "), std::string::npos);
  // Zero takes the plural; only a count of exactly 1 is written as "region".
  EXPECT_NE(r.err.find(", 0 regions\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" and "), std::string::npos) << r.err;

  // A model of another task is refused for --vad before anything loads.
  const Outcome wrong = speech({"asr", model, speech_wav, "--vad", model});
  // The recognition model is passed in the detector's place too. It is a valid model file, so what
  // is refused is its task and not its format.
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--vad takes a model of speech detection, such as silero-vad, and " + model +
                           " is a speech recognition model"),
            std::string::npos)
      << wrong.err;
  // check_vad_model runs before either model is opened, so the loading message must not appear.
  EXPECT_EQ(wrong.err.find("Loaded"), std::string::npos);
}

// A FastConformer file through the command line: text, JSON and timestamps. The rigged joint
// says its first piece once a frame.
TEST(AsrFastConformer, TextJsonAndTimestampsOfAFile) {
  fixtures::TempDir dir;
  fixtures::FastConformerFixture f;
  f.joint_out_scale = 0;
  // The joint's answers are set here and its scale is 0, so the expected text does not depend on
  // what the tone sounds like.
  f.rigged = {{1, 50.0f}, {14, 50.0f}};
  const std::string model = fixtures::fastconformer_writer(f).write_to(dir.path(), "fc.gguf");
  const std::string wav = (dir.path() / "a.wav").string();
  write_wave(wav, tone(0.5, 16000, 0.3), 16000);

  const Outcome text = speech({"asr", model, wav});
  ASSERT_EQ(text.status, 0) << text.err;
  // "hello" and a line end are 6 characters, so more than 6 means that the piece was said more
  // than once.
  ASSERT_GT(text.out.size(), 6u);
  EXPECT_EQ(text.out.rfind("hello hello", 0), 0u) << text.out;
  // The repeated words stay on a single line, one per file.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 1);

  const Outcome json = speech({"asr", model, wav, "--format", "json", "--timestamps"});
  ASSERT_EQ(json.status, 0) << json.err;
  const worker::JsonValue v = worker::parse_json(json.out);
  EXPECT_EQ(v.find("file")->text, wav);
  // JSON and plain text come from separate runs and must agree; only the line end is added by the
  // text format.
  EXPECT_EQ(v.find("text")->text + "\n", text.out);
  EXPECT_EQ(v.find("stop")->text, "complete");
  // Asserted, not expected, because the lines below dereference both members.
  ASSERT_NE(v.find("segments"), nullptr) << json.out;
  ASSERT_NE(v.find("tokens"), nullptr) << json.out;
  EXPECT_FALSE(v.find("segments")->elements.empty());
  EXPECT_FALSE(v.find("tokens")->elements.empty());
  for (const worker::JsonValue& token : v.find("tokens")->elements) {
    // JsonValue keeps a number as text, so the times are converted before they are compared. Equal
    // times are allowed, for a token that takes up no time.
    EXPECT_LE(std::stod(token.find("start")->text), std::stod(token.find("end")->text));
  }

  const Outcome lines = speech({"asr", model, wav, "--timestamps"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  std::istringstream in(lines.out);
  std::string line;
  size_t count = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.rfind(wav + "\t", 0), 0u) << line;
    // Three tabs separate the four fields: file, start, end and text.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
    ++count;
  }
  // One line per segment, so the text format may neither drop nor merge what the JSON format
  // lists.
  EXPECT_EQ(count, v.find("segments")->elements.size());
}

// The vad subcommand on synthesized speech and on silence, then with --split, whose files are
// opened by two programs outside this project.
TEST(Vad, RegionsInTextAndJsonAndSplitFilesReadBack) {
  fixtures::TempDir dir;
  const std::string talk = spoken_wave(dir.path(), "talk", "Hello there. This is a test of speech detection.");
  const std::string quiet = (dir.path() / "quiet.wav").string();
  write_wave(quiet, std::vector<float>(16000, 0.0f), 16000);
  const Outcome json = speech({"vad", SPEECH_SILERO_GGUF, talk, quiet, "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::istringstream lines(json.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // A copy, so the regions outlive the parsed line and can be counted against the text run below.
  const worker::JsonValue regions = *worker::parse_json(first).find("regions");
  ASSERT_FALSE(regions.elements.empty()) << first;
  // Compared as a whole string: a silent file keeps its object with an empty array, and its path
  // is quoted as JSON.
  EXPECT_EQ(second, "{\"file\":" + worker::json_quote(quiet) + ",\"regions\":[]}");
  EXPECT_NE(json.err.find(quiet + ": 1.00 s of audio in "), std::string::npos);
  EXPECT_NE(json.err.find(", 0 regions\n"), std::string::npos) << json.err;
  EXPECT_NE(json.err.find("2 files, "), std::string::npos);

  // Neither of the two nested folders exists yet, so --split has to create the whole path.
  const std::string split = (dir.path() / "parts" / "deeper").string();
  const Outcome text = speech({"vad", SPEECH_SILERO_GGUF, talk, "--split", split});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind(talk + "\t", 0), 0u) << text.out;
  const size_t n = regions.elements.size();
  // The second run detects the same file again, so it must write as many lines as the JSON run
  // listed regions.
  EXPECT_EQ(static_cast<size_t>(std::count(text.out.begin(), text.out.end(), '\n')), n);
  // The number is padded to the width of the count, which keeps the files in order when sorted by
  // name: with 9 regions the first is talk-1.wav, with 12 it is talk-01.wav.
  const std::string name = n < 10 ? "talk-1.wav" : "talk-01.wav";
  const std::string part = split + "/" + name;
  // Python's wave module checks for one channel, 2 bytes per sample, 16000 Hz and at least one
  // frame; soxi then has to accept the header as well.
  const std::string check = "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                            "sys.exit(0 if (w.getnchannels(),w.getsampwidth(),w.getframerate())==(1,2,16000) and "
                            "w.getnframes()>0 else 1)\" '" + part + "' && soxi '" + part + "' > /dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0) << part;
}

TEST(Vad, SplitRefusesCollisionsBeforeReadingAndNeverWritesOverAGivenFile) {
  fixtures::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const std::string one = spoken_wave(dir.path() / "a", "talk", "Hello there.");
  // This file is never written. The run must complain about the two equal names and not about a
  // missing file, which shows that the names are compared before any audio is read.
  const std::string two = (dir.path() / "b" / "talk.wav").string();
  const Outcome same = speech({"vad", SPEECH_SILERO_GGUF, one, two, "--split", (dir.path() / "out").string()});
  EXPECT_EQ(same.status, 2);
  EXPECT_NE(same.err.find("--split names each region by its file's name, and two files are named talk; split them "
                          "into folders of their own"),
            std::string::npos)
      << same.err;
  // A refused run leaves nothing behind, not even the folder it was asked for.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));

  // The first region's file would be a file given.
  const std::string victim = (dir.path() / "a" / "talk-1.wav").string();
  // Half a second of silence under the name that the first region of talk.wav would get in the
  // same folder.
  write_wave(victim, std::vector<float>(8000, 0.0f), 16000);
  // The bytes before the run, compared with those after it at the end.
  const std::string before = ReadFile(victim);
  // The folder is spelled a/. on purpose: the output path then differs as text from the file
  // given, although both are the same file.
  const Outcome over = speech({"vad", SPEECH_SILERO_GGUF, one, victim, "--split", (dir.path() / "a" / ".").string()});
  EXPECT_EQ(over.status, 2);
  EXPECT_NE(over.err.find("--split would write "), std::string::npos) << over.err;
  EXPECT_NE(over.err.find(" over " + victim + ", a file given"), std::string::npos) << over.err;
  // An error message alone would not prove it, so the contents must also be unchanged.
  EXPECT_EQ(ReadFile(victim), before);
}

// A file that cannot be read is named before the model loads and before any file is done.
TEST(Vad, AnUnreadableFileIsNamedBeforeTheModelLoads) {
  fixtures::TempDir dir;
  const std::string talk = spoken_wave(dir.path(), "talk", "Hello there.");
  const std::string missing = (dir.path() / "take.wav").string();
  const std::string folder = (dir.path() / "takes").string();
  fs::create_directories(folder);
  // missing is never created and folder is a directory, the two ways a path can be no readable
  // file. Each is given after a good file, so the check has to look at all files before the first
  // is processed.
  const struct {
    std::string file, said;
  } cases[] = {
      {missing, "cannot open " + missing + "; check the path and that the file can be read"},
      {folder, folder + " is a folder; give a WAVE file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome r = speech({"vad", SPEECH_SILERO_GGUF, talk, c.file});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Loaded"), std::string::npos) << r.err;
    // The good file comes first and would have written its regions if work had begun before the
    // check.
    EXPECT_EQ(r.out, "");
  }
}

// The summary for people and the JSON form of one model file.
TEST(Info, TextAndJsonOfAModelFile) {
  fixtures::TempDir dir;
  const std::string model = fixtures::write_qwen3_asr_model(dir.path(), fixtures::qwen3_asr_hello_world());
  const Outcome text = speech({"info", model});
  ASSERT_EQ(text.status, 0) << text.err;
  // The line ends on both sides pin a whole line, with the padding that aligns the values in one
  // column.
  EXPECT_NE(text.out.find("\ntask           recognition at 16000 Hz\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nlanguages      en, zh\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\noptions        "), std::string::npos);
  // A recognition model has no voices, so the row is left out altogether and not shown empty.
  EXPECT_EQ(text.out.find("voices"), std::string::npos);

  const Outcome json = speech({"info", model, "--json", "--meta"});
  ASSERT_EQ(json.status, 0);
  const worker::JsonValue v = worker::parse_json(json.out);
  // members keeps the order in which the object was written, so this holds the metadata to the
  // end, after the short fields.
  EXPECT_EQ(v.members.back().first, "meta");
  EXPECT_NE(v.find("meta")->find("general.architecture"), nullptr);
}

// A model file's metadata is shown on a terminal, so control characters in it have to come out as
// visible escapes. Arrays are cut in the text form only.
TEST(Info, MetadataControlsAreShownNotObeyedAndLongArraysCut) {
  fixtures::TempDir dir;
  fixtures::GgufWriter w = fixtures::qwen3_asr_writer(fixtures::qwen3_asr_hello_world());
  // A bell, an escape sequence that clears a screen, and U+009B, a control character written in
  // UTF-8 as the two bytes c2 9b. The space after each hex escape ends it; without one, the e of
  // the next word would be read as another hex digit.
  w.set("general.description", std::string("bell\x07 esc\x1b[2J csi\xc2\x9b end"));
  std::vector<uint32_t> numbers(100, 7);
  w.set_array("test.numbers", numbers);
  const std::string path = (dir.path() / "m.gguf").string();
  w.write(path);
  const Outcome text = speech({"info", path, "--meta"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("general.description = \"bell\\u0007 esc\\u001b[2J csi\\u009b end\"\n"), std::string::npos)
      << text.out;
  // The raw escape byte may not appear anywhere in the output, not just in this value.
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  // The first 8 of the 100 numbers are shown, then dots and the full count.
  EXPECT_NE(text.out.find("test.numbers = [7,7,7,7,7,7,7,7,...] (100 items)\n"), std::string::npos);
  const Outcome json = speech({"info", path, "--json", "--meta"});
  // JSON is for programs, so it carries all 100.
  EXPECT_EQ(worker::parse_json(json.out).find("meta")->find("test.numbers")->elements.size(), 100u);
}

TEST(Devices, TextAndJson) {
  const Outcome text = speech({"devices"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("CPU        cpu   "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" GB free\n"), std::string::npos);
  // stdout is not a terminal here, so the table must come without colour codes.
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  const Outcome json = speech({"devices", "--json"});
  const worker::JsonValue v = worker::parse_json(json.out);
  // Asserted because front() below needs at least one element.
  ASSERT_FALSE(v.find("devices")->elements.empty());
  // The CPU is listed first, so this entry does not depend on which GPUs the machine has.
  const worker::JsonValue& cpu = v.find("devices")->elements.front();
  EXPECT_EQ(cpu.find("kind")->text, "cpu");
  // Only the type is checked, since the amount differs from machine to machine.
  EXPECT_EQ(cpu.find("memory_total")->kind, worker::JsonValue::number);
}

}  // namespace
}  // namespace speech::cli

// speech tts over the stand-in synthesis family, run as a child process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "speech/testing/test_family.h"
#include "testsupport/wait.h"
#include "testsupport/files.h"

namespace speech::cli {
namespace {

namespace fs = std::filesystem;

// Runs the speech program as a child process and checks its `tts` command by exit status, stderr
// text and the bytes of the WAVE. Most tests go through run(), which feeds stdin from a file and
// captures both output streams into files in the fixture's folder, beside the model SetUp writes
// there. The last test forks and execs the program itself, since it needs the child's pid and an
// input pipe it can hold open. Usage mistakes are expected to exit with 2, failures with 1 and a
// stop at the model's limit with 3.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

using tovami::testsupport::ReadFile;

// Single quotes stop the shell from expanding anything inside. A quote in the text closes the
// word, adds an escaped quote and opens the word again, so it's becomes 'it'\''s'.
std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the program through a shell, so that stdout can go into a pipe: `| cat`.
Outcome run(const fixtures::TempDir& dir, const std::string& args, const std::string& input, bool pipe = false) {
  // All three streams are files in the test's own folder, rewritten by the next run. A test that
  // counts the folder's entries has to count them too.
  const fs::path in = dir.path() / "stdin", out = dir.path() / "stdout", err = dir.path() / "stderr";
  std::ofstream(in, std::ios::binary) << input;
  // A pipeline's status is that of its last command, which would be cat's. PIPESTATUS[0] brings
  // back the program's own; it is a bash array, hence the explicit `bash -c` below, as std::system
  // starts plain sh.
  const std::string command = "SPEECH_NO_UPDATE_CHECK=1 " + shell_word(SPEECH_TESTING) + " " + args + " < " +
                              shell_word(in.string()) + " 2> " + shell_word(err.string()) + (pipe ? " | cat" : "") + " > " +
                              shell_word(out.string()) + (pipe ? "; exit ${PIPESTATUS[0]}" : "");
  const int status = std::system(("bash -c " + shell_word(command)).c_str());
  // -1 stands for a shell that did not exit normally, so it cannot match an expected exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

// Little-endian: the loop starts at the last byte and shifts it up, so 24 01 00 00 gives 0x124, or
// 292. bytes.at() throws on a short file instead of reading past its end.
uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + k));
  return v;
}

class Tts : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::TestModel m;
    m.architecture = "irodori-tts";
    model = fixtures::write_test_model(dir.path(), m, "tts.gguf");
  }
  fixtures::TempDir dir;
  std::string model;
};

TEST_F(Tts, OneTextIntoAFileWithItsSizesSet) {
  const std::string wav = (dir.path() / "hello.wav").string();
  const Outcome t = run(dir, "tts " + shell_word(model) + " --voice alice -o " + shell_word(wav) + " 'Hello there.'", "");
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "");
  const std::string bytes = ReadFile(wav);
  ASSERT_GT(bytes.size(), 44u);
  // The RIFF size leaves out its own 8 leading bytes, and the data size leaves out the whole
  // 44-byte header. Both can be right only after the header was filled in at the end.
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
  EXPECT_NE(t.err.find(wav + ": "), std::string::npos) << "[" << t.err << "]";
  // The summary of all lines belongs to stdin input; a single TEXT argument gets just its own
  // report.
  EXPECT_EQ(t.err.find(" lines, "), std::string::npos);
}

TEST_F(Tts, StdoutThroughAPipeKeepsThePlaceholderSizes) {
  const Outcome r = run(dir, "tts " + shell_word(model) + " --voice alice -o - 'Hello there.'", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GT(r.out.size(), 44u);
  EXPECT_EQ(r.out.compare(0, 4, "RIFF"), 0);
  // A pipe cannot be rewound to fill in the sizes, so the header keeps what was written at the
  // start.
  EXPECT_EQ(u32_at(r.out, 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(r.out, 40), 0xFFFFFFFFu);
}

TEST_F(Tts, LinesOfStdinAreTextsOfTheirOwn) {
  const std::string wav = (dir.path() / "lines.wav").string();
  const Outcome r = run(dir, "tts " + shell_word(model) + " --voice bob -o " + shell_word(wav),
                        "\xEF\xBB\xBFOne line.\r\n\n  \t\nTwo lines.");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("line 1: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 2: "), std::string::npos);
  EXPECT_EQ(r.err.find("line 3: "), std::string::npos);
  EXPECT_NE(r.err.find(wav + ": 2 lines, "), std::string::npos) << r.err;
}

TEST_F(Tts, AFailedRunLeavesTheFileThatWasThere) {
  const std::string wav = (dir.path() / "kept.wav").string();
  std::ofstream(wav) << "the user's own file";
  // Blank lines alone give no text, which counts as a usage mistake: status 2, and the output is
  // not published.
  const Outcome blank = run(dir, "tts " + shell_word(model) + " --voice bob -o " + shell_word(wav), "\n \n");
  EXPECT_EQ(blank.status, 2);
  EXPECT_NE(blank.err.find("speech: stdin held no text; give the text as an argument or pipe lines of text in\n"),
            std::string::npos)
      << blank.err;
  // The first line has already been spoken into the temporary file when the second is refused, so
  // this covers a failure with audio half written.
  const Outcome refused = run(dir, "tts " + shell_word(model) + " --voice bob -o " + shell_word(wav), "fine\nrefuse\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("speech: invalid_argument"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(": line 2: "), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(wav), "the user's own file");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 5u);  // the model, the file, and the three streams of the run

  const Outcome missing = run(dir, "tts " + shell_word(model) + " 'Hi.'", "");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("name the WAVE file to write with -o, or give -o - for stdout"), std::string::npos);
}

TEST_F(Tts, AStopAtTheModelsLimitExitsWithThree) {
  const std::string wav = (dir.path() / "limit.wav").string();
  // The limit is hit on the first line and the second succeeds. Status 3 must outlast the later
  // success, and the finished file is still put in place.
  const Outcome r = run(dir, "tts " + shell_word(model) + " --voice alice -o " + shell_word(wav), "limit\nfine\n");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("line 1: the speech reached the longest the model makes and was stopped there\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("2 lines"), std::string::npos);
  EXPECT_TRUE(fs::exists(wav));
}

// The output may not be the model itself, nor a voice file, however it is named.
TEST_F(Tts, RefusesToWriteOverTheModelOrAVoice) {
  const std::string before = ReadFile(model);
  const std::string link = (dir.path() / "link.wav").string();
  fs::create_symlink(model, link);
  // The link has a different name but leads to the same file, so comparing path strings would let
  // it through.
  for (const std::string& target : {model, link}) {
    const Outcome r = run(dir, "tts " + shell_word(model) + " --voice alice -o " + shell_word(target) + " 'Hi.'", "");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("-o " + target + " is the model " + model + ", which writing would destroy; give another file"),
              std::string::npos)
        << r.err;
  }
  const std::string voice = (dir.path() / "v.wav").string();
  std::ofstream(voice) << "a voice";
  // The refusal comes before the model is opened, so the voice file need not hold real audio.
  const Outcome v = run(dir, "tts " + shell_word(model) + " --add-voice me=" + shell_word(voice) + " -o " +
                                 shell_word(voice) + " 'Hi.'", "");
  EXPECT_EQ(v.status, 2) << v.err;
  EXPECT_NE(v.err.find("is the voice file " + voice), std::string::npos) << v.err;
  EXPECT_EQ(ReadFile(model), before);
  EXPECT_EQ(ReadFile(voice), "a voice");
}

// SIGINT or SIGTERM while the WAVE is being written leaves no temporary file beside it.
TEST_F(Tts, AnInterruptedRunLeavesNoTemporaryFile) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    const fs::path folder = dir.path() / ("out" + std::to_string(signal_number));
    fs::create_directory(folder);
    const std::string wav = (folder / "speech.wav").string();
    // The parent keeps the write end open until the child is gone. Closing it earlier would end
    // the input, and the run could finish and publish its file before the signal arrives.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(input[0], 0);
      ::close(input[0]);
      ::close(input[1]);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::setenv("SPEECH_NO_UPDATE_CHECK", "1", 1);
      ::execl(SPEECH_TESTING, SPEECH_TESTING, "tts", model.c_str(), "--voice", "alice", "-o", wav.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(input[0]);
    const std::string line = "One line.\n";
    ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The first text is spoken into the temporary file; the run then waits for more lines.
    auto temporaries = [&] {
      std::vector<fs::path> found;
      for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path());
      return found;
    };
    // More than 44 bytes means that samples follow the header, so the signal lands while the WAVE
    // is partly written.
    EXPECT_TRUE(tovami::testsupport::Eventually([&] {
      const std::vector<fs::path> found = temporaries();
      std::error_code ec;
      return found.size() == 1 && fs::file_size(found[0], ec) > 44;
    }));
    ASSERT_EQ(::kill(child, signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(input[1]);
    // The child must be seen to die of the signal itself, not to exit with a code of its own after
    // cleaning up.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(temporaries().empty()) << temporaries().front();
  }
}

}  // namespace
}  // namespace speech::cli

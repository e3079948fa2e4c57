/*
 * Tests the pin file reader and its helpers with texts built in memory, real files in temporary
 * folders and runs of reference/pin.py. Most tests build entries with Entry, give them to
 * ParseModelPins or ReadModelPins, and compare both the pins kept and the problems reported. Two
 * tests change environment variables that decide where the pin file lives. The environment belongs
 * to the whole process, so they save the old values first and put them back as their last step.
 */
#include "core/support/model_pins.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/support/sha256.h"
#include "testsupport/temp_dir.h"

namespace tovami::support {
namespace {

namespace fs = std::filesystem;

// The digest of the five bytes "hello". Tests that write a model file with that content expect
// this value and a size of 5; elsewhere it is just a well-formed digest.
const std::string kDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// A temporary folder for one test or one case, so that files of different cases never meet.
class Folder {
 public:
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = dir_.File(name);
    // The stream is a temporary that ends with this statement, so the text is flushed and the file
    // closed before the path is handed out.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& Path() const { return dir_.Path(); }

 private:
  testsupport::TempDir dir_{"tovami-pins"};
};

// Builds one entry as JSON text. The size is inserted as it stands, so a case can pass 5.5, -4 or
// a quoted "5" and get exactly that token. Nothing is escaped, so the other arguments must hold no
// quotes or backslashes.
std::string Entry(const std::string& id, const std::string& url, const std::string& size, const std::string& sha) {
  return "{\"id\": \"" + id + "\", \"url\": \"" + url + "\", \"size\": " + size + ", \"sha256\": \"" + sha +
         "\", \"revision\": \"r1\"}";
}

TEST(ModelPins, EachMalformedEntryIsRefusedWithItsLineAndTheOthersCount) {
  struct Case {
    std::string line, why;
  };
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {"{\"url\": \"https://h/x\", \"size\": 5, \"sha256\": \"" + kDigest + "\"}", "it has no \"id\""},
      {Entry("plain", "https://h/x", "5", kDigest), "neither NAME:TYPE"},
      {Entry(":q8_0", "https://h/x", "5", kDigest), "neither NAME:TYPE"},
      {Entry("artifact/", "https://h/x", "5", kDigest), "neither NAME:TYPE"},
      {Entry("m:q8_0", "http://h/x", "5", kDigest), "does not start with https:// or file://"},
      {Entry("m:q8_0", "ftp://h/x", "5", kDigest), "does not start with https:// or file://"},
      {Entry("m:q8_0", "file://host/x", "5", kDigest), "no file:// address of an absolute path"},
      {Entry("m:q8_0", "file:///a%2", "5", kDigest), "no file:// address of an absolute path"},
      {Entry("m:q8_0", "https://h/x", "0", kDigest), "from 1 to 2^63-1"},
      {Entry("m:q8_0", "https://h/x", "-4", kDigest), "from 1 to 2^63-1"},
      {Entry("m:q8_0", "https://h/x", "18446744073709551615", kDigest), "from 1 to 2^63-1"},
      {Entry("m:q8_0", "https://h/x", "5.5", kDigest), "not a whole number"},
      {Entry("m:q8_0", "https://h/x", "\"5\"", kDigest), "not a whole number"},
      {Entry("m:q8_0", "https://h/x", "5", kDigest.substr(1)), "not 64 hexadecimal digits"},
      {Entry("m:q8_0", "https://h/x", "5", std::string(63, 'a') + "g"), "not 64 hexadecimal digits"},
      {"{\"id\": \"m:q8_0\", \"url\": \"https://h/x\", \"sha256\": \"" + kDigest + "\"}", "it has no \"size\""},
      {"{\"id\": 7, \"url\": \"https://h/x\", \"size\": 5, \"sha256\": \"" + kDigest + "\"}", "\"id\" is not a string"},
  };
  for (const Case& c : cases) {
    const std::string text = "# pins\n\n" + Entry("good:f16", "https://h/good", "5", kDigest) + "\n" + c.line + "\n" +
                             Entry("art/file.bin", "file:///srv/a%20b.bin", "7", kDigest) + "\n";
    const ModelPins pins = ParseModelPins(text, "/p/pins.jsonl");
    ASSERT_EQ(pins.Problems.size(), 1u) << c.line;
    EXPECT_EQ(pins.Problems[0].rfind("/p/pins.jsonl:4: ", 0), 0u) << pins.Problems[0];
    EXPECT_NE(pins.Problems[0].find(c.why), std::string::npos) << pins.Problems[0];
    ASSERT_EQ(pins.Pins.size(), 2u) << c.line;
    EXPECT_EQ(pins.Pins[0].ID, "good:f16");
    EXPECT_EQ(pins.Pins[0].Line, 3);
    EXPECT_EQ(pins.Pins[1].ID, "art/file.bin");
    EXPECT_EQ(pins.Pins[1].Size, 7);
    EXPECT_EQ(pins.Pins[1].Revision, "r1");
    EXPECT_EQ(FileURLPath(pins.Pins[1].URL), "/srv/a b.bin");
  }
}

TEST(ModelPins, ALaterEntryReplacesAnEarlierOneAndDigestsAreReadInLowerCase) {
  std::string upper = kDigest;
  // std::toupper is defined only for values of unsigned char and EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first entry ends in "\r\n" and the second has no line end at all; both must be read
  // without a problem.
  const ModelPins pins = ParseModelPins(Entry("m:q8_0", "https://h/old", "5", kDigest) + "\r\n" +
                                            Entry("m:q8_0", "https://h/new", "6", upper),
                                        "f");
  EXPECT_TRUE(pins.Problems.empty());
  ASSERT_EQ(pins.Pins.size(), 1u);
  ASSERT_NE(pins.Find("m:q8_0"), nullptr);
  EXPECT_EQ(pins.Find("m:q8_0")->URL, "https://h/new");
  EXPECT_EQ(pins.Find("m:q8_0")->SHA256, kDigest);
  // The line is that of the entry that won, not of the first one with this id.
  EXPECT_EQ(pins.Find("m:q8_0")->Line, 2);
  EXPECT_EQ(pins.Find("other:q8_0"), nullptr);
}

TEST(ModelPins, AMissingFileHasNoPinsAndAnUnreadableOneIsNamed) {
  Folder folder;
  const ModelPins missing = ReadModelPins(folder.Path() + "/none.jsonl");
  EXPECT_TRUE(missing.Pins.empty());
  EXPECT_TRUE(missing.Problems.empty());

  // The folder itself serves as the path: it exists but is no file, which is a problem, unlike the
  // missing file above.
  const ModelPins folder_pins = ReadModelPins(folder.Path());
  ASSERT_EQ(folder_pins.Problems.size(), 1u);
  EXPECT_EQ(folder_pins.Problems[0], folder.Path() + ": cannot be read: it is not a file");

  const std::string file = folder.Write("pins.jsonl", Entry("m:q8_0", "https://h/x", "5", kDigest) + "\n");
  const ModelPins read = ReadModelPins(file);
  EXPECT_TRUE(read.Problems.empty());
  ASSERT_EQ(read.Pins.size(), 1u);
  EXPECT_EQ(read.Path, file);
  // Root may read a file whatever its permission bits say, so the refusal can be expected only for
  // other users.
  if (::geteuid() != 0) {
    fs::permissions(file, fs::perms::none);
    const ModelPins closed = ReadModelPins(file);
    ASSERT_EQ(closed.Problems.size(), 1u);
    EXPECT_EQ(closed.Problems[0].rfind(file + ": cannot be read: ", 0), 0u) << closed.Problems[0];
  }
}

TEST(ModelPins, ThePathComesFromTheVariableElseTheConfigFolder) {
  struct Case {
    const char *pins, *xdg, *home, *want;
  };
  // A null pointer means that the variable is unset, "" that it is set but empty. The third row
  // shows that an empty TOVAMI_MODEL_PINS or XDG_CONFIG_HOME counts as unset, so the path falls
  // back to HOME.
  const Case cases[] = {
      {"/x/p.jsonl", "/cfg", "/home/u", "/x/p.jsonl"},
      {nullptr, "/cfg", "/home/u", "/cfg/Tovami/model-pins.jsonl"},
      {"", "", "/home/u", "/home/u/.config/Tovami/model-pins.jsonl"},
      {nullptr, nullptr, nullptr, ""},
  };
  // The optional keeps "unset" apart from "set but empty", so that each variable can be put back
  // exactly as it was.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"TOVAMI_MODEL_PINS", "XDG_CONFIG_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    // The value is copied because the pointer from getenv may not outlive a later setenv or
    // unsetenv.
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  const auto set = [](const char* name, const char* value) {
    if (value == nullptr) ::unsetenv(name);
    else ::setenv(name, value, 1);
  };
  for (const Case& c : cases) {
    set("TOVAMI_MODEL_PINS", c.pins);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(ModelPinsPath(), c.want);
  }
  for (const auto& [name, value] : saved) set(name.c_str(), value ? value->c_str() : nullptr);
}

// The pin file lives in the product's one configuration folder, "Tovami" (beside keyboard.json);
// a file earlier builds kept in "tovami" is moved there when the pins are read, once.
TEST(ModelPins, TheOldFolderFileIsMovedIntoTheOneFolder) {
  struct Case {
    const char* name;
    bool old_file, new_file, other_in_old, named;
    const char* read;  // the pins' id read, from the file that is then in the one folder
    bool old_file_after, old_folder_after;
  };
  // In the last row TOVAMI_MODEL_PINS names elsewhere.jsonl, which is not created. The read
  // therefore gives no pins and no problem, and the old file stays where it is. In the second row
  // the file moves but its folder stays, since notes.txt is still in it.
  const Case cases[] = {
      {"only the old file", true, false, false, false, "art/old", false, false},
      {"the old folder holds more", true, false, true, false, "art/old", false, true},
      {"both: the new one wins", true, true, false, false, "art/new", true, true},
      {"only the new file", false, true, false, false, "art/new", false, false},
      {"TOVAMI_MODEL_PINS names another", true, false, false, true, "", true, true},
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"TOVAMI_MODEL_PINS", "XDG_CONFIG_HOME"}) {
    const char* value = std::getenv(name);
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    // "tovami" and "Tovami" differ only in case, so the test needs a file system that tells them
    // apart.
    const fs::path config = dir.Path(), old_folder = config / "tovami";
    const std::string pin = Entry("art/old", "https://example.org/m.gguf", "5", kDigest) + "\n";
    // An ofstream creates no folders, so the folder must exist before either file is written.
    if (c.old_file || c.other_in_old) fs::create_directories(old_folder);
    if (c.old_file) std::ofstream(old_folder / "model-pins.jsonl") << pin;
    if (c.other_in_old) std::ofstream(old_folder / "notes.txt") << "kept";
    if (c.new_file) {
      fs::create_directories(config / "Tovami");
      std::ofstream(config / "Tovami/model-pins.jsonl") << Entry("art/new", "https://example.org/m.gguf", "5", kDigest) << "\n";
    }
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    if (c.named) ::setenv("TOVAMI_MODEL_PINS", (config / "elsewhere.jsonl").c_str(), 1);
    else ::unsetenv("TOVAMI_MODEL_PINS");
    const ModelPins pins = ReadModelPins();
    // The streamed part of a gtest check is evaluated only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(pins.Problems.empty()) << pins.Problems.front();
    // An empty `read` stands for a row that expects no pins.
    if (*c.read) {
      ASSERT_EQ(pins.Pins.size(), 1u);
      EXPECT_EQ(pins.Pins[0].ID, c.read);
      EXPECT_EQ(pins.Path, (config / "Tovami/model-pins.jsonl").string());
    } else {
      EXPECT_TRUE(pins.Pins.empty());
    }
    EXPECT_EQ(fs::exists(old_folder / "model-pins.jsonl"), c.old_file_after);
    EXPECT_EQ(fs::exists(old_folder), c.old_folder_after);
    if (c.other_in_old) {
      EXPECT_TRUE(fs::exists(old_folder / "notes.txt"));
    }
    // A second read finds the same pins and moves nothing more.
    const ModelPins again = ReadModelPins();
    EXPECT_EQ(again.Pins.size(), pins.Pins.size());
  }
  // The pin command moves it too before it adds, so that the old entries are kept.
  {
    Folder dir;
    const fs::path config = dir.Path();
    fs::create_directories(config / "tovami");
    std::ofstream(config / "tovami/model-pins.jsonl") << Entry("art/old", "https://example.org/m.gguf", "5", kDigest)
                                                       << "\n";
    const std::string model = dir.Write("m.gguf", "hello");
    // The last row above leaves TOVAMI_MODEL_PINS set in this process. `env -u` drops it for the
    // child, so the command finds its folder through XDG_CONFIG_HOME. The single quotes keep paths
    // with spaces whole.
    const std::string command = "env -u TOVAMI_MODEL_PINS XDG_CONFIG_HOME='" + config.string() + "' '" +
                                TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR + "/reference/pin.py' '" + model +
                                "' --id art/new --revision r1 --add >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The path is given outright because the variable is still set here, and ReadModelPins() would
    // follow it to another file.
    const ModelPins read = ReadModelPins((config / "Tovami/model-pins.jsonl").string());
    ASSERT_EQ(read.Pins.size(), 2u);
    EXPECT_EQ(read.Pins[0].ID, "art/old");
    EXPECT_EQ(read.Pins[1].ID, "art/new");
    EXPECT_FALSE(fs::exists(config / "tovami"));
  }
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

TEST(ModelPins, FileAddressesRoundTripAndTheLineReadsBack) {
  // The second path holds a space, '#', '?', a non-ASCII letter and a '%'. The '%' must itself be
  // encoded, or "%d/" would be taken for an escape when the address is read back.
  for (const std::string path : {"/models/Qwen3-ASR-0.6B-Q8_0.gguf", "/a b/c%d/é#?.gguf"}) {
    const std::string url = FileURL(path);
    EXPECT_EQ(url.rfind("file:///", 0), 0u);
    EXPECT_EQ(url.find_first_of(" #?"), std::string::npos) << url;
    EXPECT_EQ(FileURLPath(url), path);
  }
  EXPECT_EQ(FileURLPath("file://localhost/m.gguf"), "/m.gguf");
  // An encoded NUL is refused, since a C string path would end at it.
  EXPECT_EQ(FileURLPath("file:///a%00b"), "");
  EXPECT_EQ(FileURLPath("https://h/a"), "");

  // FileURL encodes the quotes as %22. The line number 0 is not part of the written entry, so it
  // is not compared below.
  ModelPin pin{"qwen3-asr-0.6b:q8_0", FileURL("/m/\"quoted\".gguf"), 841502336, kDigest, "Qwen/x@1234", 0};
  const ModelPins back = ParseModelPins(ModelPinLine(pin), "f");
  ASSERT_TRUE(back.Problems.empty()) << back.Problems[0];
  ASSERT_EQ(back.Pins.size(), 1u);
  EXPECT_EQ(back.Pins[0].ID, pin.ID);
  EXPECT_EQ(back.Pins[0].URL, pin.URL);
  EXPECT_EQ(back.Pins[0].Size, pin.Size);
  EXPECT_EQ(back.Pins[0].Revision, pin.Revision);
}

// The small command that pins a file by hand writes what the reader takes, and replaces an
// entry of the same id rather than adding a second.
TEST(ModelPins, ThePinCommandAddsEntriesTheReaderTakes) {
  Folder folder;
  const std::string model = folder.Write("Qwen3.5-2B-Q4_K_M.gguf", "hello");
  // The folders config/tovami do not exist yet, so the command has to create them.
  const std::string pins = folder.Path() + "/config/tovami/model-pins.jsonl";
  for (int round = 0; round < 2; ++round) {
    const std::string command = std::string("'") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR +
                                "/reference/pin.py' '" + model +
                                "' --id qwen3.5-2b-q4-k-m-metal/Qwen3.5-2B-Q4_K_M.gguf --revision rev" +
                                std::to_string(round) + " --add --pins '" + pins + "' 2>/dev/null";
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024] = {};
    // Reads up to the end of the output or 1023 bytes. This comes before pclose, which closes the
    // stream and waits for the command.
    const std::size_t n = std::fread(line, 1, sizeof line - 1, p);
    // pclose returns a wait status, from which WEXITSTATUS takes the exit code.
    ASSERT_EQ(WEXITSTATUS(::pclose(p)), 0);
    const ModelPins printed = ParseModelPins(std::string(line, n), "stdout");
    ASSERT_EQ(printed.Pins.size(), 1u);
  }
  const ModelPins read = ReadModelPins(pins);
  EXPECT_TRUE(read.Problems.empty());
  ASSERT_EQ(read.Pins.size(), 1u);
  const ModelPin& pin = read.Pins[0];
  EXPECT_EQ(pin.ID, "qwen3.5-2b-q4-k-m-metal/Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_EQ(pin.Size, 5);
  EXPECT_EQ(pin.SHA256, kDigest);  // SHA-256 of "hello"
  EXPECT_EQ(pin.Revision, "rev1");
  // The address holds the resolved path, so the expected one is resolved too; the two then agree
  // even if the temporary folder is reached through a symbolic link.
  EXPECT_EQ(FileURLPath(pin.URL), fs::canonical(model).string());
  EXPECT_EQ(pin.Line, 1);
}

}  // namespace
}  // namespace tovami::support

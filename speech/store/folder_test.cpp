#include "speech/store/folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "speech/store/curl.h"
#include "speech/store/deployment.h"
#include "speech/store/fetch.h"
#include "speech/testing/gguf_writer.h"
#include "testsupport/wait.h"

namespace speech::store {
namespace {

namespace fs = std::filesystem;

std::string folder_failure() {
  try {
    return model_folder();
  } catch (const worker::Failure& f) {
    return f.code() + ": " + f.what();
  }
}

TEST(ModelFolder, FromTheVariablesOfLinux) {
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_CACHE_HOME");
  setenv("SPEECH_MODEL_DIR", "", 1);
  EXPECT_EQ(folder_failure(), "/home/u/.cache/Vosquet/models");
  setenv("XDG_CACHE_HOME", "/c", 1);
  EXPECT_EQ(folder_failure(), "/c/Vosquet/models");
  EXPECT_EQ(cache_folder(), "/c/Vosquet");
  setenv("SPEECH_MODEL_DIR", "/m/x", 1);
  EXPECT_EQ(folder_failure(), "/m/x");
  for (const char* relative : {"models", "./m", "~/m"}) {
    setenv("SPEECH_MODEL_DIR", relative, 1);
    EXPECT_EQ(folder_failure(), std::string("io: SPEECH_MODEL_DIR is ") + relative +
                                    ", not an absolute path; give the folder's whole path");
  }
  unsetenv("SPEECH_MODEL_DIR");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  EXPECT_EQ(folder_failure(), "io: neither XDG_CACHE_HOME nor HOME is set, so Vosquet has no cache folder; set "
                              "SPEECH_MODEL_DIR to a folder for the models");
  setenv("SPEECH_MODEL_DIR", "/m", 1);
  const CatalogPin pin = lookup_pin("silero-vad");
  EXPECT_EQ(catalog_file_path(pin), "/m/vosquet--silero-vad-GGUF/" + std::string(64, '0') + "/silero-vad-309K-v6.2-F32.gguf");
}

TEST(ModelFolder, StateOfAPartAndRemovalWithItsFolders) {
  fixtures::TempDir dir;
  setenv("SPEECH_MODEL_DIR", dir.path().c_str(), 1);
  const CatalogPin pin = lookup_pin("silero-vad");
  const fs::path file = catalog_file_path(pin);
  fs::create_directories(file.parent_path());
  std::ofstream(file.string() + ".part") << std::string(1000, 'p');
  EXPECT_FALSE(file_state(pin).fetched);
  EXPECT_EQ(file_state(pin).partial_bytes, 1000u);
  std::ofstream(file) << "abc";
  EXPECT_TRUE(file_state(pin).fetched);
  EXPECT_EQ(file_state(pin).partial_bytes, 0u);
  EXPECT_EQ(remove_model_file(file.string() + ".part"), 1003u);
  EXPECT_FALSE(fs::exists(file.parent_path().parent_path()));
  EXPECT_TRUE(fs::exists(dir.path()));
  EXPECT_EQ(remove_model_file(file.string()), 0u);
}

TEST(FileLock, TwoLocksOfOneProcessExcludeEachOtherAndTheWaitIsNotedOnce) {
  fixtures::TempDir dir;
  const std::string path = dir.file("m.gguf");
  auto first = std::make_unique<FileLock>(path, [] { FAIL() << "nothing held it"; });
  EXPECT_TRUE(fs::exists(path + ".lock"));
  std::atomic<int> waits{0};
  std::atomic<bool> taken{false};
  std::thread second([&] {
    FileLock lock(path, [&] { ++waits; });
    taken = true;
  });
  // The second thread may start late on a loaded machine.
  EXPECT_TRUE(tovami::testsupport::Eventually([&] { return waits.load() != 0; }));
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(taken);
  first.reset();  // removes the file; the waiter finds its file gone and locks a fresh one
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST(FileLock, AnUnopenableLockNamesItsFile) {
  try {
    FileLock lock("/nonexistent-folder/m.gguf", {});
    FAIL();
  } catch (const worker::Failure& f) {
    EXPECT_EQ(std::string(f.what()),
              "cannot open /nonexistent-folder/m.gguf.lock (No such file or directory); check that its folder is writable");
  }
}

TEST(StoreSha256, Fips180Vectors) {
  struct Case {
    std::string input, digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256 whole;
    whole.update(c.input.data(), c.input.size());
    EXPECT_EQ(whole.hex_digest(), c.digest);
    Sha256 pieces;  // fed as the bytes arrive, in uneven pieces
    for (size_t at = 0; at < c.input.size(); at += 63) pieces.update(c.input.data() + at, std::min<size_t>(63, c.input.size() - at));
    EXPECT_EQ(pieces.hex_digest(), c.digest);
  }
}

class StoreCurl : public ::testing::Test {
 protected:
  void use(const std::string& script) {
    const std::string program = dir_.file("curl");
    std::ofstream(program) << script;
    fs::permissions(program, fs::perms::owner_all);
    Deployment d = deployment();
    d.curl_program = program;
    set_deployment(d);
  }
  fixtures::TempDir dir_;
};

TEST_F(StoreCurl, OnlyTheThreeStandardDescriptorsReachItAlsoUnderConcurrentStarts) {
  use("#!/bin/sh\nexec /bin/ls /proc/self/fd\n");
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 0);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ChildProcess child = start_curl({"an argument with blanks"}, "missing");
      std::string err;
      std::thread e([&] { err = read_all(child.stderr_pipe()); });
      const std::string out = read_all(child.stdout_pipe());
      e.join();
      uint32_t status = 99;
      while (!child.wait(250, status)) {
      }
      // ls itself opens the folder it lists: descriptor 3.
      if (out == "0\n1\n2\n3\n" && status == 0 && err.empty()) ++right;
    });
  }
  for (std::thread& t : threads) t.join();
  ::close(leaked);
  EXPECT_EQ(right, 8);
}

TEST_F(StoreCurl, StandardInputIsEmptyArgumentsStayWholeAndBothPipesDrain) {
  use("#!/bin/sh\nprintf '%s|' \"$@\"\ncat\nhead -c 300000 /dev/zero >&2\nexit 6\n");
  ChildProcess child = start_curl({"a b", "%{url_effective}"}, "missing");
  std::string err;
  std::thread e([&] { err = read_all(child.stderr_pipe()); });
  const std::string out = read_all(child.stdout_pipe());
  e.join();
  uint32_t status = 0;
  while (!child.wait(250, status)) {
  }
  EXPECT_EQ(out, "a b|%{url_effective}|");
  EXPECT_EQ(err.size(), 300000u);
  EXPECT_EQ(status, 6u);
}

TEST_F(StoreCurl, AMissingProgramGivesTheCallersMessage) {
  Deployment d = deployment();
  d.curl_program = "/nonexistent/curl";
  set_deployment(d);
  try {
    start_curl({}, "there is no curl here");
    FAIL();
  } catch (const worker::Failure& f) {
    EXPECT_EQ(f.code(), "io");
    EXPECT_EQ(std::string(f.what()), "there is no curl here");
  }
}

}  // namespace
}  // namespace speech::store

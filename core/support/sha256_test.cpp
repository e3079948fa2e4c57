/*
 * Compares HashFile with the sha256sum program on a generated file, then checks that input fed in
 * pieces gives the digest of the joined text "abc", and that a missing file is a failure.
 */
#include "core/support/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace tovami::support {
namespace {

TEST(Sha256, MatchesSha256sumOnFilesAndPieces) {
  testsupport::TempDir temp("tovami-sha256");
  const std::string path = temp.File("test.bin");
  {
    std::ofstream out(path, std::ios::binary);
    // 3 MiB is three full blocks of HashFile, whose fourth read then returns nothing.
    for (int i = 0; i < 3 << 20; ++i) out.put(static_cast<char>(i * 7));
  }
  std::string expected(64, '\0');
  std::FILE* p = ::popen(("sha256sum " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  // sha256sum prints the digest first, so 64 characters are enough.
  ASSERT_EQ(std::fread(expected.data(), 1, 64, p), 64u);
  ::pclose(p);
  auto got = HashFile(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);

  Sha256 pieces;
  pieces.Update("ab");
  pieces.Update("c");
  EXPECT_EQ(pieces.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(HashFile("/nonexistent/file"));
}

}  // namespace
}  // namespace tovami::support

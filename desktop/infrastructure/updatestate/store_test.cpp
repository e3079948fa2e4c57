/*
 * Tests the store against real files in a temporary folder. The fixture's Put writes raw text past
 * the encoder, which is how malformed files reach Load, while the saving tests compare the exact
 * bytes on disk and count the folder's entries to find leftover temporary files.
 */
#include "desktop/infrastructure/updatestate/store.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::updatestate {
namespace {

using tovami::testsupport::ReadFile;

struct UpdateStateStore : ::testing::Test {
  // Has to be declared before `store`, whose initialiser uses its path.
  platform::testing::TempDir dir;
  Store store{dir.Path() + "/d/updates.json"};
  void Put(const std::string& text) {
    std::filesystem::create_directories(dir.Path() + "/d");
    std::ofstream(store.Path(), std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(UpdateStateStore, MissingFileIsAnEmptySchemaOneState) {
  auto s = store.Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Schema, 1);
  EXPECT_TRUE(s->Stage.empty());
}

TEST_F(UpdateStateStore, SaveWritesSchemaOneAndZeroTimesAndLoadsBack) {
  State s;
  s.Stage = "/x/stage";
  s.Version = "1.2.3";
  s.Beta = true;
  Reminder r;
  r.Key = "update:1.2.3";
  // This first reminder keeps its default times, which shows that zero times are written out and
  // not dropped.
  s.Reminders.push_back(r);
  r.Key = "later";
  r.Submitted = *storeformat::ParseTime("2026-12-26T10:00:00.5+01:00");
  r.Dismissed = true;
  s.Reminders.push_back(r);
  ASSERT_EQ(store.Save(s), nullptr);
  EXPECT_EQ(ReadFile(store.Path()),
            R"({"schema":1,"stage":"/x/stage","version":"1.2.3","beta":true,"reminders":[)"
            R"({"key":"update:1.2.3","submitted":"0001-01-01T00:00:00Z","later":"0001-01-01T00:00:00Z"},)"
            R"({"key":"later","submitted":"2026-12-26T10:00:00.5+01:00","later":"0001-01-01T00:00:00Z","dismissed":true}]})");
  // Save set the schema only in its own copy, so it is set here before comparing.
  s.Schema = 1;
  EXPECT_EQ(*store.Load(), s);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() + "/d"), {}), 1);
  EXPECT_EQ(Store("").Save(s), ErrPathMissing());
}

TEST_F(UpdateStateStore, AFailedRenameIsWrappedAndLeavesNoTemporaryFile) {
  // A non-empty folder at the target path makes the final rename fail, after the temporary file
  // has been written.
  std::filesystem::create_directories(store.Path() + "/occupied");
  support::Err err = store.Save(State{});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("save update state: rename", 0), 0u) << err->Message();
  EXPECT_NE(support::FindIn<platform::FileError>(err), nullptr);
  // The one entry left is the blocking folder itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() + "/d"), {}), 1);
}

TEST_F(UpdateStateStore, BrokenFilesAreRefused) {
  std::string many = R"({"schema":1,"reminders":[)";
  // 33 reminders, one more than kMaxReminders; the key of 257 bytes and the text of 1048577 spaces
  // below are likewise one past their limits.
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"key":"k"})";
  many += "]}";
  struct Case {
    std::string text;
    const support::Err* want;  // null: any failure
  } cases[] = {
      {R"({"schema":1,"extra":true})", nullptr},
      {R"({"schema":1}{"schema":1})", &ErrTrailing()},
      {many, &ErrUnsupported()},
      {R"({"schema":2})", &ErrUnsupported()},
      {R"({"schema":1,"stage":"/s"})", &ErrIncomplete()},
      {R"({"schema":1,"reminders":[{"key":")" + std::string(257, 'k') + R"("}]})", &ErrReminderIdentity()},
      {R"({"schema":1,"reminders":[{"key":"k","other":1}]})", nullptr},
      {R"({"schema":1,"reminders":[{"key":"k","later":"yesterday"}]})", nullptr},
      {std::string(1048577, ' '), &ErrInvalidFile()},
  };
  for (const Case& c : cases) {
    Put(c.text);
    auto got = store.Load();
    // The message is cut to 80 characters because one case is over a megabyte long.
    ASSERT_FALSE(got) << c.text.substr(0, 80);
    if (c.want != nullptr) {
      EXPECT_EQ(got.error(), *c.want) << got.error()->Message();
    }
  }
  // Blanks after the object do not count as trailing content.
  Put(R"({"schema":1}   )");
  EXPECT_TRUE(store.Load());
}

}  // namespace
}  // namespace tovami::updatestate

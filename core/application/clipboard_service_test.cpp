/*
 * Tests the shortcut reader, the history transactions and the capture gate. The transaction tests
 * run a real Clipboard over an in-memory repository that counts saves and can be told to fail, so
 * they can check both what was returned and what was stored.
 */
#include "core/application/clipboard_service.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovami::application {
namespace {

using namespace std::chrono_literals;

// The history kept in memory, as the encrypted store keeps it on disk.
class MemoryRepository : public ports::ClipboardRepository {
 public:
  support::Result<std::vector<domain::Clip>> Load() override {
    // Guards one call only, not the span from Load to Save. Lost updates would therefore still
    // show in the concurrency test if Clipboard did not hold its own lock across both.
    std::lock_guard lock(mu);
    if (load_error) return support::Fail(load_error);
    return clips;
  }
  support::Err Save(const std::vector<domain::Clip>& next) override {
    std::lock_guard lock(mu);
    // Counts attempts, so a save that then fails is included.
    ++saves;
    if (save_error) return save_error;
    clips = next;
    return nullptr;
  }
  std::mutex mu;
  std::vector<domain::Clip> clips;
  int saves = 0;
  // Null means the call succeeds; a test sets one of these to make that step fail.
  support::Err load_error, save_error;
};

const domain::ClipLimits kLimits{200, 104857600, 10485760};
// A fixed time keeps the order of the clips independent of the real clock.
const support::WallTime kT0{std::chrono::seconds(1'700'000'000)};

TEST(ClipboardShortcutKey, Forms) {
  struct Case {
    const char* platform;
    const char* text;
    const char* want;
    bool usable;
  } cases[] = {
      {"windows", "  CmdOrCtrl+Shift+V ", "ctrl+shift+v", true},
      {"darwin", "CmdOrCtrl+Shift+V", "shift+super+v", true},
      {"windows", "Alt+Option+V", "", false},
      {"windows", "Ctrl+Control+V", "", false},
      {"windows", "F5", "f5", true},
      {"windows", "right_alt", "right_alt", false},
      {"windows", "v", "", false},
      {"windows", "Win+Space", "super+space", true},
      {"windows", "Hyper+V", "", false},
      {"darwin", "cmd+f21", "", false},
  };
  // An empty `want` stands for a refused shortcut; "right_alt" is the row with text that is still
  // not usable.
  for (const Case& c : cases) {
    ClipboardShortcut s = ClipboardShortcutKey(c.platform, c.text);
    EXPECT_EQ(s.text, c.want) << c.text;
    EXPECT_EQ(s.usable, c.usable) << c.text;
  }
}

TEST(Clipboard, UpdateSavesOnlyChanges) {
  auto repo = std::make_shared<MemoryRepository>();
  Clipboard clipboard(repo);
  ASSERT_TRUE(clipboard.Capture(domain::ClipTextPayload("one"), kLimits, kT0));
  ASSERT_TRUE(clipboard.Capture(domain::ClipTextPayload("two"), kLimits, kT0 + 1s));
  EXPECT_EQ(repo->saves, 2);
  // Hands back an equal list, so SameHistory holds and the count stays at 2.
  ASSERT_TRUE(clipboard.Update([](std::vector<domain::Clip> c) { return support::Result<std::vector<domain::Clip>>(c); }));
  EXPECT_EQ(repo->saves, 2);
  auto reordered = clipboard.Update([](std::vector<domain::Clip> c) {
    // Only the order differs after the swap, which is enough for a third save.
    std::swap(c[0], c[1]);
    return support::Result<std::vector<domain::Clip>>(c);
  });
  ASSERT_TRUE(reordered);
  EXPECT_EQ(repo->saves, 3);
  EXPECT_EQ(repo->clips[0].Payload.Text, "one");
  // Refresh under the same limits puts the order right again.
  ASSERT_TRUE(clipboard.Refresh(kLimits));
  EXPECT_EQ(repo->clips[0].Payload.Text, "two");
}

TEST(Clipboard, PinAndErrors) {
  auto repo = std::make_shared<MemoryRepository>();
  Clipboard clipboard(repo);
  auto list = clipboard.Capture(domain::ClipTextPayload("keep"), kLimits, kT0);
  ASSERT_TRUE(list);
  int saves = repo->saves;
  auto missing = clipboard.Pin("no-such-id", true, kLimits);
  ASSERT_FALSE(missing);
  // Compares by identity with the shared error object, not by its text.
  EXPECT_TRUE(support::IsIn(missing.error(), *ErrClipboardItemNotFound()));
  EXPECT_EQ(repo->saves, saves);
  auto pinned = clipboard.Pin((*list)[0].ID, true, kLimits);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(repo->clips[0].Pinned);

  repo->load_error = support::NewError("sealed file unreadable");
  auto failed = clipboard.Capture(domain::ClipTextPayload("x"), kLimits, kT0);
  ASSERT_FALSE(failed);
  // The repository's own error object must come back, not a wrapped or replaced one.
  EXPECT_EQ(failed.error(), repo->load_error);
  repo->load_error = nullptr;
  repo->save_error = support::NewError("disk full");
  failed = clipboard.Capture(domain::ClipTextPayload("x"), kLimits, kT0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), repo->save_error);
  // The failed save left the stored list as it was, with only "keep" in it.
  EXPECT_EQ(repo->clips.size(), 1u);
}

TEST(Clipboard, ConcurrentCapturesAreAllKept) {
  auto repo = std::make_shared<MemoryRepository>();
  Clipboard clipboard(repo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it; the repository and the service are
    // shared by reference and outlive the joined threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // t * 10 + i runs from 0 to 79 without repeats, so each clip has its own text and time and
        // the expected count is exact.
        auto r = clipboard.Capture(domain::ClipTextPayload("clip " + std::to_string(t * 10 + i)), kLimits,
                                   kT0 + std::chrono::seconds(t * 10 + i));
        EXPECT_TRUE(r);
      }
    });
  }
  // After the joins no thread writes any more, so the list can be read without the lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(repo->clips.size(), 80u);
}

TEST(ClipboardCapture, Gate) {
  ClipboardCapture gate;
  EXPECT_FALSE(gate.Pending(3, false));
  gate.Configure(true, 7);
  EXPECT_FALSE(gate.Pending(7, false));
  EXPECT_TRUE(gate.Pending(8, false));
  // The ignored 9 is stored as seen, which is why the next call with 9 is false as well.
  EXPECT_FALSE(gate.Pending(9, true));
  EXPECT_FALSE(gate.Pending(9, false));
  gate.Configure(true, 20);  // no change of the flag: nothing stored
  EXPECT_FALSE(gate.Pending(9, false));
  gate.Accept(10);
  // 9 is below the accepted 10 and still counts: the gate tests for a difference, not for growth.
  EXPECT_TRUE(gate.Pending(9, false));
  gate.Configure(false, 0);
  EXPECT_FALSE(gate.Pending(11, false));
}

}  // namespace
}  // namespace tovami::application

/*
 * Checks the text helpers for a stream that is no terminal, where paint and logo add nothing, and
 * the clipping of UTF-8 by display columns. Checks that depend on standard error run only when it
 * takes no escape sequences.
 */
#include "speech/worker/terminal.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace speech::worker {
namespace {

TEST(Terminal, OffATerminalTextIsPlain) {
  // The tests' standard streams are pipes or files.
  EXPECT_EQ(paint(2, "x", Stream::other), "x");
  EXPECT_EQ(console_width(Stream::other), 80);
  EXPECT_EQ(logo(Stream::other), "");
  std::string bar;
  for (int i = 0; i < 6; ++i) bar += "━";
  for (int i = 0; i < 14; ++i) bar += "─";
  if (!stderr_ansi()) {
    // 3 of 10 over 20 columns fills 6.
    EXPECT_EQ(progress_bar(3, 10, 20), bar);
    EXPECT_EQ(marked(0, "done"), "done");
  }
  std::string light;
  for (int i = 0; i < 20; ++i) light += "─";
  if (!stderr_ansi()) {
    EXPECT_EQ(progress_bar(5, 0, 20), light);
  }
  StatusLine status("loading", 2);
  status.set_label("still loading");
  status.print("loaded", 0);
}

TEST(Terminal, WidthsAndClipping) {
  EXPECT_EQ(code_point_width(0x301), 0);
  EXPECT_EQ(code_point_width(0x4E2D), 2);
  EXPECT_EQ(code_point_width('a'), 1);
  EXPECT_EQ(clip_end("abcdef", 6), "abcdef");
  EXPECT_EQ(clip_end("abcdef", 4), "abc…");
  // One wide character and the ellipsis take 3 columns; another would need 5.
  EXPECT_EQ(clip_end("中文字", 4), "中…");
  EXPECT_EQ(clip_start("abcdef", 4), "…def");
  EXPECT_EQ(clip_end("e\xCC\x81" "abcd", 3), "e\xCC\x81" "a…");
  EXPECT_EQ(clip_end("\xFF", 0), "\xFF");
}

}  // namespace
}  // namespace speech::worker

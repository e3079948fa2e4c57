/*
 * Checks how transcripts join, in text, spans, languages and stop, and the exact JSON members
 * written with and without timestamps.
 */
#include "speech/worker/transcript.h"

#include <gtest/gtest.h>

#include <cmath>

namespace speech::worker {
namespace {

// Gives the part one segment, from 0 to 1 with the same text, so a join shows both the shifted
// times and the added separator.
Transcript part(std::string text, std::vector<std::string> languages = {}) {
  Transcript t;
  t.text = std::move(text);
  t.languages = std::move(languages);
  t.segments = {{0, 1, t.text}};
  return t;
}

TEST(Transcripts, JoinWithSpacesOnlyBetweenWords) {
  Transcript j = part("hello", {"en"});
  append_transcript(j, part("world", {"en"}), 2.0);
  EXPECT_EQ(j.text, "hello world");
  ASSERT_EQ(j.segments.size(), 2u);
  EXPECT_EQ(j.segments[1].text, " world");
  EXPECT_EQ(j.segments[1].start, 2.0);
  append_transcript(j, part("你好", {"zh"}), 4.0);
  Transcript c = part("你好");
  append_transcript(c, part("再见"), 1);
  EXPECT_EQ(c.text, "你好再见");
  Transcript e = part("end ");
  append_transcript(e, part("x"), 1);
  EXPECT_EQ(e.text, "end x");
  // A part with no text must still pass on its stop and language, while its one segment is
  // dropped: the count stays at 3 below.
  Transcript limited = part("", {"en"});
  limited.stop = SPEECH_STOP_MODEL_LIMIT;
  append_transcript(j, limited, 6.0);
  EXPECT_EQ(j.text, "hello world你好");
  EXPECT_EQ(j.stop, SPEECH_STOP_MODEL_LIMIT);
  EXPECT_EQ(j.languages, (std::vector<std::string>{"en", "zh", "en"}));
  EXPECT_EQ(j.segments.size(), 3u);
}

TEST(Transcripts, JsonMembers) {
  Transcript t;
  t.text = "hi";
  EXPECT_EQ(transcript_json(t, false), ",\"text\":\"hi\",\"stop\":\"complete\"");
  t.languages = {"en"};
  // A start that is not a number must come out as null, since JSON has no NaN.
  t.tokens = {{NAN, 12, "hi"}};
  t.segments = {{0.5, 12, "hi"}};
  EXPECT_EQ(transcript_json(t, true),
            ",\"text\":\"hi\",\"stop\":\"complete\",\"languages\":[\"en\"],\"segments\":[{\"start\":0.5,\"end\":12,"
            "\"text\":\"hi\"}],\"tokens\":[{\"start\":null,\"end\":12,\"text\":\"hi\"}]");
}

}  // namespace
}  // namespace speech::worker

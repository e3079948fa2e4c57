/*
 * Checks the wire format against literal JSON, the round trips of records, and the line framing
 * under different read sizes and limits. The encoding tests compare whole lines, so a change in
 * key order or in what is left out fails them. The framing tests feed LineReader from Source,
 * which serves a string in small pieces so that lines get split across reads.
 */
#include "desktop/infrastructure/llm/protocol/protocol.h"

#include <gtest/gtest.h>

namespace tovami::llm::protocol {
namespace {

TEST(Protocol, RequestKeysInOrderAndEmptyOnesLeftOut) {
  Request cancel;
  cancel.Op = "cancel";
  cancel.Target = 7;
  EXPECT_EQ(Encode(cancel), R"({"version":2,"id":0,"op":"cancel","target":7})");

  Request r;
  r.ID = 3;
  r.Op = "rewrite";
  r.Session = "s#2";
  r.Scene = "chat";
  r.Terms = {"Tovami"};
  // Set but empty apart from History, which shows that the empty strings inside a context are
  // still written.
  r.Context = domain::RewriteContext{};
  r.Context->History = {"earlier"};
  r.Text = "a<b&c";
  r.Punctuation = "full";
  EXPECT_EQ(Encode(r),
            R"({"version":2,"id":3,"op":"rewrite","session":"s#2","scene":"chat","terms":["Tovami"],)"
            R"("context":{"Screen":"","Before":"","After":"","History":["earlier"]},"text":"a<b&c","punctuation":"full"})");
  r.Context = domain::RewriteContext{};
  r.Context->Screen = "x";
  EXPECT_NE(Encode(r).find(R"("context":{"Screen":"x","Before":"","After":"","History":null})"), std::string::npos);
}

TEST(Protocol, ResponseRoundTripAndLenientReading) {
  Response r;
  r.ID = 9;
  r.OK = true;
  r.Text = "hi";
  r.Cleanup = domain::CleanSpeech("hi");
  r.InputTokens = 12;
  r.PrefillMs = 1.5;
  r.Cancelled = true;
  std::string line = Encode(r);
  EXPECT_EQ(line, R"({"id":9,"ok":true,"text":"hi","cleanup":{"text":"hi","version":"speech-spans-v3"},)"
                  R"("inputTokens":12,"prefillMs":1.5,"cancelled":true})");
  auto back = DecodeResponse(line);
  ASSERT_TRUE(back) << back.error()->Message();
  EXPECT_EQ(back->Text, "hi");
  ASSERT_TRUE(back->Cleanup);
  EXPECT_EQ(back->Cleanup->Text, "hi");
  EXPECT_TRUE(back->Cancelled);

  // Keys differ in case from the written ones, and "extra" is unknown; neither may fail the
  // decoding.
  auto odd = DecodeResponse(R"({"ID":4,"OK":false,"Error":"boom","failurephase":"p","extra":[1]})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->ID, 4u);
  EXPECT_FALSE(odd->OK);
  EXPECT_EQ(odd->Error, "boom");
  EXPECT_EQ(odd->FailurePhase, "p");
  EXPECT_FALSE(DecodeResponse("not json"));
  // Valid JSON, yet refused because a line must hold an object.
  EXPECT_FALSE(DecodeResponse("[1]"));
}

// Every field of an engine's result crosses the wire: through a reply, its line and back.
TEST(Protocol, AnEngineResultCrossesTheWireWhole) {
  engine::Result sent;
  sent.Text = "Hello, world.";
  sent.Cleanup = domain::CleanSpeech("hello world");
  sent.Template = "chatml";
  // The counts and times all differ, so a mix-up of two fields would show in the comparisons
  // below.
  sent.InputTokens = 40;
  sent.ReusedTokens = 31;
  sent.OutputTokens = 5;
  sent.PrefillMs = 12.5;
  sent.DecodeMs = 30.25;
  sent.FirstTokenMs = 14.5;
  sent.Truncated = true;
  sent.Cancelled = true;
  const Response reply = ReplyOf(sent);
  EXPECT_TRUE(reply.OK);
  auto line = DecodeResponse(Encode(reply));
  ASSERT_TRUE(line) << line.error()->Message();
  const engine::Result got = ResultOf(*line);
  EXPECT_EQ(got.Text, sent.Text);
  EXPECT_EQ(got.Cleanup.Text, sent.Cleanup.Text);
  EXPECT_EQ(got.Cleanup.Spans, sent.Cleanup.Spans);
  EXPECT_EQ(got.Cleanup.Version, sent.Cleanup.Version);
  EXPECT_EQ(got.Template, sent.Template);
  EXPECT_EQ(got.InputTokens, sent.InputTokens);
  EXPECT_EQ(got.ReusedTokens, sent.ReusedTokens);
  EXPECT_EQ(got.OutputTokens, sent.OutputTokens);
  EXPECT_EQ(got.PrefillMs, sent.PrefillMs);
  EXPECT_EQ(got.DecodeMs, sent.DecodeMs);
  EXPECT_EQ(got.FirstTokenMs, sent.FirstTokenMs);
  EXPECT_EQ(got.Truncated, sent.Truncated);
  EXPECT_EQ(got.Cancelled, sent.Cancelled);

  // A reply without a cleanup gives the default one.
  Response bare;
  // No cleanup is set, so the version comes from the default that ResultOf leaves in place.
  bare.OK = true;
  EXPECT_EQ(ResultOf(bare).Cleanup.Version, domain::SpeechCleanup{}.Version);
}

TEST(Protocol, RequestDecodesChatAndContext) {
  Request r;
  r.ID = 2;
  r.Op = "complete";
  r.Chat = prompt::Chat({{"user", "hi"}}, 16);
  // Differs from the value expected after decoding, so the check below proves that the flag was
  // dropped.
  r.Chat->AllowThinking = true;
  auto back = DecodeRequest(Encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Version, 2);
  ASSERT_TRUE(back->Chat);
  EXPECT_EQ(back->Chat->MaxTokens, 16);
  EXPECT_FALSE(back->Chat->AllowThinking);  // never crosses the wire
  ASSERT_EQ(back->Chat->MessageList().size(), 1u);
  EXPECT_EQ(back->Chat->MessageList()[0].Content, "hi");
}

// A byte source that hands out its text in pieces of `step` bytes.
LineReader::ReadFn Source(std::string text, std::size_t step) {
  // std::function needs a copyable callable, and copies of it must go on from the same position,
  // hence the shared pointers.
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos, step](char* buf, std::size_t n) -> support::Result<std::size_t> {
    // Once the text is used up k is 0, which LineReader takes as the end of the stream.
    std::size_t k = std::min({n, step, data->size() - *pos});
    std::copy_n(data->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

TEST(Protocol, FramingDropsCrAndKeepsLastLine) {
  // With step 1 the CR and its LF come in separate reads; with 4096 the whole text comes in one,
  // so later lines are served from the buffer.
  for (std::size_t step : {1u, 3u, 4096u}) {
    LineReader rd(Source("a\r\n\nb\nlast", step));
    std::vector<std::string> got;
    for (;;) {
      auto line = rd.Next();
      ASSERT_TRUE(line);
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b", "last"})) << step;
  }
}

TEST(Protocol, LineOfTheLimitWithItsLineFeedIsTooLong) {
  const std::size_t limit = 64;
  // Nine pieces of 7 bytes make 63, then the reader has room for one byte, which brings the line
  // feed. The line fits exactly, and "next" shows that reading goes on.
  LineReader fits(Source(std::string(limit - 1, 'x') + "\nnext\n", 7), limit);
  auto one = fits.Next();
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->size(), limit - 1);
  EXPECT_EQ(**fits.Next(), "next");

  // Here the 64th byte is another x, so the limit is reached without a line feed.
  LineReader over(Source(std::string(limit, 'x') + "\nnext\n", 7), limit);
  auto bad = over.Next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrLineTooLong());
  EXPECT_FALSE(over.Next());  // stays finished
}

TEST(Protocol, FullSizeLimitGrowsPastTheFirstBuffer) {
  // 3 MiB is past the 1 MiB reserved at the start but under the 8 MiB limit, so the buffer has to
  // grow.
  std::string big(kInitialLineBuffer * 3, 'y');
  LineReader rd(Source(big + "\n", 1 << 20));
  auto line = rd.Next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->size(), big.size());
  // The characters alone fill the limit, so the line feed is one byte too many.
  LineReader over(Source(std::string(kMaxLineBytes, 'z') + "\n", 1 << 20));
  EXPECT_FALSE(over.Next());
}

}  // namespace
}  // namespace tovami::llm::protocol

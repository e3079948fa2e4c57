/*
 * Runs tables of transcripts through CleanSpeech and compares the resulting text, then looks more
 * closely at the byte spans, the JSON form, the fault report and the internal helpers that find
 * and reduce repair values. Offsets count UTF-8 bytes, so each Chinese character in these inputs
 * moves them by three. The tests share only the Case row type and no state, so they can run in any
 * order.
 */
#include "core/domain/speech_cleanup.h"

#include <gtest/gtest.h>

namespace tovami::domain {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(CleanSpeech, WorkedExamples) {
  const Case cases[] = {
      {"嗯，我们走吧", "我们走吧"},
      {"额度不够", "额度不够"},
      {"金额", "金额"},
      {"额，那个", "那个"},
      {"嗯好", "好"},
      {"Um, I think so", "I think so"},
      {"UHM I think so", "I think so"},
      {"umbrella", "umbrella"},
      {"summary", "summary"},
      {"2um3", "2um3"},
      {"他说“嗯”好的", "他说“嗯”好的"},
      {"这个这个这个问题", "这个问题"},
      {"the the cat", "the cat"},
      {"A A", "A A"},
      {"we, We go", "We go"},
      {"I, I think", "I think"},
      {"就是说，我们开始吧", "我们开始吧"},
      {"他就是说不清", "他就是说不清"},
      {"So basically what I wanted to say is that we ship", "we ship"},
      {"so basically that works", "works"},
      {"What I wanted to say is, thanks", "thanks"},
      {"I was, like, going", "I was going"},
      {"euh, c'est bon", "c'est bon"},
      {"えーと、今日は", "今日は"},
      {"那个，我想问一下", "我想问一下"},
      {"这个 Redis 的话很快", "这个 Redis 很快"},
      {"我我觉得", "我觉得"},
      {"meet at five, no wait, meet at six", "meet at six"},
      {"I bought the red car, no, the blue car", "I bought the blue car"},
      {"我们明天去北京，不对，我们明天去上海", "我们明天去上海"},
      {"会议改到三点，不对，四点", "会议改到四点"},
      {"会议是三点，不对，是四点", "会议是四点"},
      {"la reunión es el lunes, perdón, el martes", "la reunión es el martes"},
      {"rendez-vous lundi, non pardon, mardi", "rendez-vous mardi"},
      {"会議は三時、いや、四時", "会議は四時"},
      {"一共三块，说错了，五块", "一共五块"},
      {"两个人，说错了，三个人", "两个人，说错了，三个人"},  // 两个 is the value, and 人 follows it
      {"我们不会去北京，不对，我们去上海", "我们不会去北京，不对，我们去上海"},
      {"我们大概明天去，不对，我们明天去", "我们大概明天去，不对，我们明天去"},
      {"我们大概明天去，不对，我确定明天去", "我确定明天去"},
      {"  nothing to remove  ", "nothing to remove"},
  };
  for (const Case& c : cases) {
    // Printing the input on failure names the row, since one assertion serves the whole table.
    EXPECT_EQ(CleanSpeech(c.in).Text, c.out) << c.in;
  }
}

TEST(CleanSpeech, SpansAreBytesOfTheInput) {
  SpeechCleanup c = CleanSpeech("嗯，我们走吧");
  ASSERT_EQ(c.Spans.size(), 1u);
  // The filler and the comma after it take three bytes each, hence 0 to 6. The extra parentheses
  // are needed because the macro would otherwise split its arguments at the commas inside the
  // braces.
  EXPECT_EQ(c.Spans[0], (SpeechSpan{0, 6, SpeechSpanKind::kHesitation}));
  EXPECT_EQ(c.Version, "speech-spans-v3");
  EXPECT_EQ(ToJson(c).dump(),
            R"({"text":"我们走吧","spans":[{"start":0,"end":6,"kind":"hesitation"}],"version":"speech-spans-v3"})");

  SpeechCleanup r = CleanSpeech("这个这个这个问题");
  // Two of the three copies go, six bytes each, and the one from byte 12 stays. They are reported
  // as two touching spans, not as one from 0 to 12.
  EXPECT_EQ(r.Spans, (std::vector<SpeechSpan>{{0, 6, SpeechSpanKind::kRepetition},
                                              {6, 12, SpeechSpanKind::kRepetition}}));
  auto back = SpeechCleanupFromJson(nlohmann::json::parse(ToJson(r).dump()));
  // Has to be an ASSERT, because the lines below dereference `back`.
  ASSERT_TRUE(back) << back.error()->Message();
  EXPECT_EQ(back->Text, r.Text);
  EXPECT_EQ(back->Spans, r.Spans);
  EXPECT_EQ(back->Version, r.Version);
}

TEST(CleanSpeech, RepairSpansCountBytes) {
  SpeechCleanup c = CleanSpeech("会议改到三点，不对，四点");
  // 会议改到 takes 12 bytes and 三点，不对， the next 18, so the repair covers the old value, the correction
  // phrase and both commas, up to byte 30 where 四点 starts.
  EXPECT_EQ(c.Spans, (std::vector<SpeechSpan>{{12, 30, SpeechSpanKind::kRepair}}));
  SpeechCleanup m = CleanSpeech("Monday, no, Tuesday");
  EXPECT_EQ(m.Spans, (std::vector<SpeechSpan>{{0, 12, SpeechSpanKind::kRepair}}));
}

TEST(CleanSpeech, EarlierPassesKeepTheirBytes) {
  // The repair of "meet um" would overlap the filler marked first, so only the filler goes.
  SpeechCleanup c = CleanSpeech("meet um, no wait, meet six");
  EXPECT_EQ(c.Spans, (std::vector<SpeechSpan>{{5, 8, SpeechSpanKind::kHesitation}}));
}

TEST(CleanSpeech, OnlyFillersKeepsTheTranscript) {
  SpeechCleanup c = CleanSpeech("嗯");
  // Removing the filler would leave no text, so the transcript comes back whole. This is not a
  // fault, and the JSON leaves out the "spans" key instead of writing an empty list.
  EXPECT_EQ(c.Text, "嗯");
  EXPECT_TRUE(c.Spans.empty());
  EXPECT_EQ(ToJson(c).dump(), R"({"text":"嗯","version":"speech-spans-v3"})");
  EXPECT_EQ(c.Fault, nullptr);
}

TEST(CleanSpeech, InvalidUtf8IsReturnedUnchanged) {
  // Holds a filler and a doubled "the", yet neither may be touched, because the byte 0xFF cannot
  // occur in valid UTF-8.
  const std::string bad = "um \xff the the cat";
  SpeechCleanup c = CleanSpeech(bad);
  EXPECT_EQ(c.Text, bad);
  EXPECT_TRUE(c.Spans.empty());
}

TEST(CleanSpeech, InconsistentSpansKeepTheTranscriptAndReportTheFault) {
  const std::string text = "um, the the cat";
  // The second span starts at 0, before the first one ends at 8, so the list is out of order and
  // overlapping.
  SpeechCleanup c = internal::FinishSpeechCleanup(
      text, {{4, 8, SpeechSpanKind::kRepetition}, {0, 5, SpeechSpanKind::kHesitation}});
  EXPECT_EQ(c.Text, text);
  EXPECT_TRUE(c.Spans.empty());
  EXPECT_EQ(c.Version, "speech-spans-v3");
  ASSERT_NE(c.Fault, nullptr);
  EXPECT_EQ(c.Fault->Message(), "invalid local speech annotations: invalid speech span range");
}

TEST(SpokenRepairs, WorkedExamples) {
  // The row with 不是三 shows that the denied value may be named without its unit and still refer to
  // 三个月. A hedge such as "maybe" or 可能 before the new value blocks the repair, and "not bob" does
  // not match the end of "Jimbob".
  const Case cases[] = {
      {"Monday, no, Tuesday", "Tuesday"},
      {"monday, no, tuesday", "monday, no, tuesday"},
      {"Monday, no Tuesday", "Tuesday"},
      {"Monday, no, it's Tuesday", "Tuesday"},
      {"两个月，不对，三个月", "三个月"},
      {"三个月，不是两个月", "三个月，不是两个月"},
      {"three, not two", "three, not two"},
      {"Monday Tuesday", "Monday Tuesday"},
      {"Monday, it's Tuesday", "Monday, it's Tuesday"},
      {"三个月，不是三，四个月", "四个月"},
      {"去北京，不是北京，是上海", "去上海"},
      {"不是北京，是上海", "不是北京，是上海"},
      {"不是三个，是可能四个", "不是三个，是可能四个"},
      {"买五个，不是四个，是六个", "买六个"},
      {"不是四个，是六个", "六个"},
      {"Call Bob, not Bob, Rob", "Call Rob"},
      {"Call Jimbob, not bob, Rob", "Call Jimbob, not bob, Rob"},
      {"Monday, not Monday, Tuesday", "Tuesday"},
      {"Call Bob, not Bob, maybe Rob", "Call Bob, not Bob, maybe Rob"},
      {"他说“Monday, no, Tuesday”", "他说“Monday, no, Tuesday”"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanSpeech(c.in).Text, c.out) << c.in;
  }
}

TEST(SpokenRepairs, ValueKinds) {
  struct KindCase {
    const char* text;
    const char* kind;
  };
  // The part after the colon is the measure word or noun that was counted. 三个月 gets a kind of its
  // own and not that of 个, and 三点五个 is one value although 点 stands inside it.
  const KindCase cases[] = {{"12", "zh-num"},         {"12个", "zhq:个"},       {"三块", "zhq:块"},
                            {"12 people", "en-num:people"}, {"三个月", "zh-month"}, {"Tuesday", "en-weekday"},
                            {"March", "en-month"},   {"twenty", "en-num"},     {"三点五个", "zhq:个"}};
  for (const KindCase& c : cases) {
    auto v = internal::FindRepairValues(c.text);
    ASSERT_EQ(v.size(), 1u) << c.text;
    EXPECT_EQ(v[0].kind, c.kind) << c.text;
    EXPECT_EQ(v[0].end, std::string_view(c.text).size()) << c.text;
  }
  EXPECT_TRUE(internal::FindRepairValues("不是三").empty());
  EXPECT_EQ(internal::RepairCore("三个月"), "三");
  EXPECT_EQ(internal::RepairCore("五块"), "五");
  EXPECT_EQ(internal::RepairCore("five people"), "five");
  EXPECT_EQ(internal::RepairCore("月"), "月");
}

TEST(ApplySpeechSpans, Errors) {
  const std::string text = "他说“嗯”好的 um ok";
  struct ErrCase {
    std::vector<SpeechSpan> spans;
    const char* message;
  };
  // The rows break these rules in turn: order, non-empty span, end within the text, start on a
  // character boundary (他 fills bytes 0 to 3), no overlap with the quoted 嗯 at bytes 9 to 12, and
  // a known kind.
  const ErrCase cases[] = {
      {{{22, 24, SpeechSpanKind::kHesitation}, {0, 3, SpeechSpanKind::kHesitation}}, "invalid speech span range"},
      {{{3, 3, SpeechSpanKind::kHesitation}}, "invalid speech span range"},
      {{{0, 200, SpeechSpanKind::kHesitation}}, "invalid speech span range"},
      {{{1, 3, SpeechSpanKind::kHesitation}}, "invalid speech span range"},  // splits a character
      {{{9, 12, SpeechSpanKind::kHesitation}}, "speech span overlaps quoted content"},
      {{{22, 24, SpeechSpanKind("filler")}}, "invalid speech span kind"},
  };
  for (const ErrCase& c : cases) {
    auto got = ApplySpeechSpans(text, c.spans);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error()->Message(), c.message);
  }
  // Without "um" the digits would meet and read as 23, so the span is refused.
  auto glue = ApplySpeechSpans("2um3", {{1, 3, SpeechSpanKind::kHesitation}});
  ASSERT_FALSE(glue);
  EXPECT_EQ(glue.error()->Message(), "speech span joins separate words");

  // Touching spans are allowed.
  auto ok = ApplySpeechSpans(" a 嗯um b ", {{3, 6, SpeechSpanKind::kHesitation}, {6, 8, SpeechSpanKind::kRepair}});
  ASSERT_TRUE(ok);
  // The spaces on both sides of the removed text stay, which leaves two in the middle; only the
  // ends are trimmed.
  EXPECT_EQ(*ok, "a  b");
  EXPECT_EQ(*ApplySpeechSpans("  x ", {}), "x");
}

}  // namespace
}  // namespace tovami::domain

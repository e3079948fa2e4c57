#include "telvano/sse.h"

#include <gtest/gtest.h>

#include "telvano/errors.h"

namespace tovami::telvano {
namespace {

class StringSource : public ByteSource {
 public:
  StringSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  support::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, step_, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    if (n == 0 && fail_) return support::Fail(support::NewError("broken"));
    return n;
  }
  bool fail_ = false;

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

std::vector<std::string> Events(const std::string& text, const std::string& marker = "", std::size_t step = 1 << 16) {
  std::vector<std::string> out;
  for (std::size_t s : {step, std::size_t{1}}) {
    StringSource src(text, s);
    std::vector<std::string> got;
    Err err = ReadSSE(src, marker, [&](const std::string& e, const std::string& d) {
      got.push_back(e + "=" + d);
      return nullptr;
    });
    EXPECT_EQ(err, nullptr);
    if (s == step) out = got;
    else EXPECT_EQ(got, out) << "byte by byte";
  }
  return out;
}

TEST(SSE, FieldRulesAndLineEnds) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  };
  std::vector<Case> cases = {
      {"data: a\ndata: b\n\n", {"message=a\nb"}},
      {"event: x\ndata:c\n\ndata: d\n\n", {"x=c", "message=d"}},
      {"data:  two\n\n", {"message= two"}},
      {"data\n\n", {"message="}},
      {"data:\n\n", {"message="}},
      {": comment\nid: 1\nretry: 5\nDATA: no\n\n\nevent: gone\n\ndata: z\n\n", {"message=z"}},
      {"data: a\rdata: b\r\rdata: c\r\n\r\ndata: d\n\n", {"message=a\nb", "message=c", "message=d"}},
      {"data: z", {"message=z"}},
      {"data: z\n\n", {"message=z"}},
      {"\xEF\xBB\xBF" "data: bom\n\ndata: ok\n\n", {"message=ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Events(c.text), c.want) << c.text;
}

TEST(SSE, EndMarkerStopsOnlyOnExactData) {
  EXPECT_EQ(Events("data: a\n\ndata: [DONE]\n\ndata: later\n\n", "[DONE]"),
            (std::vector<std::string>{"message=a", "message=[DONE]"}));
  EXPECT_EQ(Events("data: [DONE] \n\ndata: later\n\n", "[DONE]"),
            (std::vector<std::string>{"message=[DONE] ", "message=later"}));
  EXPECT_EQ(Events("data: [DONE]\n\ndata: later\n\n", ""), (std::vector<std::string>{"message=[DONE]", "message=later"}));
}

TEST(SSE, HandlerAndReadFailuresEndReading) {
  StringSource src("data: a\n\ndata: b\n\n", 100);
  int calls = 0;
  Err stop = support::NewError("stop");
  EXPECT_EQ(ReadSSE(src, "", [&](const std::string&, const std::string&) { return ++calls == 1 ? stop : nullptr; }), stop);
  EXPECT_EQ(calls, 1);
  StringSource broken("data: pending", 100);
  broken.fail_ = true;
  calls = 0;
  Err err = ReadSSE(broken, "", [&](const std::string&, const std::string&) {
    ++calls;
    return nullptr;
  });
  EXPECT_EQ(support::MessageOf(err), "broken");
  EXPECT_EQ(calls, 0);
}

TEST(SSE, OversizedEventIsRefused) {
  std::string big = "data: " + std::string(2000, 'x') + "\n\n";
  for (const std::string& text : {big, "data: " + std::string(600, 'x') + "\ndata: " + std::string(600, 'y') + "\n\n"}) {
    StringSource src(text, 64);
    Err err = ReadSSE(src, "", [](const std::string&, const std::string&) { return nullptr; }, 1000);
    ASSERT_NE(AsError(err), nullptr);
    EXPECT_EQ(AsError(err)->Kind, kind::kAPIResponse);
    EXPECT_EQ(err->Message(), "stream event exceeds the limit of 1000 bytes");
  }
}

}  // namespace
}  // namespace tovami::telvano

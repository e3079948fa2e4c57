/*
 * Checks the conversation model: repair of tool-call pairing, the JSON forms and media loading.
 * Two builders make tool and assistant messages, and a third helper flattens a message list to one
 * line, so a repaired conversation is compared as a single string. Many failures are compared by
 * exact text, so rewording such an error breaks a test here. The media test reads real files from
 * a temporary directory.
 */
#include "telvano/message.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/loopback_server.h"

namespace tovami::telvano {
namespace {

Message Tool(const std::string& id) {
  Message m = UserText("result " + id);
  m.Role = "tool";
  // The result carries its own call, so Normalize can announce c2 even when no assistant turn
  // mentions it.
  m.Call = std::make_shared<ToolCall>(ToolCall{id, "f", "{}", Json::object()});
  return m;
}

Message Asst(std::vector<std::string> ids, std::string text = "") {
  Message m;
  m.Role = "assistant";
  if (!text.empty()) m.Parts.push_back(TextPart(text));
  for (auto& id : ids) m.ToolCalls.push_back({id, "f", "{}", Json::object()});
  return m;
}

// Writes the role, then +id for each announced call and >id for the answered one, with a space
// after each message: a turn announcing c1 and c2 becomes "assistant+c1+c2 ". Parts are not shown.
std::string Shape(const std::vector<Message>& ms) {
  std::string out;
  for (const auto& m : ms) {
    out += m.Role;
    for (const auto& c : m.ToolCalls) out += "+" + c.ID;
    if (m.Call) out += ">" + m.Call->ID;
    out += " ";
  }
  return out;
}

TEST(Messages, NormalizeRepairsToolPairingWithoutTouchingTheInput) {
  struct Case {
    std::vector<Message> in;
    std::string want;
  };
  // In order: no assistant turn before the result, a turn that announces only one of two results,
  // a result that opens the conversation, and an empty assistant turn, which is dropped.
  std::vector<Case> cases = {
      {{UserText("q"), Tool("c1")}, "user assistant+c1 tool>c1 "},
      {{UserText("q"), Asst({"c1"}), Tool("c1"), Tool("c2")}, "user assistant+c1+c2 tool>c1 tool>c2 "},
      {{Tool("c1"), UserText("q")}, "assistant+c1 tool>c1 user "},
      {{UserText("q"), Asst({}), UserText("r")}, "user user "},
  };
  for (const auto& c : cases) {
    auto before = Shape(c.in);
    auto out = Normalize(c.in);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(Shape(*out), c.want);
    EXPECT_EQ(Shape(c.in), before);
  }
  // The call is empty but present, and presence alone is refused on a user message.
  Message bad = UserText("x");
  bad.Call = std::make_shared<ToolCall>();
  EXPECT_EQ(Normalize({bad}).error()->Message(), "tool_call is required for tool messages and only allowed on them");
}

TEST(Messages, JsonForms) {
  EXPECT_EQ(*UserText("hi").MarshalJSON(), R"({"content":"hi","role":"user"})");
  Message calls = Asst({"c1"});
  calls.ToolCalls[0].Metadata = {{"gemini_call_id", "g"}};
  calls.IsError = true;
  // Without parts the content member is left out altogether.
  EXPECT_EQ(*calls.MarshalJSON(),
            R"({"is_error":true,"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":"{}","metadata":{"gemini_call_id":"g"}}]})");
  auto reread = Message::FromJson(*DecodeJson(*calls.MarshalJSON()));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->ToolCalls[0].Metadata["gemini_call_id"], "g");
  Message two = UserText("hi");
  // Data is present but empty here. It must be written as "data":"" and read back as an empty
  // string, not as absent. The second part also turns content from a plain string into an array.
  Part img{"image", "", "image/png", std::string(), "", "", std::nullopt};
  two.Parts.push_back(img);
  EXPECT_EQ(JsonText(*two.ToJson()),
            R"({"content":[{"text":"hi","type":"text"},{"data":"","media_type":"image/png","type":"image"}],"role":"user"})");
  auto back = Message::FromJson(*two.ToJson());
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->Parts[1].Data.has_value());
  EXPECT_TRUE(back->Parts[1].Data->empty());
  EXPECT_TRUE(Message::FromJson(Json::parse(R"({"role":"user","content":null})"))->Parts.empty());
  EXPECT_EQ(Message::FromJson(Json::parse(R"({"role":"tool","content":"x"})")).error()->Message(),
            "tool_call is required for tool messages and only allowed on them");
  // Inside the raw literal \n is a JSON escape, so the decoded string holds a real line break
  // after valid Base64.
  EXPECT_EQ(Part::FromJson(Json::parse(R"({"type":"image","data":"aGk=\n"})")).error()->Message(),
            "invalid base64 media data");
  EXPECT_EQ(Part::FromJson(Json::parse(R"({"type":"sound"})")).error()->Message(), "unknown message part type: \"sound\"");
  // The full qualification is needed because the helper function Tool above hides the struct of
  // the same name.
  EXPECT_EQ(JsonText(::tovami::telvano::Tool{"t", "d", std::nullopt, false}.Schema()), R"({"properties":{},"type":"object"})");
  // Empty argument text reads as an empty object, while the lone brace below is an error.
  EXPECT_EQ(JsonText(*ToolCall{"", "", "", Json::object()}.Args()), "{}");
  ToolCall broken{"", "", "{", Json::object()};
  EXPECT_FALSE(broken.Args().has_value());
  Part none{"image", "", "image/png", std::nullopt, "", "", std::nullopt};
  EXPECT_EQ(none.DataURL().error()->Message(), "this image has no inline data");
}

TEST(Messages, LoadMediaSources) {
  auto png = LoadMedia("image", "data:image/png;base64,aGk=", "image/jpeg");
  ASSERT_TRUE(png.has_value());
  // The type named in the data URL wins over the image/jpeg passed by the caller.
  EXPECT_EQ(png->MediaType, "image/png");
  EXPECT_EQ(*png->Data, "hi");
  auto bad = LoadMedia("image", "data:image/png;base64,a\nGk=", "");
  EXPECT_EQ(bad.error()->Message(), "invalid base64 image data URL: invalid base64 media data");
  EXPECT_NE(bad.error()->Cause(), nullptr);
  auto remote = LoadMedia("video", "https://h/clip.MP4?x=1", "");
  EXPECT_EQ(remote->URL, "https://h/clip.MP4?x=1");
  // The extension is recognised in upper case and with a query string after it.
  EXPECT_EQ(remote->MediaType, "video/mp4");
  EXPECT_FALSE(remote->Data.has_value());
  EXPECT_EQ(LoadMedia("doc", "x", "").error()->Message(), "unknown media kind \"doc\"");
  platform::testing::TempDir dir;
  // The folder name has a dot, so a search for the last dot in the whole path would take "b/sound"
  // as the extension.
  std::string folder = dir.Path() + "/a.b";
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/sound") << "RIFF";
  std::ofstream(folder + "/sound.wav") << "RIFF";
  EXPECT_EQ(LoadMedia("audio", folder + "/sound", "").error()->Message(),
            "cannot guess the media type of \"" + folder + "/sound\"; pass media_type explicitly");
  auto wav = LoadMedia("audio", folder + "/sound.wav", "");
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->MediaType, "audio/wav");
  EXPECT_EQ(*wav->Data, "RIFF");
  EXPECT_EQ(LoadMediaBytes("image", "x", "").error()->Message(), "media_type is required for raw image bytes");
}

}  // namespace
}  // namespace tovami::telvano

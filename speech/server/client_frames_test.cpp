// WebSocket frames as a network delivers them, and the closes that say why a frame was refused.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech/server/in_process_test_support.h"
#include "speech/server/server_test_support.h"
#include "speech/worker/base64.h"
#include "testsupport/wait.h"

namespace speech::server {
namespace {

using tovami::testsupport::Eventually;
using namespace testing_support;

// One valid frame of each length kind, cut by the network anywhere in its header, is answered;
// so is a burst of small appends written as a LAN delivers them.
TEST(InProcessServer, ARealtimeFrameIsReadWholeHoweverTheNetworkCutsIt) {
  InProcess s;
  struct Kind {
    const char* name;
    size_t padding;  // of the event id, for a payload of 7-bit, 16-bit or 64-bit length
  };
  size_t completed = 0, cases = 0;
  std::string lost;
  for (const Kind& kind : {Kind{"short", 0}, Kind{"medium", 300}, Kind{"long", 70000}}) {
    for (size_t at = 1; at <= 9; ++at) {
      ++cases;
      const std::string id = std::string(kind.name) + "_cut_at_" + std::to_string(at) + std::string(kind.padding, 'x');
      // An unknown event, whose error names its event id: the answer the frame gets.
      const std::string frame = client_frame(0x81, "{\"type\":\"nope\",\"event_id\":\"" + id + "\"}");
      FrameClient c(s.port);
      ASSERT_TRUE(c.upgraded()) << c.head();
      ASSERT_FALSE(c.text_with("session.created").empty());
      const bool sent = c.send_cut(frame, at);
      const std::string answer = sent ? c.text_with("\"event_id\":\"" + id + "\"") : "";
      if (!answer.empty()) {
        ++completed;
      } else {
        lost += std::string(" ") + kind.name + "@" + std::to_string(at);
      }
    }
  }
  EXPECT_EQ(completed, cases) << "answered " << completed << " of " << cases << "; lost:" << lost;

  // 2,000 appends of 10 ms back to back and a commit, in pieces of 1,448 bytes and in one write.
  std::string pcm;
  for (int i = 0; i < 240; ++i) {
    const auto v = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(i * 0.05)));
    pcm += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    pcm += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  const std::string append = client_frame(
      0x81, "{\"type\":\"input_audio_buffer.append\",\"audio\":\"" +
                worker::encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()) + "\"}");
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += append;
  burst += client_frame(0x81, "{\"type\":\"input_audio_buffer.commit\"}");
  size_t transcribed = 0;
  for (const size_t piece : {size_t{1448}, burst.size()}) {
    EXPECT_TRUE(Eventually([&] { return s.sessions.count() == 0; }));
    FrameClient c(s.port);
    ASSERT_TRUE(c.upgraded()) << c.head();
    ASSERT_FALSE(c.text_with("session.created").empty());
    ASSERT_TRUE(c.send_pieces(burst, piece));
    // 20 s at 24 kHz, heard at 16 kHz.
    const std::string done = c.text_with("conversation.item.input_audio_transcription.completed");
    EXPECT_NE(done.find("\"transcript\":\"heard 320000 samples\""), std::string::npos) << piece << ": " << done;
    if (!done.empty()) ++transcribed;
  }
  EXPECT_EQ(transcribed, 2u);
}

// A frame the protocol forbids, or a close code no client may send, is answered with a close of
// 1002 (1009 for a message too large) that says why, and the connection ends.
TEST(InProcessServer, AWebSocketProtocolFaultIsAnsweredWithACloseThatSaysWhy) {
  InProcess s;
  const std::string mask = "\x11\x22\x33\x44";
  const auto close_of = [&](unsigned code) {
    return client_frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + "bye", mask);
  };
  struct Case {
    std::string name, bytes;
    unsigned code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unmasked", std::string("\x81\x05hello"), 1002, "a client's frames must be masked"},
      {"length of 2^63", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10) + mask, 1002,
       "the frame's length has its top bit set"},
      {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p'), mask), 1002,
       "a control frame carries at most 125 bytes"},
      {"opcode 3", client_frame(0x83, "", mask), 1002, "opcode 3 is none of WebSocket's"},
      {"RSV1", client_frame(0xc1, "{}", mask), 1002, "the frame sets a reserved bit, and no extension was agreed"},
      {"fragmented ping", client_frame(0x09, "", mask), 1002, "a control frame cannot be fragmented"},
      {"lone continuation", client_frame(0x80, "x", mask), 1002,
       "a continuation frame came with no message to continue"},
      {"message inside a message", client_frame(0x01, "{", mask) + client_frame(0x81, "{}", mask), 1002,
       "a new message began before the last one ended"},
      {"over 16 MiB", std::string("\x81\xff\x00\x00\x00\x00\x01\x00\x00\x01", 10) + mask, 1009,
       "a message carries at most 16 MiB"},
      {"close code 999", close_of(999), 1002, "close code 999 is not one a client may send"},
      {"close code 1005", close_of(1005), 1002, "close code 1005 is not one a client may send"},
      {"close code 5000", close_of(5000), 1002, "close code 5000 is not one a client may send"},
      {"close of one byte", client_frame(0x88, "\x03", mask), 1002, "a close frame's code takes two bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Eventually([&] { return s.sessions.count() == 0; })) << c.name;
    FrameClient client(s.port);
    ASSERT_TRUE(client.upgraded()) << client.head();
    ASSERT_FALSE(client.text_with("session.created").empty()) << c.name;
    ASSERT_TRUE(client.send_all(c.bytes)) << c.name;
    const FrameClient::Frame close = client.close_frame();
    const std::string expected =
        std::string{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)} + c.reason;
    EXPECT_EQ(close.opcode, 8) << c.name;
    EXPECT_EQ(close.payload, expected) << c.name;
    EXPECT_TRUE(client.ended()) << c.name;
  }
  // A close with a code a client may send is echoed, as before.
  FrameClient fine(s.port);
  ASSERT_TRUE(fine.upgraded());
  ASSERT_FALSE(fine.text_with("session.created").empty());
  ASSERT_TRUE(fine.send_all(close_of(1000)));
  const FrameClient::Frame echoed = fine.close_frame();
  EXPECT_EQ(echoed.opcode, 8);
  EXPECT_EQ(echoed.payload, std::string("\x03\xe8" "bye"));
}

}  // namespace
}  // namespace speech::server

// Drives speech-worker-testing (the worker over the stand-in model families) as a separate
// process through pipes, as the desktop program's recognition client does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/speech/speech_child.h"
#include "speech/worker/base64.h"
#include "speech/testing/test_family.h"
#include "speech/worker/json.h"

namespace speech::worker {
namespace {

namespace fs = std::filesystem;
using tovami::platform::ChildProcess;

// Writes each sample as two bytes, low byte first, then encodes them as base64. The cast to
// uint16_t comes before the shift so that a negative sample gives its bit pattern: -32768 is
// 0x8000 and becomes 00 80, and 1 becomes 01 00.
std::string pcm_of(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes;
  for (int16_t s : samples) {
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return worker::encode_base64(bytes.data(), bytes.size());
}

// Builds the whole error line a test expects. Replies are compared as text, so the order of
// members matters here. An empty id leaves the "id" member out, which is how the worker answers
// when it cannot tie the refusal to a request; an empty option is written as null, not left out.
std::string refusal(const std::string& id, const std::string& option, const std::string& message,
                    const std::string& code = "invalid_argument") {
  return "{\"type\":\"error\"," + (id.empty() ? std::string() : "\"id\":" + json_quote(id) + ",") +
         "\"error\":{\"code\":\"" + code + "\",\"option\":" + (option.empty() ? "null" : json_quote(option)) +
         ",\"message\":" + json_quote(message) + "}}";
}

// Gives a test its own folder and at most one running worker. A test calls start or
// start_recognizer, which takes the ready line, then pairs send with next, and ends with finish,
// which closes the input and returns whatever was not read. Expecting finish to be empty is how
// the tests show that no line had a surplus reply.
class WorkerProtocol : public ::testing::Test {
 protected:
  // The worker ends before its folder goes.
  void TearDown() override { worker_.reset(); }

  // The file is named after the architecture, so a second call with the same one in a test gives
  // the same path and writes that file again.
  std::string model(const std::string& architecture) {
    fixtures::TestModel m;
    m.architecture = architecture;
    return fixtures::write_test_model(folder_, m, architecture + ".gguf");
  }

  // Starts the worker and reads its ready line.
  JsonValue start(const std::vector<std::string>& args) {
    // The new process is started before the assignment destroys the old one, so a test that starts
    // several workers in turn calls finish between them.
    worker_ = std::make_unique<ChildProcess>(SPEECH_WORKER_TESTING, args,
                                             std::vector<std::pair<std::string, std::string>>{{"SPEECH_NO_UPDATE_CHECK", "1"}});
    const auto line = worker_->read_line();
    EXPECT_TRUE(line.has_value()) << worker_->error_output();
    // With no line the result is a JSON null, so a caller that first asserts the kind is an object
    // stops there instead of following a null pointer from find.
    return parse_json(line.value_or("null"));
  }
  // The extra flags go after the fixed ones, so the model path stays the first argument after the
  // command word.
  JsonValue start_recognizer(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"worker", model("qwen3-asr"), "--no-warmup", "--threads", "2", "--device", "cpu"};
    args.insert(args.end(), more.begin(), more.end());
    return start(args);
  }
  // A failed ASSERT returns from this helper alone, not from the test. It needs a void function,
  // which is why next() and finish() use EXPECT and return something even on failure.
  void send(const std::string& line) { ASSERT_TRUE(worker_->write(line + "\n")); }
  std::string next() {
    const auto line = worker_->read_line();
    EXPECT_TRUE(line.has_value()) << "no line; stderr: " << worker_->error_output();
    return line.value_or("");
  }
  // After stdin closes: the lines left, then the exit status.
  std::vector<std::string> finish(int expected_status = 0) {
    // Closing the input is what tells the worker to end. Its output is then read to the end before
    // the wait, so the process is not waited for while it still has lines to write.
    worker_->close_stdin();
    std::vector<std::string> lines;
    while (auto line = worker_->read_line()) lines.push_back(*line);
    EXPECT_EQ(worker_->wait(), expected_status) << worker_->error_output();
    return lines;
  }
  // Builds a well-formed chunk line. The number is an int written in plain digits, so tests that
  // need a seq such as 1.0 or 2147483648 write the line out themselves.
  std::string chunk(const std::string& id, int seq, const std::vector<int16_t>& samples) {
    return "{\"type\":\"chunk\",\"id\":" + json_quote(id) + ",\"seq\":" + std::to_string(seq) + ",\"pcm\":\"" +
           pcm_of(samples) + "\"}";
  }

  // folder_ is initialised from temp_ and must stay below it. Members are destroyed in reverse
  // order, so worker_, declared last, would also go before the folder.
  fixtures::TempDir temp_;
  fs::path folder_ = temp_.path();
  std::unique_ptr<ChildProcess> worker_;
};

TEST_F(WorkerProtocol, ReadyLineFirstThenExitOnClosedInput) {
  const JsonValue ready = start_recognizer();
  ASSERT_EQ(ready.kind, JsonValue::object);
  // The five members are type, protocol, version, defaults and model, all looked up below. Adding
  // one to the ready line fails here, before a client meets it; type must also come first.
  ASSERT_EQ(ready.members.size(), 5u);
  EXPECT_EQ(ready.members[0].first, "type");
  EXPECT_EQ(ready.find("type")->text, "ready");
  EXPECT_EQ(ready.find("protocol")->text, "3");
  EXPECT_EQ(ready.find("version")->text, "0.8.11");
  EXPECT_EQ(json_text(*ready.find("defaults")), "{}");
  EXPECT_EQ(ready.find("model")->find("name")->text, "Test Model");
  EXPECT_EQ(ready.find("model")->find("task")->text, "recognition");
  EXPECT_TRUE(finish().empty());
  // The sentence for people goes to standard error. Standard output carried the ready line and
  // nothing else, as the empty finish above shows.
  EXPECT_NE(worker_->error_output().find("speech worker: Test Model on CPU, ready\n"), std::string::npos)
      << worker_->error_output();
}

TEST_F(WorkerProtocol, DefaultsFromFlagsAndFatalStarts) {
  // A flag the model takes becomes a default, reported in the ready line and on stderr.
  JsonValue ready = start_recognizer({"--language", "zh"});
  EXPECT_EQ(json_text(*ready.find("defaults")), "{\"language\":\"zh\"}");
  finish();
  EXPECT_NE(worker_->error_output().find("speech worker: by default --language \"zh\"\n"), std::string::npos);

  // One start that must fail: the arguments, the exit status and the parts of the fatal line to
  // compare. An empty option stands for a JSON null, and an empty message_part matches any
  // message.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, option, message_part;
  };
  const std::string vad = model("silero-vad");
  const std::string asr = model("qwen3-asr");
  // Status 2 goes with a command line that is wrong in itself: no model, a bad number or an
  // unknown flag. Status 1 goes with a start that fails over the model: a kind the worker does not
  // serve, an option it does not take, or a file that is not there.
  const std::vector<Case> cases = {
      {{"worker", vad}, 1, "unsupported", "",
       " is a model of speech detection, which the worker does not serve; use `speech vad` or the C API's speech_detect()"},
      {{"worker", asr, "--speed", "1.2", "--no-warmup"}, 1, "unsupported", "speed",
       "Test Model does not take speed, which --speed sets; `speech info` lists the options a model takes"},
      {{"worker"}, 2, "invalid_argument", "", "the model is missing: speech worker MODEL [options]"},
      {{"worker", asr, "--threads", "x"}, 2, "invalid_argument", "", "--threads takes a whole number, not \"x\""},
      {{"worker", asr, "--devcie", "cpu"}, 2, "invalid_argument", "",
       "speech worker has no flag --devcie; did you mean --device?"},
      {{"worker", (folder_ / "missing.gguf").string()}, 1, "io", "", ""},
  };
  for (const Case& c : cases) {
    // The last argument names the row in a failure's output. The row with the command word alone
    // would show just "worker", so it gets its own text.
    SCOPED_TRACE(c.args.size() > 1 ? c.args.back() : "no model");
    const JsonValue fatal = start(c.args);
    ASSERT_EQ(fatal.kind, JsonValue::object);
    EXPECT_EQ(fatal.find("type")->text, "fatal");
    const JsonValue* error = fatal.find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->members[0].first, "code");
    // The row for the absent file leaves the code uncompared; its type, null option, exit status
    // and standard error are still checked.
    if (c.code != "io") {
      EXPECT_EQ(error->find("code")->text, c.code);
    }
    if (c.option.empty()) {
      EXPECT_EQ(error->find("option")->kind, JsonValue::null);
    } else {
      EXPECT_EQ(error->find("option")->text, c.option);
    }
    EXPECT_NE(error->find("message")->text.find(c.message_part), std::string::npos) << error->find("message")->text;
    EXPECT_TRUE(finish(c.status).empty());
    EXPECT_NE(worker_->error_output().find("speech: "), std::string::npos);
  }
}

TEST_F(WorkerProtocol, HelpWritesUsageAndNoProtocolLine) {
  // Started directly, because start() would parse the first line as JSON and help writes plain
  // text. The input is never closed by the test, so help has to end without waiting for it.
  worker_ = std::make_unique<ChildProcess>(SPEECH_WORKER_TESTING, std::vector<std::string>{"worker", "--help"});
  const std::string first = next();
  EXPECT_EQ(first, "usage: speech worker MODEL [options]");
  std::string all;
  while (auto line = worker_->read_line()) all += *line + "\n";
  EXPECT_NE(all.find("  --add-voice NAME=FILE       add a voice from a voice file or a WAVE file before the first "
                     "request; repeatable\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("  --timestamps[=false]\n"), std::string::npos);
  EXPECT_EQ(worker_->wait(), 0);
}

TEST_F(WorkerProtocol, TranscribesJoinedChunksAndAnswersAtOnce) {
  start_recognizer();
  // Two chunks of 8000 samples must be heard as 16000, so the parts are joined and not recognized
  // one by one. The second holds -32768, the lowest 16-bit value.
  send(chunk("1", 0, std::vector<int16_t>(8000, 100)));
  send(chunk("1", 1, std::vector<int16_t>(8000, -32768)));
  send(R"({"type":"transcribe","id":"1","sample_rate":16000,"prompt":"","language":null})");
  EXPECT_EQ(next(), R"({"type":"end","id":"1","text":"heard 16000 samples","stop":"complete","languages":["en"]})");
  // An id is free again after its last line; "\u0031" is read as "1" and echoed plainly.
  send(R"({"type":"chunk","id":"\u0031","seq":0,"pcm":"AQACAAMA"})");
  // The six bytes of "AQACAAMA" are 01 00 02 00 03 00, the samples 1, 2 and 3, hence "heard 3
  // samples" with nothing left over from the first request. The prompt "limit" makes the test
  // model stop with model_limit.
  send(R"({"type":"transcribe","id":"1","sample_rate":16000,"prompt":"limit"})");
  EXPECT_EQ(next(), R"({"type":"end","id":"1","text":"heard 3 samples","stop":"model_limit","languages":["en"]})");
  // A transcribe with no chunks is a request without audio, which the engine refuses.
  send(R"({"type":"transcribe","id":"2","sample_rate":16000})");
  EXPECT_EQ(next(), refusal("2", "audio", "the audio has no samples; give at least one"));
  // An option the engine refuses ends that request alone.
  send(chunk("3", 0, {1}));
  send(R"({"type":"transcribe","id":"3","sample_rate":16000,"speed":1.5})");
  // The message is the engine's own, so the test compares the id and the option it names. The same
  // id is used again right after, which shows that an error also ends a request and frees its id.
  const JsonValue speed = parse_json(next());
  EXPECT_EQ(speed.find("id")->text, "3");
  EXPECT_EQ(speed.find("error")->find("option")->text, "speed");
  // Timestamps on a model that does not take them: the engine's error names the option.
  send(chunk("3", 0, {1}));
  send(R"({"type":"transcribe","id":"3","sample_rate":16000,"timestamps":true})");
  EXPECT_EQ(parse_json(next()).find("error")->find("option")->text, "timestamps");
  send(R"({"type":"count_tokens","id":"4","text":"two words"})");
  const JsonValue count = parse_json(next());
  EXPECT_EQ(count.find("error")->find("code")->text, "unsupported");
  // info is answered with an end line that repeats the defaults and the model from the ready line.
  send(R"({"type":"info","id":"5"})");
  const JsonValue info = parse_json(next());
  EXPECT_EQ(info.find("type")->text, "end");
  EXPECT_EQ(json_text(*info.find("defaults")), "{}");
  EXPECT_EQ(info.find("model")->find("name")->text, "Test Model");
  send(R"({"type":"add_voice","id":"6","name":"anna","path":"/nonexistent/anna.wav"})");
  const JsonValue voice = parse_json(next());
  EXPECT_EQ(voice.find("type")->text, "error");
  EXPECT_EQ(voice.find("id")->text, "6");
  EXPECT_TRUE(finish().empty());
}

TEST_F(WorkerProtocol, RefusesMalformedLinesOneReplyEach) {
  start_recognizer();
  const std::string types = "synthesize, chunk, transcribe, add_voice, info, count_tokens or cancel";
  // Every row runs in the same worker. A refused chunk leaves its id dropped, and later lines
  // under it would be ignored, so the chunk rows use c1 to c9 and no id twice. Byte 6 in the
  // second row is the end of the six characters before the absent value. 2147483648 is one more
  // than a signed 32-bit integer holds, "abc" has three characters where base64 needs a multiple
  // of four, and "AA==" decodes to one byte, half a sample.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", refusal("", "", "the line is not JSON: a value is missing at byte 0; send one JSON object per line")},
      {"{\"id\":", refusal("", "", "the line is not JSON: a value is missing at byte 6; send one JSON object per line")},
      {" [] \r", refusal("", "", "the line is an array, not a JSON object; send one JSON object per line")},
      {"\"x\"", refusal("", "", "the line is a string, not a JSON object; send one JSON object per line")},
      {R"({"type":"info","id":""})",
       refusal("", "id", "the message has no \"id\" that is a non-empty string; every message names its request by one")},
      {R"({"id":"a","type":7})", refusal("a", "type", "the message has no \"type\" that is a string; give one of " + types)},
      {R"({"id":"a","type":"sing"})", refusal("a", "type", "the message's \"type\" is \"sing\"; give one of " + types)},
      {R"({"id":"a","type":"cancel","x":1})", refusal("", "x", "cancel has no member \"x\"; its members are id and type")},
      {R"({"id":"a","type":"synthesize","text":"hi"})",
       refusal("a", "type",
               "Test Model is a model of speech recognition, which takes chunk and transcribe; synthesize needs a "
               "synthesis model",
               "unsupported")},
      {R"({"id":"a","type":"info","x":1})", refusal("a", "x", "info has no member \"x\"; its members are type, id")},
      {R"({"id":"a","type":"count_tokens"})", refusal("a", "text", "count_tokens needs \"text\", the text")},
      {R"({"id":"a","type":"add_voice","path":"p"})", refusal("a", "name", "add_voice needs \"name\", the voice's name")},
      {R"({"id":"a","type":"add_voice","name":[1,2],"path":"p"})",
       refusal("a", "name", "\"name\" is [1,2]; give it as a string")},
      {R"({"id":"c1","type":"chunk","seq":0,"pcm":"","x":1})",
       refusal("c1", "x", "chunk has no member \"x\"; its members are type, id, seq, pcm")},
      {R"({"id":"c2","type":"chunk","pcm":""})",
       refusal("c2", "seq", "the message has no \"seq\", the chunk's number in its request")},
      {R"({"id":"c3","type":"chunk","seq":1.0,"pcm":""})",
       refusal("c3", "seq", "\"seq\" is 1.0; give the chunk's number in its request as a whole number from 0")},
      {R"({"id":"c4","type":"chunk","seq":2147483648,"pcm":""})",
       refusal("c4", "seq", "\"seq\" is 2147483648; give the chunk's number in its request as a whole number from 0")},
      {R"({"id":"c5","type":"chunk","seq":0,"pcm":null})",
       refusal("c5", "pcm", "the chunk has no \"pcm\", its audio as base64 of 16-bit little-endian samples")},
      {R"({"id":"c6","type":"chunk","seq":0,"pcm":5})", refusal("c6", "pcm", "\"pcm\" is 5; give it as a string")},
      {R"({"id":"c7","type":"chunk","seq":0,"pcm":"abc"})",
       refusal("c7", "pcm", "the chunk's \"pcm\" is not base64: its length is not a multiple of 4")},
      {R"({"id":"c8","type":"chunk","seq":0,"pcm":"A-A="})",
       refusal("c8", "pcm", "the chunk's \"pcm\" is not base64: it holds the character '-', which base64 does not use")},
      {R"({"id":"c9","type":"chunk","seq":0,"pcm":"AA=="})",
       refusal("c9", "pcm", "the chunk's \"pcm\" holds an odd number of bytes; it is 16-bit samples")},
      {R"({"id":"t1","type":"transcribe","sample_rate":16000,"prompt":1})",
       refusal("t1", "prompt", "\"prompt\" is 1; prompt takes a string")},
      {R"({"id":"t2","type":"transcribe","sample_rate":16000,"seed":1e2})",
       refusal("t2", "seed", "\"seed\" is 1e2; seed takes an integer, written without a fraction or an exponent")},
      {R"({"id":"t3","type":"transcribe"})",
       refusal("t3", "sample_rate", "the message has no \"sample_rate\", the rate of the chunks' audio in Hz")},
      {R"({"id":"t4","type":"transcribe","sample_rate":0})",
       refusal("t4", "sample_rate", "\"sample_rate\" is 0; give the rate of the chunks' audio in Hz as a whole number from 1")},
  };
  for (const auto& [line, reply] : rows) {
    send(line);
    // One reply is read per line, so a line answered twice would put the next row out of step and
    // fail there.
    EXPECT_EQ(next(), reply) << line;
  }
  send(R"({"id":"t5","type":"transcribe","sample_rate":16000,"x":1})");
  const std::string unknown = next();
  // The list of options is long, so its start and its end are compared separately. The reply is
  // searched as raw JSON, where the quotes around x appear with a backslash before them. The
  // closing braces in the second search show that experts_on_cpu ends the list.
  EXPECT_NE(unknown.find("transcribe has no member \\\"x\\\"; its members are type, id, sample_rate and the options "
                         "voice, language, seed, "),
            std::string::npos)
      << unknown;
  EXPECT_NE(unknown.find(", draft and experts_on_cpu\"}}"), std::string::npos) << unknown;

  // seq 0 then 2: refused, the id dropped; its transcribe gets no reply; seq 0 starts anew.
  send(chunk("d", 0, {5}));
  send(chunk("d", 2, {5}));
  EXPECT_EQ(next(), refusal("d", "seq", "the chunk's \"seq\" is 2 where 1 comes next; send a request's chunks in order from 0"));
  // Neither this chunk nor the transcribe after it is answered. The next line read must be the
  // refusal of seq 0.0, so a reply to one of them would show up there.
  send(chunk("d", 1, {5}));
  send(R"({"type":"transcribe","id":"d","sample_rate":16000})");
  // The ignored transcribe took d off the dropped ids: seq 0.0 now opens a request and is refused.
  send(R"({"type":"chunk","id":"d","seq":0.0,"pcm":""})");
  EXPECT_EQ(next(), refusal("d", "seq", "\"seq\" is 0.0; give the chunk's number in its request as a whole number from 0"));
  send(R"({"type":"chunk","id":"d","seq":0.0,"pcm":"AAA="})");  // dropped: ignored
  send(chunk("d", 0, {5}));                                     // written 0: a new request
  send(R"({"type":"transcribe","id":"d","sample_rate":16000})");
  // One sample is heard, so the chunk accepted under d before the refusal was not carried over
  // into the new request.
  EXPECT_EQ(next(), R"({"type":"end","id":"d","text":"heard 1 samples","stop":"complete","languages":["en"]})");
  EXPECT_TRUE(finish().empty());
}

TEST_F(WorkerProtocol, CancelInEveryState) {
  start_recognizer();
  // Not in flight: nothing at all.
  send(R"({"type":"cancel","id":"none","x":null})");
  // Collecting: cancelled at once; later chunks and the transcribe are ignored.
  send(chunk("c", 0, {1, 2}));
  send(R"({"type":"cancel","id":"c"})");
  EXPECT_EQ(next(), R"({"type":"cancelled","id":"c"})");
  send(chunk("c", 1, {1}));
  send(R"({"type":"transcribe","id":"c","sample_rate":16000})");
  // Running (the stand-in runs "slow" until stopped), with one queued behind it.
  send(chunk("r", 0, {1}));
  // The prompt "slow" keeps the worker busy until r is cancelled, so q, sent after it, stays
  // queued and can be cancelled before it runs.
  send(R"({"type":"transcribe","id":"r","sample_rate":16000,"prompt":"slow"})");
  send(chunk("q", 0, {1}));
  send(R"({"type":"transcribe","id":"q","sample_rate":16000})");
  // While r runs: its id is in flight, so these refusals carry no id; info is answered at once.
  send(chunk("r", 0, {1}));
  // An error line with an id ends that request, as the reuse of ids elsewhere shows. Sent under r,
  // this refusal would look like the end of a request that is still running.
  EXPECT_EQ(next(), refusal("", "id",
                            "the request \"r\" has had its transcribe, or is not a recognition request; send a request's "
                            "chunks before its transcribe, under an id that no other request in flight has"));
  send(R"({"type":"transcribe","id":"r","sample_rate":16000})");
  EXPECT_EQ(next(), refusal("", "id",
                            "a request under the id \"r\" has not had its answer; give the transcribe the id of the "
                            "chunks it ends, or an id that no request in flight has"));
  send(R"({"type":"info","id":"r"})");
  EXPECT_EQ(next(), refusal("", "id",
                            "a request under the id \"r\" has not had its answer; give the info an id that no request "
                            "in flight has"));
  send(R"({"type":"info","id":"i"})");
  EXPECT_EQ(parse_json(next()).find("id")->text, "i");
  // Queued: cancelled at once, and never runs.
  send(R"({"type":"cancel","id":"q"})");
  EXPECT_EQ(next(), R"({"type":"cancelled","id":"q"})");
  // A new request under the cancelled queued id runs under it.
  send(chunk("q", 0, {1, 1}));
  send(R"({"type":"transcribe","id":"q","sample_rate":16000})");
  send(R"({"type":"cancel","id":"r"})");
  // Progress of r may be written before its cancel takes effect, so such lines are passed over.
  // The first other line must be the cancel's answer, and q runs after it.
  std::string line = next();
  while (line.find("\"progress\"") != std::string::npos) line = next();
  EXPECT_EQ(line, R"({"type":"cancelled","id":"r"})");
  EXPECT_EQ(next(), R"({"type":"end","id":"q","text":"heard 2 samples","stop":"complete","languages":["en"]})");
  EXPECT_TRUE(finish().empty());
}

TEST_F(WorkerProtocol, ClosedInputRunsQueuedWorkThenFailsCollectingInIdOrder) {
  start_recognizer();
  send(chunk("b", 0, {1}));
  send(chunk("a", 0, {1}));
  send(chunk("x", 0, {1, 2, 3, 4}));
  // Four samples at 8000 Hz are heard as 8, because the audio is brought to 16000 Hz before
  // recognition.
  send(R"({"type":"transcribe","id":"x","sample_rate":8000})");
  send(chunk("c", 0, {1}));  // ends mid-request: the line below is cut before its "\n"
  // Written without send(), which would add the line end.
  ASSERT_TRUE(worker_->write(R"({"type":"chunk","id":"c","seq":1,"pcm":""})"));
  const std::vector<std::string> lines = finish();
  const std::string stdin_closed = "stdin closed before the request's transcribe line, so its audio was not recognized";
  // Stops the test before the indexing below when a line is absent. The chunks came in the order
  // b, a, c, but the failures come as a, b, c, and after the end of x, which already had its
  // transcribe.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"type":"end","id":"x","text":"heard 8 samples","stop":"complete","languages":["en"]})");
  EXPECT_EQ(lines[1], refusal("a", "", stdin_closed));
  EXPECT_EQ(lines[2], refusal("b", "", stdin_closed));
  EXPECT_EQ(lines[3], refusal("c", "", stdin_closed));
}

TEST_F(WorkerProtocol, SynthesisStreamsChunksInOrderAndCancels) {
  // The steps and the voice are set here as defaults, so the request below needs nothing but its
  // text. The test model gives one chunk per step, so three steps make seq 0, 1 and 2.
  start({"worker", model("irodori-tts"), "--no-warmup", "--steps", "3", "--voice", "alice"});
  send(R"({"type":"synthesize","id":"s","text":"Hello there."})");
  size_t samples = 0;
  for (int seq = 0; seq < 3; ++seq) {
    const std::string text = next();
    const JsonValue c = parse_json(text);
    ASSERT_EQ(c.find("type")->text, "chunk") << text;
    EXPECT_EQ(c.find("seq")->text, std::to_string(seq));
    const std::vector<uint8_t> pcm = worker::decode_base64(c.find("pcm")->text);
    // 320 bytes are 160 samples of 16 bits, so the three chunks add up to the 480 that the end
    // line must report.
    ASSERT_EQ(pcm.size(), 320u);
    EXPECT_EQ(pcm[0] | (pcm[1] << 8), 8192);  // 0.25 × 32767, rounded half away from zero
    samples += pcm.size() / 2;
  }
  const JsonValue end = parse_json(next());
  EXPECT_EQ(end.find("type")->text, "end");
  EXPECT_EQ(end.find("samples")->text, std::to_string(samples));
  EXPECT_EQ(end.find("stop")->text, "complete");
  EXPECT_EQ(end.members[2].first, "seed");
  // Recognition lines are refused on a synthesis model; the chunk's id is dropped.
  const std::string wrong =
      "Test Model is a model of speech synthesis, which takes synthesize; chunk and transcribe need a recognition model";
  send(chunk("r", 0, {1}));
  EXPECT_EQ(next(), refusal("r", "type", wrong, "unsupported"));
  send(R"({"type":"transcribe","id":"t","sample_rate":16000})");
  EXPECT_EQ(next(), refusal("t", "type", wrong, "unsupported"));
  // A running synthesis is stopped; a queued one is cancelled at once and never speaks.
  // "steady" speaks for a minute unless stopped: the cancel comes first on any machine.
  send(R"({"type":"synthesize","id":"slow","text":"steady"})");
  send(R"({"type":"synthesize","id":"next","text":"never"})");
  send(R"({"type":"cancel","id":"next"})");
  EXPECT_EQ(next(), R"({"type":"cancelled","id":"next"})");
  send(R"({"type":"synthesize","id":"slow","text":"again"})");
  // Sent while "slow" is still running, so the refusal carries no id; it may arrive between that
  // request's chunks, which is why the loop below looks for it by its whole text.
  const std::string duplicate = refusal(
      "", "id", "a request under the id \"slow\" has not had its answer; give the synthesize an id that no request in flight has");
  bool refused = false, cancel_sent = false;
  std::string line;
  // Sorts the lines as they come: the refusal is noted, the first chunk of "slow" triggers the one
  // cancel, and other chunks and progress are skipped. Waiting for seq 0 makes sure that the
  // cancel meets a synthesis already giving audio. Anything else ends the loop, including the
  // empty string next() returns when the output has closed, and the count bounds a worker that
  // never stops speaking.
  for (int i = 0; i < 10000; ++i) {
    line = next();
    if (line == duplicate) {
      refused = true;
    } else if (line.rfind(R"({"type":"chunk","id":"slow","seq":0,)", 0) == 0 && !cancel_sent) {
      send(R"({"type":"cancel","id":"slow"})");
      cancel_sent = true;
    } else if (line.find("\"chunk\"") == std::string::npos && line.find("\"progress\"") == std::string::npos) {
      break;
    }
  }
  // The loop can end before either event happened, so both are checked apart from the last line.
  EXPECT_TRUE(refused);
  EXPECT_TRUE(cancel_sent);
  EXPECT_EQ(line, R"({"type":"cancelled","id":"slow"})");
  EXPECT_TRUE(finish().empty());
}

TEST_F(WorkerProtocol, RunningAndQueuedJobsFinishAfterInputCloses) {
  start({"worker", model("irodori-tts"), "--no-warmup", "--voice", "alice"});
  send(R"({"type":"synthesize","id":"a","text":"slow","steps":2})");
  send(R"({"type":"synthesize","id":"b","text":"fast","steps":1})");
  const std::vector<std::string> lines = finish();
  std::vector<std::string> kinds;
  // Each line is reduced to its type and id, such as "chunk a", since the order of the work is
  // what matters here. Steps of 2 and 1 give two chunks and one, and b must not begin before the
  // end line of a.
  for (const std::string& line : lines) {
    const JsonValue v = parse_json(line);
    kinds.push_back(v.find("type")->text + " " + v.find("id")->text);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"chunk a", "chunk a", "end a", "chunk b", "end b"}));
}

TEST_F(WorkerProtocol, ProgressAtMostOncePerSecond) {
  start_recognizer();
  send(chunk("p", 0, {1}));
  // Taken before the request is sent, so the measured time is never shorter than the time the job
  // has run, and the upper bound at the end holds on a slow machine too.
  const auto sent = std::chrono::steady_clock::now();
  send(R"({"type":"transcribe","id":"p","sample_rate":16000,"prompt":"slow"})");
  // The stand-in reports progress every 10 ms; at most one line a second reaches the client,
  // and none in the job's first second.
  // A loaded machine may start the job late: the first line is waited for, then 2.5 s are watched.
  int progress = 0;
  while (progress == 0 || std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(2500)) {
    // The long limit covers a late start. Once a line has come, 100 ms is short enough for the
    // loop to notice that the 2.5 s are over.
    const auto line = worker_->read_line(progress == 0 ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(100));
    if (line) {
      EXPECT_EQ(*line, R"({"type":"progress","id":"p","done":0.5})");
      ++progress;
    } else if (progress == 0) {
      // Nothing came within the long limit. The loop is left so that the job is still cancelled,
      // and the check for at least one progress line then fails.
      break;
    }
  }
  send(R"({"type":"cancel","id":"p"})");
  std::string line = next();
  while (line.find("\"progress\"") != std::string::npos) {
    ++progress;
    line = next();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_EQ(line, R"({"type":"cancelled","id":"p"})");
  EXPECT_GE(progress, 1);
  // With none in the first second and one a second after that, n lines need at least n seconds.
  // The cast drops the fraction: after 2.6 s at most 2 lines may have come, counting those read
  // after the cancel was sent.
  EXPECT_LE(progress, static_cast<int>(seconds));
  EXPECT_TRUE(finish().empty());
}

TEST_F(WorkerProtocol, OverlongLineIsRefusedByItsLimit) {
  start_recognizer();
  // 64 << 20 is 67108864, so the x makes the line one byte longer than the limit. Were the limit
  // not applied, the reply would be the one for a line that is not JSON.
  send(std::string(size_t{64} << 20, ' ') + "x");
  EXPECT_EQ(next(), refusal("", "",
                            "the line is longer than 67108864 bytes, the most one request line may hold; send a "
                            "recognition's audio in several chunks"));
  // The worker must go on with the next line after the overlong one, and the rest of that line
  // must not be taken for further requests.
  send(R"({"type":"info","id":"i"})");
  EXPECT_EQ(parse_json(next()).find("type")->text, "end");
  EXPECT_TRUE(finish().empty());
}

}  // namespace
}  // namespace speech::worker

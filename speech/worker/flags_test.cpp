/*
 * Pins down the exact refusal messages, parsed values and help text that the flag layer gives for
 * one stand-alone subcommand description. Each test builds that description, adjusts its own copy
 * where it needs task options or more positionals, and passes argument lists straight to
 * parse_command. No model is opened and no subcommand is run. The messages are compared whole, so
 * a change of wording in the flag layer has to be made here as well.
 */
#include "speech/worker/flags.h"

#include <gtest/gtest.h>

namespace speech::worker {
namespace {

// The run function is left unset, which is enough because these tests parse and print help but
// never dispatch.
Subcommand tts_like() {
  Subcommand s;
  s.name = "tts";
  s.usage = "tts MODEL -o FILE|- [options] [TEXT]";
  s.options = {device_option("the device"), threads_option(), no_warmup_option(), add_voice_option(),
               {"-o", "FILE", false, "where the audio goes"}};
  s.request_options = true;
  s.least_positionals = 1;
  s.most_positionals = 2;
  return s;
}

// Gives the refusal's text, or "parsed" when nothing is thrown, so a case that wrongly succeeds
// shows up as a message mismatch. An exception of another type passes through and fails the test.
std::string usage_error(const Subcommand& s, const std::vector<std::string>& args) {
  try {
    parse_command(s, args);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "parsed";
}

TEST(Flags, RefusalsOfTheFlagLayer) {
  Subcommand serve = tts_like();
  serve.name = "serve";
  serve.task_options = true;
  const Subcommand tts = tts_like();
  struct Case {
    const Subcommand* sub;
    std::vector<std::string> args;
    std::string message;
  };
  // The cases pair near misses with hopeless ones: --devcie is one swap of neighbours from
  // --device and earns a suggestion, while --foo and --xyz.language earn none. -o=x is refused
  // whole, since the = form is accepted for long flags only.
  const std::vector<Case> cases = {
      {&tts, {"m", "--foo"}, "speech tts has no flag --foo"},
      {&tts, {"m", "--devcie", "x"}, "speech tts has no flag --devcie; did you mean --device?"},
      {&tts, {"m", "--max_seconds=5"}, "speech tts has no flag --max_seconds; did you mean --max-seconds?"},
      {&tts, {"m", "--no-warmup=1"}, "--no-warmup takes no value; give it alone"},
      {&tts, {"m", "-o=x"}, "speech tts has no flag -o=x"},
      {&tts, {"m", "--device"}, "--device needs a value"},
      {&tts, {"m", "--threads", "2", "--threads", "3"}, "--threads is given twice; give it once"},
      {&tts, {"m", "--seed", "1", "--seed=2"}, "--seed is given twice; give it once"},
      {&tts, {"m", "--seed", "1.5"}, "--seed takes an integer, not \"1.5\""},
      {&tts, {}, "an argument is missing: speech tts MODEL -o FILE|- [options] [TEXT]"},
      {&tts, {"a", "b", "c"},
       "there are more arguments than speech tts MODEL -o FILE|- [options] [TEXT] takes; quote an argument that holds spaces"},
      {&serve, {"--asr.language=en", "--asr.language=fr", "m"}, "--asr.language is given twice; give it once"},
      {&serve, {"--asd.language=en", "m"}, "speech serve has no flag --asd.language; did you mean --asr.language?"},
      {&serve, {"--xyz.language=en", "m"}, "speech serve has no flag --xyz.language"},
  };
  for (const Case& c : cases) EXPECT_EQ(usage_error(*c.sub, c.args), c.message);
}

TEST(Flags, ValuesOptionsAndPositionals) {
  Subcommand s = tts_like();
  s.task_options = true;
  s.most_positionals = 3;
  // --timestamps does not consume the next word, so "false" becomes a positional, whereas
  // --threads takes -3 despite its dash. After "--" even --x is a positional.
  const ParsedCommand p = parse_command(
      s, {"m", "--device=", "--max-seconds=5", "--timestamps", "false", "--threads", "-3", "--add-voice", "anna=a=b.wav",
          "--add-voice", "bo=b.wav", "--asr.language=en", "--language=de", "--", "--x"});
  EXPECT_EQ(p.positionals, (std::vector<std::string>{"m", "false", "--x"}));
  // An empty value given with = is still a value, distinct from a flag left out; below it also
  // wins over the default device "cpu".
  EXPECT_EQ(p.value("--device"), "");
  EXPECT_EQ(p.integer("--threads"), -3);
  // An assertion that stops the test, because the lines after it index into the vector.
  ASSERT_EQ(p.options.size(), 3u);
  EXPECT_EQ(std::get<double>(p.options[0].value), 5.0);
  EXPECT_TRUE(std::get<bool>(p.options[1].value));
  ASSERT_EQ(p.task_options.size(), 1u);
  EXPECT_EQ(p.task_options[0].task, 1);
  const ModelSettings settings = p.model_settings(true, "cpu");
  EXPECT_EQ(settings.device, "");
  EXPECT_TRUE(settings.warm_up);
  EXPECT_EQ(settings.voices, (std::vector<std::pair<std::string, std::string>>{{"anna", "a=b.wav"}, {"bo", "b.wav"}}));
  // A flag that needs a value takes the next word even when that word is itself a flag's name.
  EXPECT_EQ(parse_command(s, {"m", "--device", "--threads"}).value("--device"), "--threads");
  EXPECT_FALSE(std::get<bool>(parse_command(s, {"m", "--timestamps=false"}).options[0].value));
  EXPECT_FALSE(parse_command(s, {"m", "--no-warmup"}).model_settings(true, std::nullopt).warm_up);
  // 2147483648 is one more than int32_t holds, and 1e3 is not written as an integer.
  for (const std::string bad : {"2147483648", "1e3"}) {
    EXPECT_THROW(parse_command(s, {"m", "--threads", bad}).integer("--threads"), UsageError);
  }
  // An empty name, an empty file and a missing = are each refused. Only the first = separates, so
  // anna=a=b.wav above names the file a=b.wav.
  for (const std::string bad : {"=a.wav", "anna=", "anna"}) {
    try {
      parse_command(s, {"m", "--add-voice", bad}).model_settings(false, std::nullopt);
      ADD_FAILURE() << bad;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()),
                "--add-voice takes NAME=FILE, a voice's name and its voice file or WAVE file, not \"" + bad + "\"");
    }
  }
}

TEST(Flags, ClosestMatch) {
  EXPECT_EQ(closest_match("tts", {"tts", "tps"}), "tts");
  // Both candidates are one substitution away from ttx, and the answer is empty rather than either
  // of them.
  EXPECT_EQ(closest_match("ttx", {"tts", "tta"}), "");
  EXPECT_EQ(closest_match("--devcie", {"--device"}), "--device");
  EXPECT_EQ(closest_match("--zzzzzz", {"--device"}), "");
}

TEST(Flags, HelpListsSpecsAndRequestOptions) {
  Subcommand s = tts_like();
  s.help = "Speaks.";
  const std::string help = options_help(s, Stream::other);
  // rfind with position 0 tests for a prefix: the help must begin with exactly this text.
  EXPECT_EQ(help.rfind("usage: speech tts MODEL -o FILE|- [options] [TEXT]\n\nSpeaks.\n\n  --device NAME", 0), 0u) << help;
  EXPECT_NE(help.find("  --threads N                 the CPU's threads"), std::string::npos);
  EXPECT_NE(help.find("  --seed INTEGER\n  --speed NUMBER\n"), std::string::npos);
  EXPECT_NE(help.find("  --timestamps[=false]\n"), std::string::npos);
  EXPECT_EQ(task_command_name(1), "asr");
  EXPECT_EQ(task_command_name(5), "");
}

}  // namespace
}  // namespace speech::worker

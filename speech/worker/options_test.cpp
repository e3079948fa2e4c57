/*
 * Checks option lookup, strict typing of flag and JSON values, merging and writing against the
 * engine's real option table. The refusal helpers turn a thrown message into a string, so each
 * sentence a user can meet is compared whole. Options are looked up by name, which keeps the tests
 * free of fixed ids.
 */
#include "speech/worker/options.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace speech::worker {
namespace {

// value() throws when the name is not in the table, so a misspelt name fails the test instead of
// testing another option.
int32_t id(const char* name) { return option_by_name(name).value(); }

std::string text_refusal(const char* name, const std::string& text) {
  try {
    option_from_text(id(name), text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  // Returned when nothing was thrown, so a value wrongly let through shows as a plain mismatch.
  return "accepted";
}

std::string json_refusal(const char* name, const std::string& json) {
  try {
    // The JSON is parsed inside the try too, so a malformed literal would return the reader's own
    // message.
    option_from_json(id(name), parse_json(json));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(RequestOptions, NamesAndFlags) {
  EXPECT_EQ(option_flag(id("max_seconds")), "--max-seconds");
  EXPECT_EQ(option_id_by_flag("--max-seconds"), id("max_seconds"));
  EXPECT_FALSE(option_id_by_flag("--max_seconds"));
  EXPECT_FALSE(option_by_name("max-seconds"));
  // The size, the first three names and the last two are pinned; adding an option to the table
  // means changing this count.
  EXPECT_EQ(all_option_ids().size(), 47u);
  EXPECT_EQ(option_names().rfind("voice, language, seed, ", 0), 0u);
  EXPECT_NE(option_names().find(", draft and experts_on_cpu"), std::string::npos);
}

TEST(RequestOptions, FlagTextsAreTypedStrictly) {
  EXPECT_EQ(std::get<int64_t>(option_from_text(id("seed"), "-3").value), -3);
  // The last text is one more than the largest int64_t: well formed, but out of range.
  for (const char* bad : {"+3", "3.0", "1e3", "", "9223372036854775808"}) {
    EXPECT_EQ(text_refusal("seed", bad), std::string("--seed takes an integer, not \"") + bad + "\"");
  }
  EXPECT_EQ(std::get<double>(option_from_text(id("speed"), "1e3").value), 1000.0);
  EXPECT_EQ(std::get<double>(option_from_text(id("speed"), "-.5").value), -0.5);
  // The first two hold characters outside the allowed set, 1e999 overflows to infinity, and "."
  // has allowed characters but no digits.
  for (const char* bad : {"inf", "0x10", "1e999", ".", ""}) {
    EXPECT_EQ(text_refusal("speed", bad), std::string("--speed takes a number, not \"") + bad + "\"");
  }
  EXPECT_TRUE(std::get<bool>(option_from_text(id("timestamps"), "true").value));
  for (const char* bad : {"TRUE", "1", "yes"}) {
    EXPECT_EQ(text_refusal("timestamps", bad),
              std::string("--timestamps is true alone and takes true or false after =, not \"") + bad + "\"");
  }
}

TEST(RequestOptions, JsonValuesAreTypedStrictly) {
  // 1.0 is whole in value, yet refused: the form of the text decides, not the number.
  EXPECT_EQ(json_refusal("seed", "1.0"), "\"seed\" is 1.0; seed takes an integer, written without a fraction or an exponent");
  EXPECT_EQ(json_refusal("seed", "1e2"), "\"seed\" is 1e2; seed takes an integer, written without a fraction or an exponent");
  EXPECT_EQ(json_refusal("seed", "99999999999999999999"),
            "\"seed\" is 99999999999999999999, beyond the integers Vosquet reads; give a value the model takes");
  EXPECT_EQ(json_refusal("seed", "\"7\""), "\"seed\" is \"7\"; seed takes an integer");
  EXPECT_EQ(json_refusal("speed", "1e999"), "\"speed\" is 1e999, beyond a finite number");
  EXPECT_EQ(std::get<double>(option_from_json(id("speed"), parse_json("2")).value), 2.0);
  EXPECT_EQ(json_refusal("timestamps", "1"), "\"timestamps\" is 1; timestamps takes true or false");
  EXPECT_EQ(json_refusal("timestamps", "null"), "\"timestamps\" is null; timestamps takes true or false");
  EXPECT_EQ(json_refusal("speed", "\"" + std::string(100, 'x') + "\""),
            "\"speed\" is \"" + std::string(59, 'x') + "...; speed takes a number");
}

TEST(RequestOptions, MergedAndWritten) {
  const OptionSettings defaults = {{id("seed"), int64_t{1}}, {id("speed"), 1.0}};
  // The given speed replaces the default one and the untouched seed stays in front.
  const OptionSettings merged = merge_options(defaults, {{id("speed"), 1.2}});
  EXPECT_EQ(options_json(merged), "{\"seed\":1,\"speed\":1.2}");
  EXPECT_EQ(options_json({{id("seed"), int64_t{42}}, {id("speed"), 1.5}, {id("timestamps"), true}}),
            "{\"seed\":42,\"speed\":1.5,\"timestamps\":true}");
  // A whole double is written without a point, and from 1e17 the exponent form begins.
  EXPECT_EQ(options_json({{id("speed"), 100.0}, {id("seconds"), 1e17}}), "{\"speed\":100,\"seconds\":1e+17}");
  EXPECT_EQ(options_json({}), "{}");
  // Only the boolean is joined to its value with "=", and only the string is quoted.
  EXPECT_EQ(options_text({{id("voice"), std::string("anna")}, {id("seed"), int64_t{7}}, {id("speed"), 1.5},
                          {id("timestamps"), true}}),
            "--voice \"anna\" --seed 7 --speed 1.5 --timestamps=true");
}

}  // namespace
}  // namespace speech::worker

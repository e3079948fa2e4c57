/*
 * Pins down the format rules with literal values: the weight-type table, the storage choice and
 * its three failures, the naming of tensors, release comparison and language matching. No model
 * file is opened, so the functions that take a ModelFile are not exercised here. The storage and
 * list tests share one static Storage, whose address the specs keep.
 */
#include "speech/core/conventions.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "speech/core/error.h"

namespace speech {
namespace {

// Static because the TensorSpecs below hold its address. It lists a release for each candidate
// type, so choose_type() can reach the fallbacks without throwing.
const Storage& weight_storage() {
  static const Storage storage = storage_release_map({{GGML_TYPE_F32, "0.7.0"}, {GGML_TYPE_F16, "0.7.0"},
                                                      {GGML_TYPE_Q8_0, "0.7.0"}, {GGML_TYPE_Q6_K, "0.8.0"},
                                                      {GGML_TYPE_Q5_K, "0.8.0"}, {GGML_TYPE_Q4_K, "0.8.0"}});
  return storage;
}

TEST(WeightTypes, TableInOrderWithNamesAndReleases) {
  const auto& table = weight_types();
  ASSERT_EQ(table.size(), 6u);
  // Written out rather than derived from the table, so a change to a row or to the order has to be
  // repeated here deliberately.
  const std::vector<std::tuple<uint32_t, std::string, std::string>> expected = {
      {0, "F32", "0.7.0"}, {1, "F16", "0.7.0"}, {7, "Q8_0", "0.7.0"},
      {18, "Q6_K", "0.8.0"}, {16, "Q5_K", "0.8.0"}, {14, "Q4_K", "0.8.0"}};
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].file_type, std::get<0>(expected[i]));
    EXPECT_EQ(storage_type_name(table[i].type), std::get<1>(expected[i]));
    EXPECT_EQ(table[i].release, std::get<2>(expected[i]));
  }
  // 18 is the number of the fourth row and 2 is in no row, which shows that the lookup goes by
  // value and not by position.
  EXPECT_EQ(find_weight_type(18)->type, GGML_TYPE_Q6_K);
  EXPECT_EQ(find_weight_type(2), nullptr);
}

TEST(Storage, WeightStorageFallsBackForRowsThatDoNotFitTheBlocks) {
  const Storage& storage = weight_storage();
  // 4096 is 16 blocks of 256. Below, 96 is no multiple of 256 but is 3 blocks of 32, and 1000 is a
  // multiple of neither, which leaves F16.
  EXPECT_EQ(storage.choose_type("w", 4096, GGML_TYPE_Q4_K), GGML_TYPE_Q4_K);
  EXPECT_EQ(storage.choose_type("w", 96, GGML_TYPE_Q4_K), GGML_TYPE_Q8_0);
  EXPECT_EQ(storage.choose_type("w", 1000, GGML_TYPE_Q4_K), GGML_TYPE_F16);
  EXPECT_EQ(storage.choose_type("w", 96, GGML_TYPE_Q8_0), GGML_TYPE_Q8_0);
  EXPECT_EQ(storage.choose_type("w", 7, GGML_TYPE_F32), GGML_TYPE_F32);
  EXPECT_EQ(storage.release_of("w", GGML_TYPE_Q6_K), "0.8.0");
  EXPECT_EQ(tensor_types_text(storage.types()), "F32, F16, Q8_0, Q6_K, Q5_K or Q4_K");
}

TEST(Storage, F32AndF16Storages) {
  const Storage f32 = storage_releases_f32();
  const Storage f16 = storage_releases_flagged();
  for (const WeightType& row : weight_types()) {
    // A row of 3 values fits no quantized block, so these storages must answer with F32 or F16
    // whatever the file's weight type.
    EXPECT_EQ(f32.choose_type("n", 3, row.type), GGML_TYPE_F32);
    EXPECT_EQ(f16.choose_type("n", 3, row.type), row.type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16);
  }
  EXPECT_EQ(tensor_types_text(f32.types()), "F32");
  EXPECT_EQ(tensor_types_text(f16.types()), "F16 or F32");
}

TEST(Storage, FaultsOfAStorageAreLogicErrors) {
  // Only F32 and F16 are readable, so a Q8_0 file's first candidate has no release.
  const Storage no_q8 = storage_release_map({{GGML_TYPE_F32, "0.7.0"}, {GGML_TYPE_F16, "0.7.0"}});
  try {
    no_q8.choose_type("enc.w", 64, GGML_TYPE_Q8_0);
    // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
    FAIL();
  } catch (const std::logic_error& e) {
    // 64 values do fit Q8_0, so the failure comes from the missing release, and F16 is not tried
    // instead.
    EXPECT_STREQ(e.what(), "the storage of enc.w gives no release that reads it in Q8_0");
  }
  Storage only_q8;
  only_q8.by_file_type = {{GGML_TYPE_Q8_0, {GGML_TYPE_Q8_0}}};
  only_q8.releases = {{GGML_TYPE_Q8_0, "0.7.0"}};
  try {
    // 33 is one more than a block of 32, and there is no fallback in the list.
    only_q8.choose_type("enc.w", 33, GGML_TYPE_Q8_0);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "the storage of enc.w gives a file of Q8_0 no type whose blocks its rows of 33 values are");
  }
  try {
    // The length fits, so the only cause left is that F16 files have no row.
    only_q8.choose_type("enc.w", 32, GGML_TYPE_F16);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "the storage of enc.w says nothing of a file of F16");
  }
  EXPECT_THROW(to_ggml_shape({1, 2, 3, 4, 5}), std::logic_error);
}

TEST(TensorLists, ShapesPrefixesAndBlocks) {
  const Storage& storage = weight_storage();
  EXPECT_EQ(to_ggml_shape({1024, 80}), (Shape{1024, 80, 1, 1}));
  EXPECT_EQ(to_ggml_shape({}), (Shape{1, 1, 1, 1}));

  std::vector<TensorSpec> list;
  add_block_specs(list, "blk.", 2, {{"attn.weight", {4, 4, 1, 1}, &storage}, {"", {4, 1, 1, 1}, &storage}});
  std::vector<std::string> names;
  for (const auto& expected : list) names.push_back(expected.name);
  // The names run block by block, not spec by spec, and the empty name yields the prefix and index
  // without a trailing dot.
  EXPECT_EQ(names, (std::vector<std::string>{"blk.0.attn.weight", "blk.0", "blk.1.attn.weight", "blk.1"}));

  // Appends to the list already filled above, so back() is the new entry.
  add_prefixed_specs(list, "enc.", {{"norm", {8, 1, 1, 1}, &storage}});
  EXPECT_EQ(list.back().name, "enc.norm");
  EXPECT_EQ(list.back().shape, (Shape{8, 1, 1, 1}));
  // Compares addresses: the spec must refer to the same Storage, not to an equal copy.
  EXPECT_EQ(list.back().storage, &storage);
}

TEST(Releases, ParseAcceptsOnlyThreeShortDecimalParts) {
  EXPECT_EQ(parse_release("0.8.11"), (std::array<uint32_t, 3>{0, 8, 11}));
  // Covers leading zeros and the longest part allowed, nine digits.
  EXPECT_EQ(parse_release("007.000000000.999999999"), (std::array<uint32_t, 3>{7, 0, 999999999}));
  for (const char* bad : {"0.8", "0.8.11.1", "0..1", "v0.8.11", "0.8.1234567890", "", "0.8.", ".8.1", "0.8.1a",
                          "0.-8.1"}) {
    EXPECT_FALSE(parse_release(bad)) << bad;
  }
}

TEST(Releases, LaterCompareNumbersInOrderAndRefuseBadTexts) {
  EXPECT_TRUE(is_later_release("0.9.0", "0.8.11"));
  EXPECT_TRUE(is_later_release("0.8.12", "0.8.11"));
  EXPECT_FALSE(is_later_release("0.8.2", "0.8.11"));  // numbers, not texts
  EXPECT_FALSE(is_later_release("0.8.11", "0.8.11"));
  EXPECT_TRUE(is_later_release("1.0.0", "0.99.99"));
  try {
    is_later_release("0.9.0", "0.8");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::model_file);
    EXPECT_STREQ(e.what(), "\"0.8\" is not a release of Vosquet, MAJOR.MINOR.PATCH");
    // Empty because this Error is made without naming a parameter.
    EXPECT_EQ(e.parameter(), "");
  }
  // Tied to the current release, so it has to change along with the version.
  EXPECT_STREQ(speech_version(), "0.8.11");
}

TEST(Languages, RequestedLanguageNamesModelLanguage) {
  EXPECT_TRUE(starts_with_ignoring_case("en-US", "en"));
  EXPECT_TRUE(starts_with_ignoring_case("EN", "en"));
  EXPECT_TRUE(starts_with_ignoring_case("en", "en"));
  EXPECT_TRUE(starts_with_ignoring_case("zh-Hant-TW", "zh"));
  EXPECT_FALSE(starts_with_ignoring_case("eng", "en"));
  EXPECT_FALSE(starts_with_ignoring_case("en_US", "en"));
  EXPECT_FALSE(starts_with_ignoring_case("e", "en"));
  EXPECT_TRUE(is_auto("AUTO"));
  EXPECT_TRUE(is_auto("Auto"));
  // The '-' would satisfy the prefix rule; the length test in is_auto() is what refuses it.
  EXPECT_FALSE(is_auto("auto-"));
  EXPECT_FALSE(is_auto("aut"));
}

}  // namespace
}  // namespace speech

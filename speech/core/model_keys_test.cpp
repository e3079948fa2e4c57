/*
 * Checks the head writer by recording each key it emits as a line of text and comparing the whole
 * list with an expected one. A table of cases starts from one recognition head and varies the
 * optional keys and the place of the layout pair. The expected lists are joined from shared
 * pieces, so a case spells out just what differs.
 */
#include "speech/core/model_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace speech {
namespace {

// Each key as "name=value", arrays joined by commas, in the order written.
class Recorded : public KeySink {
 public:
  std::vector<std::string> lines;
  void u32(const std::string& name, uint64_t value) override { lines.push_back(name + "=" + std::to_string(value)); }
  void string(const std::string& name, const std::string& value) override { lines.push_back(name + "=" + value); }
  void strings(const std::string& name, const std::vector<std::string>& values) override {
    std::string joined;
    // The comma goes in front of a value once something has been joined, so {"en", "zh"} gives
    // "en,zh" with none trailing.
    for (const std::string& v : values) joined += (joined.empty() ? "" : ",") + v;
    lines.push_back(name + "=[" + joined + "]");
  }
};

// Leaves finetune, version, layout, file_type and layout_after_general at their defaults; the
// cases build on that, expecting speech.layout=1 and general.file_type=0 and no line for the two
// unset optionals.
ModelHead recognition_head() {
  ModelHead head;
  head.architecture = "qwen3-asr";
  head.required_release = "0.8.0";
  head.general = {.name = "Qwen3-ASR-0.6B",
                  .organization = "Qwen",
                  .basename = "Qwen3-ASR",
                  .size_label = "0.6B",
                  .license = "apache-2.0",
                  .repo_url = "https://huggingface.co/Qwen/Qwen3-ASR-0.6B",
                  .revision = "5eb144179a02acc5e5ba31e748d22b0cf3e303b0"};
  head.speech = {.task = "recognition", .language_use = "steers", .sample_rate = 16000, .languages = {{"en", "zh"}}};
  return head;
}

TEST(ModelHead, WritesEveryFamilysSharedKeysInTheConvertersOrder) {
  const std::vector<std::string> general = {
      "general.name=Qwen3-ASR-0.6B",
      "general.organization=Qwen",
      "general.basename=Qwen3-ASR",
      "general.size_label=0.6B",
      "general.license=apache-2.0",
      "general.source.repo_url=https://huggingface.co/Qwen/Qwen3-ASR-0.6B",
      "general.source.url=https://huggingface.co/Qwen/Qwen3-ASR-0.6B/tree/5eb144179a02acc5e5ba31e748d22b0cf3e303b0",
      "general.file_type=0"};
  // Flattens the pieces in the order given, so the order of the arguments is the key order a case
  // expects.
  const auto joined = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<std::string> layout = {"speech.layout=1", "speech.requires=0.8.0"};

  struct Case {
    const char* name;
    ModelHead head;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;
  cases.push_back({"recognition", recognition_head(),
                   joined({{"general.architecture=qwen3-asr"}, layout, general,
                           {"speech.task=recognition", "speech.language_use=steers", "speech.sample_rate=16000",
                            "general.languages=[en,zh]"}})});
  {
    ModelHead head = recognition_head();
    head.general.finetune = "CustomVoice";
    head.general.version = "v2";
    std::vector<std::string> with = general;
    // Index 4 is just past the name, organization, basename and size label, so the two lines land
    // before the license. Adding a line ahead of them in the shared list means moving this offset.
    with.insert(with.begin() + 4, {"general.finetune=CustomVoice", "general.version=v2"});
    cases.push_back({"finetune and version after the size label", head,
                     joined({{"general.architecture=qwen3-asr"}, layout, with,
                             {"speech.task=recognition", "speech.language_use=steers", "speech.sample_rate=16000",
                              "general.languages=[en,zh]"}})});
  }
  {
    ModelHead head = recognition_head();
    // Assigning a whole new block also clears the language use and the languages set by
    // recognition_head, so neither key may appear.
    head.speech = {.task = "detection", .sample_rate = 16000};
    head.layout_after_general = true;
    cases.push_back({"detection, its layout after the general block", head,
                     joined({{"general.architecture=qwen3-asr"}, general, layout,
                             {"speech.task=detection", "speech.sample_rate=16000"}})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case keeps lines from an earlier one out of the comparison.
    Recorded sink;
    write_model_head(sink, c.head);
    // Comparing whole vectors makes a missing, extra or misplaced key fail, as well as a wrong
    // value.
    EXPECT_EQ(sink.lines, c.lines);
  }
}

}  // namespace
}  // namespace speech

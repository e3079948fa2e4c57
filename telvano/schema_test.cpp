/*
 * Tests the strict rewrite against a table of exact outputs and the validator against two outside
 * judges. The first judge is ajv, run through node on the pairs in kCases; the second is the JSON
 * Schema test suite installed on the machine. Both are needed for a passing run, because the tests
 * fail when they are missing.
 */
#include "telvano/schema.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::telvano {
namespace {

// Gives the rewritten schema as text, or the message after "error:", so that one table can hold
// both successes and failures.
std::string Strict(const std::string& schema, bool full) {
  auto r = StrictSchema(Json::parse(schema), full);
  return r ? JsonText(*r) : "error:" + r.error()->Message();
}

TEST(StrictSchema, NodeRules) {
  struct Case {
    std::string in;
    bool full;
    // Compared character by character, so the keys at each level have to be written in sorted
    // order.
    std::string want;
  };
  // The rows go from closing objects, through defaults and allOf, to references. In the cyclic
  // row, p expands A, whose property n points to A again with a sibling, and that repeat is the
  // error. In the last row a~1b finds the key "a/b" and a~01 finds "a~1", which fails if the two
  // escapes are decoded in the wrong order.
  std::vector<Case> cases = {
      {R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"object","properties":{"x":{}}}}})", true,
       R"({"additionalProperties":false,"properties":{"a":{"additionalProperties":false,"properties":{"x":{}},"required":["x"],"type":"object"},"b":{"type":"string"}},"required":["a","b"],"type":"object"})"},
      {R"({"type":"object","properties":{"b":{},"a":{}}})", false,
       R"({"additionalProperties":false,"properties":{"a":{},"b":{}},"type":"object"})"},
      {R"({"items":{"type":"object"},"anyOf":[{"type":"object"}],"$defs":{"D":{"type":"object"}}})", false,
       R"({"$defs":{"D":{"additionalProperties":false,"type":"object"}},"anyOf":[{"additionalProperties":false,"type":"object"}],"items":{"additionalProperties":false,"type":"object"}})"},
      {R"({"type":"object","additionalProperties":true})", true, R"({"additionalProperties":true,"type":"object"})"},
      {R"({"type":["object","null"]})", true, R"({"type":["object","null"]})"},
      {R"({"properties":{"a":{"default":null},"b":{"default":3}}})", true,
       R"({"properties":{"a":{},"b":{"default":3}},"required":["a","b"]})"},
      {R"({"allOf":[{"type":"string"}],"type":"number"})", true, R"({"type":"string"})"},
      {R"({"allOf":[{"type":"string"},{"minLength":1}]})", true, R"({"allOf":[{"type":"string"},{"minLength":1}]})"},
      {R"({"$defs":{"A":{"type":"string"}},"properties":{"p":{"$ref":"#/$defs/A"}}})", true,
       R"({"$defs":{"A":{"type":"string"}},"properties":{"p":{"$ref":"#/$defs/A"}},"required":["p"]})"},
      {R"({"$defs":{"A":{"type":"string"}},"properties":{"p":{"$ref":"#/$defs/A","description":"d"}}})", true,
       R"({"$defs":{"A":{"type":"string"}},"properties":{"p":{"description":"d","type":"string"}},"required":["p"]})"},
      {R"({"$defs":{"A":{"properties":{"n":{"$ref":"#/$defs/A","description":"again"}}}},"properties":{"p":{"$ref":"#/$defs/A","description":"d"}}})",
       true, "error:cyclic schema reference with siblings: #/$defs/A"},
      {R"({"properties":{"p":{"$ref":"other.json#/x","description":"d"}}})", true,
       "error:unsupported schema reference: other.json#/x"},
      {R"({"properties":{"p":{"$ref":"#/$defs/none","description":"d"}}})", true,
       "error:invalid schema reference: #/$defs/none"},
      {R"({"$defs":{"a/b":{"type":"string"},"a~1":{"type":"integer"}},"properties":{"p":{"$ref":"#/$defs/a~1b","title":"t"},"q":{"$ref":"#/$defs/a~01","title":"t"}}})",
       true,
       R"({"$defs":{"a/b":{"type":"string"},"a~1":{"type":"integer"}},"properties":{"p":{"title":"t","type":"string"},"q":{"title":"t","type":"integer"}},"required":["p","q"]})"},
  };
  // The input is printed on a mismatch, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(Strict(c.in, c.full), c.want) << c.in;
  // The first row changes at two levels, which makes it a good probe that the caller's schema is
  // left as it was.
  Json original = Json::parse(cases[0].in);
  Json kept = original;
  (void)StrictSchema(original, true);
  EXPECT_EQ(original, kept);
}

TEST(ValidateOutput, ExternalReferenceFailsWithTheLoadersMessage) {
  // The address must not be fetched: the reference has to fail because it is not registered. The
  // text is searched for within the message, so wording around it may differ.
  Err err = ValidateOutput(Json::parse(R"({"$ref":"https://example.com/s.json"})"), Json(1));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("external schema reference is not registered: https://example.com/s.json"),
            std::string::npos);
  // JSON Schema goes by the value and not by its spelling, so 2.0 is an integer and 2.5 is not.
  EXPECT_EQ(ValidateOutput(Json::parse(R"({"type":"integer"})"), Json(2.0)), nullptr);
  EXPECT_NE(ValidateOutput(Json::parse(R"({"type":"integer"})"), Json(2.5)), nullptr);
}

// Pairs of (schema, value) checked by us and by ajv's 2020-12 validator.
const char* kCases = R"([
 [{"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false}, {"a":"x"}],
 [{"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false}, {"a":"x","b":1}],
 [{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}, {}],
 [{"type":"array","prefixItems":[{"type":"integer"}],"items":{"type":"string"}}, [1,"a","b"]],
 [{"type":"array","prefixItems":[{"type":"integer"}],"items":{"type":"string"}}, [1,2]],
 [{"type":"array","contains":{"const":3},"minContains":2}, [3,1,3]],
 [{"type":"array","contains":{"const":3},"maxContains":1}, [3,1,3]],
 [{"type":"array","uniqueItems":true}, [1,1.0]],
 [{"type":"array","uniqueItems":true}, [{"a":1},{"a":2}]],
 [{"allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false}, {"a":1}],
 [{"allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false}, {"a":1,"b":2}],
 [{"anyOf":[{"properties":{"a":{"type":"integer"}}},{"properties":{"b":{}}}],"unevaluatedProperties":false}, {"a":"x","b":1}],
 [{"if":{"properties":{"k":{"const":"n"}}},"then":{"required":["n"]},"else":{"required":["s"]}}, {"k":"n","s":1}],
 [{"if":{"properties":{"k":{"const":"n"}}},"then":{"required":["n"]},"else":{"required":["s"]}}, {"k":"z","s":1}],
 [{"oneOf":[{"type":"integer"},{"minimum":2}]}, 3],
 [{"oneOf":[{"type":"integer"},{"minimum":2}]}, 1],
 [{"not":{"type":"string"}}, "s"],
 [{"$defs":{"pos":{"type":"number","exclusiveMinimum":0}},"type":"array","items":{"$ref":"#/$defs/pos"}}, [1,2,0]],
 [{"$defs":{"pos":{"type":"number","exclusiveMinimum":0}},"type":"array","items":{"$ref":"#/$defs/pos"}}, [1,2,0.5]],
 [{"$ref":"#/$defs/a","$defs":{"a":{"$anchor":"A","maxLength":2}},"minLength":1}, ""],
 [{"$ref":"#A","$defs":{"a":{"$anchor":"A","maxLength":2}}}, "abc"],
 [{"type":"string","pattern":"^[a-z]+$","minLength":2}, "ab"],
 [{"type":"string","pattern":"^[a-z]+$"}, "aB"],
 [{"type":"string","maxLength":2}, "日本語"],
 [{"type":"string","format":"email"}, "not an email"],
 [{"type":"number","multipleOf":0.25}, 0.75],
 [{"type":"number","multipleOf":0.25}, 0.7],
 [{"type":"number","maximum":3,"exclusiveMaximum":3}, 3],
 [{"propertyNames":{"maxLength":2}}, {"abc":1}],
 [{"dependentRequired":{"a":["b"]}}, {"a":1}],
 [{"dependentSchemas":{"a":{"required":["c"]}}}, {"a":1,"c":2}],
 [{"patternProperties":{"^x":{"type":"integer"}},"additionalProperties":false}, {"x1":1,"x2":"s"}],
 [{"type":"array","items":false,"prefixItems":[{}],"unevaluatedItems":false}, [1]],
 [{"type":"array","prefixItems":[{}],"unevaluatedItems":{"type":"string"}}, [1,"a",2]],
 [{"enum":[1,"a",null,{"k":[1]}]}, {"k":[1.0]}],
 [{"minProperties":1,"maxProperties":1}, {"a":1,"b":2}],
 [{"$dynamicAnchor":"node","type":"object","properties":{"kids":{"type":"array","items":{"$dynamicRef":"#node"}}}}, {"kids":[{"kids":[]}]}],
 [{"$dynamicAnchor":"node","type":"object","properties":{"kids":{"type":"array","items":{"$dynamicRef":"#node"}}}}, {"kids":[1]}]
])";

// Runs ajv once over all pairs, reads back one verdict per line and compares each with
// ValidateOutput. A pair added to kCases needs no expected result, as ajv supplies it.
TEST(ValidateOutput, VerdictsMatchAjv) {
  // Under node, argv[2] is the first argument after the script, here the file of cases. Each pair
  // gets a new Ajv, so anchors of one schema cannot clash with another's. With validateFormats
  // off, "not an email" passes the email format, and our validator has to agree.
  std::string script = std::string("const Ajv=require('") + TOVAMI_NODE_MODULES +
                       "/ajv/dist/2020').default;const cases=require(process.argv[2]);"
                       "for(const [s,v] of cases){const ajv=new Ajv({strict:false,validateFormats:false});"
                       "console.log(ajv.validate(s,v)?'valid':'invalid');}";
  testsupport::TempDir temp("tovami-ajv");
  const std::filesystem::path dir = temp.Path();
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before node reads it.
  std::ofstream(dir / "cases.json") << kCases;
  std::ofstream(dir / "check.js") << script;
  // The quotes keep a temporary path with spaces together as one argument.
  std::string cmd = "node '" + (dir / "check.js").string() + "' '" + (dir / "cases.json").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end before the close, so node cannot block on a full pipe. A nonzero
  // status covers a missing node, a missing ajv and a script that throws.
  int rc = pclose(p);
  ASSERT_EQ(rc, 0) << out;
  // Both sides read the same text, so verdict line i belongs to cases[i].
  Json cases = *DecodeJson(kCases);
  std::istringstream lines(out);
  std::string verdict;
  std::size_t i = 0;
  int invalid = 0;
  for (; std::getline(lines, verdict) && i < cases.size(); ++i) {
    // No error means valid. Some pairs that are easy to get wrong: 3 matches both branches of the
    // oneOf and is invalid, while 1 matches only the first and is valid; the three characters of
    // "日本語" exceed maxLength 2, counted as characters and not as bytes; 1 and 1.0 are equal and so
    // break uniqueItems.
    Err err = ValidateOutput(cases[i][0], cases[i][1]);
    EXPECT_EQ(err == nullptr ? "valid" : "invalid", verdict) << JsonText(cases[i]) << " " << support::MessageOf(err);
    invalid += verdict == "invalid";
  }
  // Fewer verdict lines than pairs would end the loop early and go unnoticed without this.
  EXPECT_EQ(i, cases.size());
  // Counts ajv's own rejections, so a run in which everything is called valid does not pass as
  // agreement.
  EXPECT_GT(invalid, 5);
}

TEST(ValidateOutput, Draft07SuiteThroughSchemaKeyword) {
  // The iterator below does not descend, so the tests in subdirectories of this folder are not
  // run.
  std::filesystem::path dir = "/usr/share/json-schema-test-suite/tests/draft7";
  // A missing suite is a failure and not a silent skip.
  ASSERT_TRUE(std::filesystem::exists(dir));
  // refRemote needs the suite's remote documents; definitions checks against the meta-schema
  // by address; neither can resolve here by design.
  std::set<std::string> skip = {"refRemote.json", "definitions.json"};
  int checked = 0, wrong = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json" || skip.count(entry.path().filename().string())) continue;
    Json groups = Json::parse(testsupport::ReadFile(entry.path()));
    for (const auto& g : groups) {
      // A copy, because the draft keyword is added to it next.
      Json schema = g["schema"];
      // Without this keyword the validator would apply draft 2020-12. A boolean schema has no room
      // for a keyword, so true becomes an object with no constraints and false becomes one with
      // "not":{}, which rejects every value.
      if (schema.is_object()) schema["$schema"] = "http://json-schema.org/draft-07/schema#";
      else schema = schema.get<bool>() ? Json::parse(R"({"$schema":"http://json-schema.org/draft-07/schema#"})")
                                        : Json::parse(R"({"$schema":"http://json-schema.org/draft-07/schema#","not":{}})");
      std::string s = JsonText(schema);
      // The search runs on the serialized text and relies on there being no space after the colon.
      // The added "$schema" address does not match, as its key is different.
      if (s.find("\"$ref\":\"http") != std::string::npos) continue;  // remote documents
      for (const auto& t : g["tests"]) {
        bool want = t["valid"].get<bool>();
        bool got = ValidateOutput(schema, t["data"]) == nullptr;
        ++checked;
        if (got != want) {
          ++wrong;
          // Records the failure and carries on, so one run lists every mismatch with its file,
          // group and test.
          ADD_FAILURE() << entry.path().filename() << ": " << g["description"] << " / " << t["description"];
        }
      }
    }
  }
  // Guards against a pass on an empty folder or on filters that skip nearly everything.
  EXPECT_GT(checked, 350);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tovami::telvano

/*
 * Checks the classification rule by rule with a table of facts and expected decisions, then the
 * caret host list by raw control-type number.
 */
#include "desktop/infrastructure/focusclass/focusclass.h"

#include <gtest/gtest.h>

namespace tovami::focusclass {
namespace {

struct Case {
  const char* name;
  FieldFacts facts;
  Decision want;
};

TEST(DecideWindows, RulesInOrder) {
  // Starts from all-default facts, so each row sets only the facts it is about.
  auto facts = [](auto fill) { FieldFacts f; fill(f); return f; };
  // Rows that also set a later rule's fact test the order: a password beats a text edit, and so
  // does a read-only value. The three expected flags are editable, secure and decided.
  const Case cases[] = {
      {"password wins", facts([](FieldFacts& f) { f.Password = true; f.HasTextEdit = true; }), {false, true, true}},
      {"value writable", facts([](FieldFacts& f) { f.HasValue = true; }), {true, false, true}},
      {"value read-only before text edit",
       facts([](FieldFacts& f) { f.HasValue = f.ValueReadOnly = f.HasTextEdit = true; }), {false, false, true}},
      {"text edit", facts([](FieldFacts& f) { f.HasTextEdit = true; }), {true, false, true}},
      {"text known writable", facts([](FieldFacts& f) { f.HasText = f.TextReadOnlyKnown = true; }), {true, false, true}},
      {"caret editable", facts([](FieldFacts& f) { f.CaretEditable = true; }), {true, false, true}},
      {"text known read-only",
       facts([](FieldFacts& f) { f.HasText = f.TextReadOnlyKnown = f.TextReadOnly = true; }), {false, false, true}},
      {"text unknown", facts([](FieldFacts& f) { f.HasText = true; }), {false, false, false}},
      {"caret failed", facts([](FieldFacts& f) { f.CaretFailed = true; f.ControlType = kControlButton; }), {false, false, false}},
      {"bare edit", facts([](FieldFacts& f) { f.ControlType = kControlEdit; }), {false, false, false}},
      {"bare document", facts([](FieldFacts& f) { f.ControlType = kControlDocument; }), {false, false, false}},
      {"bare button", facts([](FieldFacts& f) { f.ControlType = kControlButton; }), {false, false, true}},
  };
  // Names the row on a mismatch and goes on with the rest.
  for (const auto& c : cases) EXPECT_EQ(DecideWindows(c.facts), c.want) << c.name;
}

TEST(WindowsCaretHost, ListedTypesOnly) {
  for (int t : {50003, 50004, 50007, 50020, 50025, 50026, 50029, 50030, 50033, 50036})
    EXPECT_TRUE(WindowsCaretHost(t)) << t;
  // 50005 and 50032 lie between listed numbers, so a plain range check would not pass.
  for (int t : {0, 50000, 50005, 50032}) EXPECT_FALSE(WindowsCaretHost(t)) << t;
}

}  // namespace
}  // namespace tovami::focusclass

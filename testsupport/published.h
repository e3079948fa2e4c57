// Where the tests that read the publishers' files find them: the design folder kept beside the
// tree (shared/design in the tree's folder or one above it), holding published-files.md (the
// facts of the publishers' repositories) and published/ (their small files verbatim, which the
// tiny checkpoints copy). A plain clone has neither: such a test says so in one line and is
// skipped, unless TOVAMI_REQUIRE_PUBLISHED=1 (CI), where it fails instead.
#pragma once

#include <string>

namespace tovami::testsupport {

// $TOVAMI_DESIGN_DIR, else the first shared/design holding published-files.md in the tree's
// folder ($TOVAMI_SOURCE_DIR, else the working folder) or one above it; empty when none.
std::string DesignFolder();

// $TOVAMI_PUBLISHED, else the first shared/design/published above the tree, as
// reference/common/synthetic.py finds it; empty when none.
std::string PublishedFolder();

// Empty when the facts (DesignFolder()/published-files.md) are there; else the line that says
// what was looked for and where.
std::string PublishedFactsMissing();
// The same for the publishers' files (PublishedFolder()).
std::string PublishedFilesMissing();

// TOVAMI_REQUIRE_PUBLISHED=1: a test that misses them fails rather than skips.
bool PublishedRequired();

}  // namespace tovami::testsupport

// At the start of a test (or its fixture's SetUp): skips it with the line `missing` gives, or
// fails it where they are required. GoogleTest's macros: test files alone include this use.
#define TOVAMI_NEEDS_PUBLISHED(missing)                                                         \
  do {                                                                                          \
    const std::string tovami_missing_ = (missing);                                              \
    if (!tovami_missing_.empty()) {                                                             \
      if (::tovami::testsupport::PublishedRequired()) GTEST_FAIL() << tovami_missing_;          \
      GTEST_SKIP() << tovami_missing_;                                                          \
    }                                                                                           \
  } while (false)

#pragma once
// How tests read a refusal: a model file's message alone, without the file's path in front and
// the advice that ends it, so that a table of cases holds just the sentences that differ, and an
// engine Error checked whole. For test programs only (it checks with GoogleTest).

#include <gtest/gtest.h>

#include <string>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

// `message` without "<path>: " in front and "; <advice>" behind, where they are. With `path_as`,
// every mention of the path is written as that text instead of the front being taken off.
inline std::string without_path_and_advice(std::string message, const std::string& path, const std::string& advice,
                                           const std::string& path_as = "") {
  if (!path_as.empty()) {
    for (size_t at = message.find(path); at != std::string::npos; at = message.find(path, at + path_as.size())) {
      message.replace(at, path.size(), path_as);
    }
  } else if (message.rfind(path + ": ", 0) == 0) {
    message = message.substr(path.size() + 2);
  }
  const std::string tail = "; " + advice;
  if (message.size() > tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0) {
    message.resize(message.size() - tail.size());
  }
  return message;
}

// `w` written to a file of its own and opened with `layout`: empty when it opens, else the
// refusal's message as without_path_and_advice gives it. A refusal must be a model-file error
// that names no option.
inline std::string layout_refusal(const GgufWriter& w, const Layout& layout, const std::string& path_as = "") {
  TempDir dir;
  const std::string path = w.write_to(dir.path(), "m.gguf");
  try {
    ModelFile::open(path, layout);
    return "";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::model_file) << e.what();
    EXPECT_EQ(e.parameter(), "") << e.what();
    return without_path_and_advice(e.message(), path, layout.advice, path_as);
  }
}

// Whether `run` throws an engine Error of `code` that names `parameter` and says `message`; for
// EXPECT_TRUE, which then shows what was thrown instead. Any other exception goes on up.
template <class Run>
::testing::AssertionResult raises_error(Run&& run, ErrorCode code, const std::string& parameter,
                                        const std::string& message) {
  const auto said = [](ErrorCode c, const std::string& p, const std::string& m) {
    return "code " + std::to_string(static_cast<int>(c)) + " naming \"" + p + "\": " + m;
  };
  try {
    run();
  } catch (const Error& e) {
    if (e.code() == code && e.parameter() == parameter && e.message() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "it raised " << said(e.code(), e.parameter(), e.message()) << "\nwanted "
                                         << said(code, parameter, message);
  }
  return ::testing::AssertionFailure() << "it raised nothing; wanted " << said(code, parameter, message);
}

}  // namespace speech::fixtures

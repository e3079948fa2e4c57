// For the export tests: the member names of a ZIP archive as Python's zipfile reads them, after
// its own check of every member.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/testing/file_run.h"
#include "testsupport/files.h"

namespace tovami::bootstrap::testing {

// The sorted names, one a line; none when Python could not read the archive. `scratch` is a
// folder for the run's output files.
inline std::optional<std::string> ArchiveNames(const std::string& archive, const std::string& scratch) {
  platform::testing::FileRun run;
  run.program = TOVAMI_PYTHON;
  run.args = {"-c",
              "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
              "print('\\n'.join(sorted(z.namelist())))",
              archive};
  run.input = "/dev/null";
  run.output = scratch + "/out";
  run.error = scratch + "/err";
  if (platform::testing::RunWithFiles(run) != 0) return std::nullopt;
  return testsupport::ReadFile(run.output);
}

}  // namespace tovami::bootstrap::testing

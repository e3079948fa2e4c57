// Whole files as byte strings, for tests that write inputs and read back what was written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovami::testsupport {

// The file's bytes; empty when it cannot be read (a test then fails on what it expected).
std::string ReadFile(const std::filesystem::path& path);

// Writes the bytes as the whole file, replacing what was there; false when it cannot be written.
bool WriteFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tovami::testsupport

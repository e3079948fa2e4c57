// File helpers shared by the model-file reader, the quantizer and the voice-file writers. Paths
// travel as UTF-8 text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

struct gguf_context;

namespace speech {

std::filesystem::path fs_path(const std::string& utf8);
std::string utf8_of(const std::filesystem::path& path);
// Seeks to a 64-bit offset from the start; false when the offset cannot be reached.
bool seek_to(FILE* file, uint64_t offset);
// Pushes the written bytes to the disk, so that a rename never exposes an unwritten file.
bool sync_file(FILE* file);
// A name beside `target` for a file written whole and then renamed onto it, so that the rename
// stays on one file system.
std::filesystem::path temporary_beside(const std::filesystem::path& target);
// Writes `gguf` under a temporary name, pushes it to the disk and renames it onto `path`, so that
// a failure leaves an earlier file there whole. Throws an io Error naming `parameter` ("cannot
// write <path>; check that its folder exists and is writable"), the temporary file removed.
void write_gguf_renamed(const gguf_context* gguf, const std::string& path, const std::string& parameter);

}  // namespace speech

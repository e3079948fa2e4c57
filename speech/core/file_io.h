// File helpers shared by the model-file reader and the quantizer. Paths travel as UTF-8 text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace speech {

std::filesystem::path fs_path(const std::string& utf8);
std::string utf8_of(const std::filesystem::path& path);
// Seeks to a 64-bit offset from the start; false when the offset cannot be reached.
bool seek_to(FILE* file, uint64_t offset);
// Pushes the written bytes to the disk, so that a rename never exposes an unwritten file.
bool sync_file(FILE* file);

}  // namespace speech

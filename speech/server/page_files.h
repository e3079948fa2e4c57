// The page's files, compiled into the program from speech/server/page at build time.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace speech::server {

struct PageFile {
  const char* name;
  const unsigned char* bytes;
  size_t length;
};

// In the order of the page's file table; only those the page folder held at build time.
const std::vector<PageFile>& page_files();
// An exact, whole-name match.
const PageFile* find_page_file(std::string_view name);

}  // namespace speech::server

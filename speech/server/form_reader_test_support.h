// What the form reader's tests and its fuzz target share: a body read through a FormReader in
// pieces of a given size, with the parts it found.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "speech/server/form_reader.h"

namespace speech::server::testing_support {

struct FormRead {
  std::vector<FormPartHead> heads;
  std::vector<std::string> contents;
  bool ok = true;
  bool finished = false;
};

// The parts of `body` fed in writes of `piece` bytes; past `most_parts` parts the reader is told
// to stop. Content before any head is a fault of the reader, and aborts.
inline FormRead read_form(const std::string& boundary, std::string_view body, size_t piece,
                          size_t most_parts = std::numeric_limits<size_t>::max()) {
  FormRead out;
  FormReader reader(
      boundary,
      [&](const FormPartHead& head) {
        out.heads.push_back(head);
        out.contents.emplace_back();
        return out.heads.size() < most_parts;
      },
      [&](const char* data, size_t size) {
        if (out.contents.empty()) std::abort();
        out.contents.back().append(data, size);
        return true;
      });
  for (size_t at = 0; at < body.size() && out.ok; at += piece) {
    // A copy of its own, so that a read past the piece is a read past its end.
    const std::string part(body.substr(at, piece));
    out.ok = reader.feed(part.data(), part.size());
  }
  out.finished = reader.finished();
  return out;
}

}  // namespace speech::server::testing_support

#include "speech/import/import.h"

#include <stdexcept>

namespace speech::import {

bool import_checkpoint(const import_request& request, const import_progress&) {
  throw std::runtime_error("speech import cannot read " + request.folder + " yet; convert it with reference/" +
                           (request.family.empty() ? std::string("<family>") : request.family) +
                           "/convert.py and then speech quantize");
}

std::string detect_family(const std::string& folder) {
  throw std::runtime_error("speech import cannot tell the family of " + folder + " yet; give it with --family");
}

std::vector<std::string> imported_families() { return {}; }

}  // namespace speech::import

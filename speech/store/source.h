// Making a catalogue file on this machine from its model's source: the publisher's files
// fetched into the sources folder with resume, each checked by size and SHA-256, then imported
// into the file, which is recorded with the digest computed at import and moved into place
// under that digest like a fetched file; the sources are removed once it is there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "speech/store/catalog.h"
#include "speech/store/fetch.h"

namespace speech::store {

struct PullOptions {
  bool keep_sources = false;
};

// Where the source's files are: hub_base(), or the deployment's GitHub address.
std::string source_base(const CatalogSource& source);
// <hub>/<repository>/resolve/<revision>/<file>, or <github>/<repository>/raw/<revision>/<path>.
std::string source_url(const CatalogSource& source, const SourceFile& file);
// <model folder>/sources/<owner>--<name>/<revision>.
std::string sources_folder(const CatalogSource& source);
// The record of an imported catalogue file: <model folder>/<owner>--<name>/imported/<file>.json.
std::string record_path(const CatalogPin& pin);
// The SHA-256 the record gives the file when it was imported from the model's present source;
// empty when it was not.
std::string recorded_digest(const CatalogPin& pin);
// The same from a record's text: its digest when it names `file` made from `source_id`
// ("<repository>@<revision>"); empty for anything else, a damaged record included.
std::string record_digest(std::string_view text, const std::string& file, const std::string& source_id);
// The bytes of the source's files in the sources folder, whole or partly fetched.
uint64_t source_bytes_here(const CatalogSource& source);
// Removes them, each under its lock, with the folders they leave empty; the bytes removed.
uint64_t remove_source_files(const CatalogSource& source);
// Fetches, checks and imports; prints its progress on stderr and gives the file's path.
std::string pull_source_and_report(const CatalogPin& pin, const PullOptions& options);
// The catalogue file in place as `speech serve NAME` and `speech pull` get it (fetched under its
// digest, or made from its model's source), saying nothing on stderr: its lines go to `note`,
// the bytes fetched to `progress`; the work stops when `progress` or, during an import,
// `carry_on` gives false.
std::string get_model_file(const CatalogPin& pin, const FetchProgress& progress, const FetchNote& note,
                           const std::function<bool()>& carry_on);

}  // namespace speech::store

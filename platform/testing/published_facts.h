// The tables of the design folder's published-files.md (the publishers' repositories, revisions,
// files, sizes and SHA-256), read for tests that compare built-in pins with those facts.
// Standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovami::platform::testing {

// One Markdown table: the heading above it, its column names and its rows of trimmed cells
// (a row with fewer cells than columns is padded with empty ones).
struct FactsTable {
  std::string heading;  // the nearest heading line above, without its '#'s
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  // The index of the first column whose name starts with `prefix`, or -1.
  int Column(const std::string& prefix) const;
};

// Every table of a Markdown text, in order.
std::vector<FactsTable> ParseFactsTables(const std::string& markdown);

// A file of a hub repository at a revision, as a table row states it. Size and digest are
// absent where the row gives none exactly (a "not seen", an abbreviated or an "expected" value).
struct PublishedFile {
  std::string repository;  // "Owner/Name"
  std::string revision;    // 40 hexadecimal digits
  std::string file;        // path inside the repository
  std::optional<std::uint64_t> size;
  std::string sha256;      // 64 lower-case hexadecimal digits, or empty
  std::string sources;     // the row's "Sources" cell, e.g. "3 listings"
};

// The rows of every table that names files of a hub repository: the repository and revision
// come from the table's heading ("Owner/Name — revision `…`") or from a "Repo @ revision"
// column ("Owner/Name @ `…`", "″" repeating the row above). Rows whose File cell names several
// files, or that are not a file of a repository, are left out.
std::vector<PublishedFile> PublishedFiles(const std::vector<FactsTable>& tables);

// The files of `repository` (at any revision it is listed with).
std::vector<PublishedFile> FilesOf(const std::vector<PublishedFile>& all, const std::string& repository);

// The design folder: $TOVAMI_DESIGN_DIR, else the first "shared/design" holding
// published-files.md in the source tree's parent folders; empty when there is none.
std::string DesignDir();

// The tables of DesignDir()/published-files.md; throws std::runtime_error when it cannot be read.
std::vector<FactsTable> ReadPublishedFacts();

}  // namespace tovami::platform::testing

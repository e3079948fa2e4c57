/*
 * Turns the Markdown of published-files.md into a list of files with their repository, revision,
 * size and digest. ParseFactsTables splits the text into tables, each with the heading above it,
 * and PublishedFiles then picks the tables that have the needed columns and a repository. Cells
 * are read strictly: a size or digest that is not exact is left empty, while a row without a
 * repository or a single path is dropped. ReadPublishedFacts joins these steps to the design
 * folder.
 */
#include "platform/testing/published_facts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport/files.h"
#include "testsupport/published.h"

namespace tovami::platform::testing {
namespace {

// Also strips '\r', so a text with CRLF line ends parses like one with LF.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool IsTableLine(const std::string& line) {
  const std::string t = Trim(line);
  return !t.empty() && t.front() == '|';
}

std::vector<std::string> Cells(const std::string& line) {
  std::string body = Trim(line);
  // The outer bars go first, or "| a | b |" would give an empty cell at each end instead of just
  // "a" and "b". The backticks stay in the cells, because CodeSpans and SinglePath look for them
  // later.
  if (!body.empty() && body.front() == '|') body.erase(0, 1);
  if (!body.empty() && body.back() == '|') body.pop_back();
  std::vector<std::string> cells;
  std::string cell;
  bool code = false;  // a '|' inside `…` belongs to the cell
  for (char c : body) {
    if (c == '`') code = !code;
    if (c == '|' && !code) {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  cells.push_back(Trim(cell));
  return cells;
}

// Needs at least one dash, so a row of empty cells such as "| | |" is not taken for the line under
// a header.
bool IsSeparator(const std::string& line) {
  const std::string t = Trim(line);
  if (t.empty() || t.front() != '|') return false;
  bool dash = false;
  for (char c : t) {
    if (c == '-') dash = true;
    else if (c != '|' && c != ':' && c != ' ') return false;
  }
  return dash;
}

// Takes lower-case digits only, so a digest in capitals counts as absent.
bool IsHex(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The texts between backticks, in order.
std::vector<std::string> CodeSpans(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const auto b = s.find('`', at);
    if (b == std::string::npos) break;
    const auto e = s.find('`', b + 1);
    if (e == std::string::npos) break;
    out.push_back(s.substr(b + 1, e - b - 1));
    at = e + 1;
  }
  return out;
}

// "… Owner/Name<marker>`<40 hex>`…": the word before the marker must hold one '/'.
bool RepositoryAt(const std::string& text, const std::string& marker, std::string& repository,
                  std::string& revision) {
  // For "1. Owner/One — revision `0123…`" the text before the marker is "1. Owner/One", and its
  // last word is the repository. Both outputs are written only on success, so a caller's values
  // survive a failed match.
  const auto m = text.find(marker);
  if (m == std::string::npos) return false;
  const auto spans = CodeSpans(text.substr(m));
  if (spans.empty() || !IsHex(spans.front(), 40)) return false;
  const std::string before = Trim(text.substr(0, m));
  const auto space = before.find_last_of(' ');
  const std::string word = space == std::string::npos ? before : before.substr(space + 1);
  const auto slash = word.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == word.size() ||
      word.find('/', slash + 1) != std::string::npos)
    return false;
  repository = word;
  revision = spans.front();
  return true;
}

// A single path: no spaces, commas or parentheses; backticks around it are dropped.
bool SinglePath(std::string cell, std::string& path) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
  if (cell.empty()) return false;
  for (char c : cell)
    if (c == ' ' || c == ',' || c == '(' || c == ')' || c == '`' || c == '*') return false;
  path = cell;
  return true;
}

std::optional<std::uint64_t> ExactSize(const std::string& cell) {
  // Nineteen digits at most stay below the 64-bit limit, which has twenty, so the sum cannot
  // overflow. "127 (expected)" and "~57.5 kB" fail on their first character that is not a digit
  // and give no size.
  if (cell.empty() || cell.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : cell) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

// Matching by prefix lets "Size" find "Size (B)" and "Repo @" find "Repo @ revision".
int FactsTable::Column(const std::string& prefix) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
  return -1;
}

std::vector<FactsTable> ParseFactsTables(const std::string& markdown) {
  std::vector<std::string> lines;
  {
    std::istringstream in(markdown);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::vector<FactsTable> tables;
  std::string heading;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = Trim(lines[i]);
    if (!t.empty() && t.front() == '#') {
      heading = Trim(t.substr(t.find_first_not_of('#')));
      continue;
    }
    // A table begins only where a separator follows its first line; other lines with a leading bar
    // are passed over.
    if (!IsTableLine(lines[i]) || i + 1 >= lines.size() || !IsSeparator(lines[i + 1])) continue;
    FactsTable table;
    table.heading = heading;
    table.columns = Cells(lines[i]);
    i += 2;
    for (; i < lines.size() && IsTableLine(lines[i]); ++i) {
      auto row = Cells(lines[i]);
      // PublishedFiles indexes rows by column number without a bounds check and relies on this
      // padding. Longer rows keep their extra cells.
      if (row.size() < table.columns.size()) row.resize(table.columns.size());
      table.rows.push_back(std::move(row));
    }
    // The inner loop stops on the first line after the table; stepping back lets the outer ++i
    // land on that line, which may be the next heading.
    --i;
    tables.push_back(std::move(table));
  }
  return tables;
}

std::vector<PublishedFile> PublishedFiles(const std::vector<FactsTable>& tables) {
  std::vector<PublishedFile> out;
  for (const auto& table : tables) {
    const int file = table.Column("File");
    const int size = table.Column("Size");
    const int sha = table.Column("SHA-256");
    const int sources = table.Column("Sources");
    const int repo = table.Column("Repo @");
    if (file < 0 || size < 0 || sha < 0) continue;
    std::string heading_repo, heading_rev;
    const bool from_heading = RepositoryAt(table.heading, " — revision", heading_repo, heading_rev);
    // A repository column wins over the heading when a table has both; with neither, the whole
    // table is skipped.
    if (!from_heading && repo < 0) continue;
    std::string row_repo, row_rev;  // the last row's, for "″"
    for (const auto& row : table.rows) {
      PublishedFile f;
      if (repo >= 0) {
        const std::string& cell = row[static_cast<std::size_t>(repo)];
        // Both signs repeat the last repository read. It is remembered before the File cell is
        // checked, so a row dropped for naming several files still serves the ditto below it.
        if (cell == "″" || cell == "\"") {
          f.repository = row_repo;
          f.revision = row_rev;
        } else if (RepositoryAt(cell, " @", f.repository, f.revision)) {
          row_repo = f.repository;
          row_rev = f.revision;
        } else {
          // Forgetting the last repository here keeps a ditto under an unreadable cell from taking
          // the one further up; such rows are dropped too.
          row_repo.clear();
          row_rev.clear();
        }
        if (f.repository.empty()) continue;
      } else {
        f.repository = heading_repo;
        f.revision = heading_rev;
      }
      if (!SinglePath(row[static_cast<std::size_t>(file)], f.file)) continue;
      f.size = ExactSize(row[static_cast<std::size_t>(size)]);
      // Takes the first span of 64 digits, so a note after the digest does no harm and an
      // abbreviated one leaves sha256 empty.
      for (const auto& span : CodeSpans(row[static_cast<std::size_t>(sha)]))
        if (IsHex(span, 64)) {
          f.sha256 = span;
          break;
        }
      if (sources >= 0) f.sources = row[static_cast<std::size_t>(sources)];
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<PublishedFile> FilesOf(const std::vector<PublishedFile>& all, const std::string& repository) {
  std::vector<PublishedFile> out;
  for (const auto& f : all)
    if (f.repository == repository) out.push_back(f);
  return out;
}

std::string DesignDir() { return testsupport::DesignFolder(); }

std::vector<FactsTable> ReadPublishedFacts() {
  const std::string dir = DesignDir();
  // The text from PublishedFactsMissing becomes the exception's message; an empty one means
  // nothing is missing.
  if (const std::string missing = testsupport::PublishedFactsMissing(); !missing.empty()) throw std::runtime_error(missing);
  const std::string path = dir + "/published-files.md";
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("cannot read " + path);
  return ParseFactsTables(testsupport::ReadFile(path));
}

}  // namespace tovami::platform::testing

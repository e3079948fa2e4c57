/*
 * Writes the diagnostic log out as one zip: a JSON manifest, then the log files that exist. Export
 * first checks the file name, version and destination, then takes a snapshot of the log, and
 * BuildArchive packs the manifest and the snapshot's texts. The archive is built whole in memory,
 * where ClearTimes edits its headers, before WriteReplacing gets it, so an error up to that point
 * leaves the destination as it was.
 */
#include <zip.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <regex>

#include "desktop/infrastructure/diagnostics/recorder.h"
#include "platform/stored_files.h"

namespace tovami::diagnostics {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Follows links and removes dot elements, so two results can be compared element by element.
// realpath needs the path to exist; a missing folder comes back as an error with errno.
support::Result<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return support::Fail(support::Make<platform::FileError>("resolve", path, errno));
  return std::string(buf);
}

// Empty elements are skipped, so "/a//b/" gives a and b, and "/" gives none.
std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// The casts to unsigned char keep bytes from 0x80 up from spreading their sign; 50 4b 05 06 reads
// as 0x06054b50. The caller has to check the bounds.
std::uint32_t Le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t Le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// libzip keeps times as calendar times and cannot write a DOS time and date of zero, so the
// archive carries no modification time only once both headers of every member are cleared.
bool ClearTimes(std::string& b) {
  // A shorter buffer would make the subtraction below wrap round.
  if (b.size() < 22) return false;
  // The 22-byte end record may be followed by a comment of up to 65535 bytes, so the search starts
  // at the last place the record fits and moves back until it finds the signature.
  std::size_t eocd = b.size() - 22;
  for (;; --eocd) {
    if (Le32(b, eocd) == 0x06054b50) break;
    if (eocd == 0 || b.size() - eocd > 22 + 65535) return false;
  }
  std::size_t count = Le16(b, eocd + 10);
  std::size_t cd = Le32(b, eocd + 16);
  for (std::size_t i = 0; i < count; ++i) {
    if (cd + 46 > b.size() || Le32(b, cd) != 0x02014b50) return false;
    std::size_t local = Le32(b, cd + 42);
    if (local + 30 > b.size() || Le32(b, local) != 0x04034b50) return false;
    // Time and date take two bytes each, at offset 12 in the central header and 10 in the local
    // one. The lengths stay the same, so no stored offset moves.
    b.replace(cd + 12, 4, 4, '\0');
    b.replace(local + 10, 4, 4, '\0');
    // Name, extra field and comment follow the 46 fixed bytes: manifest.json with neither of the
    // last two takes 46 + 13 = 59.
    cd += 46 + Le16(b, cd + 28) + Le16(b, cd + 30) + Le16(b, cd + 32);
  }
  return true;
}

support::Result<std::string> BuildArchive(const std::vector<std::pair<std::string, const std::string*>>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (out == nullptr) return support::Fail(support::NewError("zip: cannot create the archive buffer"));
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (za == nullptr) {
    zip_source_free(out);
    return support::Fail(support::NewError(std::string("zip: ") + zip_error_strerror(&error)));
  }
  // zip_close gives up the archive's own reference to the buffer; this extra one keeps the bytes
  // readable afterwards, and each later return has to free it.
  zip_source_keep(out);
  auto fail = [&](const std::string& what) {
    // The message is read first, since zip_discard frees za.
    std::string text = "zip: " + what + ": " + zip_strerror(za);
    zip_discard(za);
    zip_source_free(out);
    return support::Fail(support::NewError(text));
  };
  for (const auto& [name, data] : members) {
    // With the last argument 0 libzip neither copies nor frees the data, so every member's string
    // has to live until zip_close, which does the compressing.
    zip_source_t* src = zip_source_buffer(za, data->data(), data->size(), 0);
    if (src == nullptr) return fail(name);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail(name);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // The upper 16 bits of the attributes hold the Unix mode: a regular file that only its owner
    // may read and write.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(0100600) << 16) != 0 ||
        zip_file_set_dostime(za, i, 0, 0, 0) != 0) {
      return fail(name);
    }
  }
  if (zip_close(za) != 0) return fail("finish");
  std::string bytes;
  if (zip_source_open(out) == 0) {
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_source_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    zip_source_close(out);
    // A read error drops the partial bytes, so the empty check below reports it.
    if (n < 0) bytes.clear();
  }
  zip_source_free(out);
  if (bytes.empty() || !ClearTimes(bytes)) return support::Fail(support::NewError("zip: cannot read the finished archive"));
  return bytes;
}

}  // namespace

support::Err Recorder::ValidDestination(const std::string& destination) const {
  auto logs = Resolve(folder_);
  if (!logs) return logs.error();
  // The destination may not exist yet, so only its folder is resolved and the name is put back
  // after.
  auto dir = Resolve(platform::DirName(destination));
  if (!dir) return dir.error();
  const auto log_parts = Elements(*logs);
  const auto dest_parts = Elements(platform::JoinPath(*dir, platform::BaseName(destination)));
  // Whole elements are compared, ignoring case: with logs at /d/logs, /d/LOGS/a.zip is inside and
  // /d/logs-old/a.zip is not.
  bool inside = dest_parts.size() >= log_parts.size();
  for (std::size_t i = 0; inside && i < log_parts.size(); ++i) inside = EqualFold(log_parts[i], dest_parts[i]);
  if (inside) return support::NewError("export destination is inside logs");
  auto info = platform::Inspect(destination);
  if (!info) return info.error();
  if (info->kind != platform::FileKind::kMissing && info->kind != platform::FileKind::kRegular) {
    return support::NewError("export destination is not regular");
  }
  return nullptr;
}

support::Err Recorder::Export(const std::string& destination, const std::string& version) {
  const auto last = destination.find_last_of("/\\");
  const std::string base = last == std::string::npos ? destination : destination.substr(last + 1);
  // Only the last dot of the base name counts, so report.zip.txt is refused and Tovami-logs.ZIP
  // passes.
  const auto dot = base.rfind('.');
  if (dot == std::string::npos || !EqualFold(base.substr(dot), ".zip")) {
    return support::NewError("diagnostic export requires zip extension");
  }
  static const std::regex kVersion(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:[-+][a-zA-Z0-9.-]+)?$)");
  if (!version.empty() && !std::regex_match(version, kVersion)) return support::NewError("invalid diagnostic version");
  if (support::Err err = ValidDestination(destination)) return err;
  auto snap = SnapshotFiles();
  if (!snap) return snap.error();

  nlohmann::ordered_json manifest;
  manifest["schema"] = 1;
  if (!version.empty()) manifest["version"] = version;
  manifest["os"] = "linux";
  manifest["arch"] = Arch();
  manifest["exported"] = storeformat::FormatTime(storeformat::FromWall(Now()));
  manifest["maxFiles"] = kMaxFiles;
  manifest["maxFileBytes"] = kMaxFileBytes;
  manifest["retentionDays"] = kRetentionDays;
  manifest["excluded"] = {"audio", "transcripts", "prompts", "context",     "vocabulary",
                          "preferences", "usage", "paths",   "credentials", "native_stderr"};
  if (snap->SkippedLines > 0) manifest["skippedLines"] = snap->SkippedLines;
  const std::string manifest_text = manifest.dump(2);

  // Members hold pointers, so manifest_text and snap must outlive BuildArchive. LogNames sets the
  // order, and a name the snapshot lacks is passed over.
  std::vector<std::pair<std::string, const std::string*>> members = {{"manifest.json", &manifest_text}};
  for (const std::string& name : LogNames()) {
    if (auto it = snap->Files.find(name); it != snap->Files.end()) members.emplace_back(name, &it->second);
  }
  auto archive = BuildArchive(members);
  if (!archive) return archive.error();
  platform::WriteOptions options;
  options.temp_prefix = ".tovami-diagnostics-";
  options.temp_suffix = ".zip";
  options.make_dirs = false;
  return platform::WriteReplacing(destination, *archive, options);
}

}  // namespace tovami::diagnostics

// The store's archive extraction: the catalogue's members of a tar.bz2 read through libarchive
// into the staging folder, each created exclusively, checked by size and digest, with progress
// by the compressed bytes read.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/support/sha256.h"
#include "desktop/infrastructure/provision/store.h"
#include "desktop/infrastructure/provision/store_parts.h"

namespace tovami::provision {

namespace fs = std::filesystem;
using support::Err;

namespace {

// Reads the archive file for libarchive and counts the compressed bytes consumed.
struct CountingReader {
  std::FILE* file = nullptr;
  std::int64_t count = 0;
  // Reused by each read: libarchive works on these bytes until it calls Read again.
  std::vector<char> buf = std::vector<char>(64 << 10);
  static la_ssize_t Read(struct archive*, void* self, const void** out) {
    auto* r = static_cast<CountingReader*>(self);
    const std::size_t n = std::fread(r->buf.data(), 1, r->buf.size(), r->file);
    // Bytes that came before an error are handed over first; an empty read without an error
    // returns 0, which is the end of the file.
    if (n == 0 && std::ferror(r->file)) return -1;
    r->count += static_cast<std::int64_t>(n);
    *out = r->buf.data();
    return static_cast<la_ssize_t>(n);
  }
};

}  // namespace

// Fills `files` with member name and digest for each member written and verified. It must come in
// empty, because its size decides when the loop ends. After an error, what was already written
// stays in staging.
Err Store::Extract(const support::Context& ctx, const models::Artifact& artifact, const std::string& archive_path,
                   const std::string& staging, std::map<std::string, std::string>& files, const Progress& progress) {
  // Keyed by the path inside the archive, with pointers into the artifact, which must outlive the
  // call.
  std::map<std::string, const models::File*> members;
  for (const auto& [key, file] : artifact.Files) members[file.Member] = &file;
  CountingReader reader;
  reader.file = std::fopen(archive_path.c_str(), "rb");
  if (reader.file == nullptr) return Provisioning("archive open");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> close_file(reader.file, &std::fclose);
  // Declared after the file's owner, so it is freed first, while the file and the reader it uses
  // still exist.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &reader, nullptr, &CountingReader::Read, nullptr) != ARCHIVE_OK) {
    return Unverified("archive structure");
  }
  std::vector<char> buf(kBuffer);
  // Ends once the last wanted member is written; the rest of the archive is not read.
  while (files.size() < members.size()) {
    if (ctx.Done()) return Cancelled("extraction cancelled");
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Unverified("archive structure");
    const char* name = archive_entry_pathname(entry);
    const auto it = name != nullptr ? members.find(name) : members.end();
    // An entry with another name, type or size, or one already extracted, is passed over, not
    // refused. A wanted member lost this way shows up as "members missing" after the loop.
    if (it == members.end() || archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry) ||
        archive_entry_size(entry) != it->second->SizeBytes || files.count(it->first) != 0) {
      continue;
    }
    const models::File& file = *it->second;
    const fs::path path = fs::path(staging) / FileName(file);
    // Created exclusively: two members with one file name never overwrite each other.
    std::FILE* out = std::fopen(path.c_str(), "wbx");
    if (out == nullptr) return Provisioning("staging write");
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    support::Sha256 hash;
    std::int64_t left = file.SizeBytes;
    bool failed = false;
    while (left > 0) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kBuffer)));
      if (n < 0) {
        std::fclose(out);
        return Unverified("archive structure");
      }
      // The data ended before the listed size; the digest below then covers too few bytes and does
      // not match.
      if (n == 0) break;
      hash.Update(buf.data(), static_cast<std::size_t>(n));
      if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) failed = true;
      left -= n;
    }
    // fclose comes first in the condition so that it runs even after a failed write. It also
    // flushes, so a full disk may show only here.
    if (std::fclose(out) != 0 || failed) return Provisioning("staging write");
    if (hash.HexDigest() != file.SHA256) return Unverified(artifact.ID + " member digest");
    // Recorded after the digest matched, so `files` holds verified members only.
    files[file.Member] = file.SHA256;
    // Compressed bytes against the archive's size. The count moves in steps of up to 65536, so it
    // can run ahead of what was unpacked.
    Report(progress, artifact.ID, "extracting", reader.count, artifact.Source.SizeBytes);
  }
  if (files.size() < members.size()) return Unverified(artifact.ID + " members missing");
  return nullptr;
}

}  // namespace tovami::provision

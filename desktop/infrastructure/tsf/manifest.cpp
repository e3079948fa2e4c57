/*
 * Checks an installed text service payload against its manifests: names, sizes, SHA-256 digests
 * and target machine. ValidatePayload matches the three payload files with the payload manifest,
 * then passes the keyboard digest found there to ValidateKeyboardRuntime for the neighbouring
 * folder. That step ties the keyboard manifest's exact bytes to the digest before reading it, and
 * VerifyKeyboardFiles then compares the listed members with the tree on disk. Checking stops at
 * the first failure, and a null Err means success.
 */
#include "desktop/infrastructure/tsf/manifest.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <openssl/evp.h>

#include "core/domain/errors.h"
#include "core/support/json.h"
#include "core/support/text.h"
#include "desktop/infrastructure/tsf/binary.h"

namespace tovami::tsf {
namespace {

namespace fs = std::filesystem;

support::Err Unverified(std::string detail) {
  return domain::Fail(domain::ErrorCode::kArtifactUnverified, std::move(detail));
}
support::Err Keyboard(const std::string& detail) { return Unverified("Windows keyboard " + detail); }

// Binary mode keeps the bytes exact for hashing. An empty file sets only the fail bit of s, so
// testing in.bad() still returns it as an empty string.
support::Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Fail(support::NewError("open " + path.string() + ": " + std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return support::Fail(support::NewError("read " + path.string() + ": failed"));
  return s.str();
}

std::string Fold(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decides whether a manifest key may name a member. The manifest cannot list itself in any letter
// case, but only at the top: "lib/runtime.json" passes.
bool Unsafe(const std::string& path) {
  if (Fold(path) == "runtime.json") return true;
  if (path.empty() || path.front() == '/' || path.back() == '/') return true;
  for (char c : path) {
    if (c == '\\' || c == ':' || c == '\0' || c == '"' || c == '<' || c == '>' || c == '|' || c == '?' || c == '*' ||
        static_cast<unsigned char>(c) < 0x20) {
      return true;
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string element = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Each element between slashes is tested, so "a//b" and "lib/../a" both fail. Windows drops a
    // trailing dot or space from names, so such a name could stand for another file.
    if (element.empty() || element == "." || element == ".." || element.back() == '.' || element.back() == ' ') {
      return true;
    }
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

const char* const kRequired[] = {"lib/TovamiKeyboard.so", "lib/TovamiRime.so", "data/build/default.yaml",
                                 "data/build/tovami_pinyin.schema.yaml", "data/build/pinyin_simp.table.bin",
                                 "data/build/pinyin_simp.prism.bin", "data/build/pinyin_simp.reverse.bin"};

}  // namespace

// The result is 64 lower-case characters. Callers compare it as plain text, so a digest written in
// upper case in a manifest does not match.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

// Works in both directions: member names are checked first, then everything on disk must be
// listed, and finally everything listed must have been found.
support::Err VerifyKeyboardFiles(const std::string& keyboard_folder, const Members& members) {
  std::error_code ec;
  const fs::path root = fs::absolute(keyboard_folder, ec);
  if (ec) return support::NewError("absolute " + keyboard_folder + ": " + ec.message());
  // The root's path relative to itself is ".", so this entry lets the root pass the directory test
  // in check.
  std::set<std::string> allowed = {"."};
  std::set<std::string> folded;
  for (const auto& [path, member] : members) {
    if (Unsafe(path)) return support::NewError("unsafe member " + support::Quote(path));
    // Collects the parent folders of each member: "data/build/default.yaml" allows "data" and
    // "data/build". Any other folder on disk, even an empty one, is refused.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      allowed.insert(path.substr(0, slash));
    }
    // Names that differ only in case would be one file on a case-insensitive file system, so
    // "data/x.txt" and "Data/X.txt" cannot both be listed.
    if (!folded.insert(Fold(path)).second) return support::NewError("duplicate member " + support::Quote(path));
    if (member.SizeBytes <= 0 || member.SHA256.size() != 64) {
      return support::NewError("invalid identity for " + support::Quote(path));
    }
  }
  std::set<std::string> found;
  auto check = [&](const fs::path& entry) -> support::Err {
    std::error_code e;
    // symlink_status looks at the entry itself; status would follow a link and report its target,
    // hiding the link from the next test.
    const auto status = fs::symlink_status(entry, e);
    if (e) return support::NewError("stat " + entry.string() + ": " + e.message());
    if (fs::is_symlink(status)) return support::NewError("linked runtime member");
    // canonical resolves links anywhere in the path, including folders above the root. A result
    // that differs from the plain path in more than letter case means the entry really lives
    // elsewhere.
    const fs::path resolved = fs::canonical(entry, e);
    if (e) return support::NewError("resolve " + entry.string() + ": " + e.message());
    if (Fold(resolved.string()) != Fold(entry.lexically_normal().string())) {
      return support::NewError("redirected runtime member");
    }
    // generic_string uses forward slashes on every platform, which is how the manifest writes its
    // keys.
    std::string rel = entry.lexically_relative(root).generic_string();
    if (fs::is_directory(status)) {
      if (allowed.count(rel) == 0) return support::NewError("unlisted directory " + support::Quote(rel));
      return nullptr;
    }
    // rel equals the bare name only at the top of the tree. The manifest has no entry for itself;
    // ValidateKeyboardRuntime has already compared its digest.
    if (rel == kManifestName) return nullptr;
    auto it = members.find(rel);
    if (it == members.end()) return support::NewError("unlisted member " + support::Quote(rel));
    // The size is compared before the file is read, so a file of the wrong length is never hashed.
    // e is tested last because file_size sets it.
    if (!fs::is_regular_file(status) || static_cast<std::int64_t>(fs::file_size(entry, e)) != it->second.SizeBytes || e) {
      return support::NewError("invalid file " + support::Quote(rel));
    }
    auto bytes = ReadFile(entry);
    if (!bytes) return bytes.error();
    if (Sha256Hex(*bytes) != it->second.SHA256) return support::NewError("hash differs for " + support::Quote(rel));
    found.insert(rel);
    return nullptr;
  };
  // The iterator yields only what is inside the root, so the root needs its own check.
  if (auto err = check(root)) return err;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return support::NewError("walk " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return support::NewError("walk " + root.string() + ": " + ec.message());
    if (auto err = check(it->path())) return err;
  }
  // A failing increment turns the iterator into the end iterator and leaves the loop, so this test
  // tells a broken walk from a finished one.
  if (ec) return support::NewError("walk " + root.string() + ": " + ec.message());
  // found holds only listed members, so a path absent from it was never seen on disk.
  for (const auto& [path, member] : members) {
    if (found.count(path) == 0) return support::NewError("manifest contains missing files");
  }
  return nullptr;
}

support::Err ValidateKeyboardRuntime(const std::string& keyboard_folder, const std::string& expected_digest) {
  const fs::path folder(keyboard_folder);
  auto bytes = ReadFile(folder / kManifestName);
  if (!bytes) return bytes.error();
  // The digest covers the raw bytes and is compared before parsing, so nothing in an unmatched
  // manifest is used. The length test also refuses an empty expected digest.
  if (expected_digest.size() != 64 || Sha256Hex(*bytes) != expected_digest) return Keyboard("manifest identity differs");
  auto json = support::ParseJson(*bytes);
  if (!json || !json->is_object()) return Keyboard("manifest is invalid");
  std::string schema, library;
  support::Json files;
  support::ObjectReader r(*json, support::Decoding::kLenient, "keyboard manifest");
  r.Field("schema", schema);
  r.Field("library", library);
  r.Field("files", files);
  if (r.Finish() || schema != "tovami_pinyin" || library != kRimeLibrary || !files.is_object()) {
    return Keyboard("manifest is invalid");
  }
  Members members;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (!it.value().is_object()) return Keyboard("manifest is invalid");
    Member m;
    support::ObjectReader mr(it.value(), support::Decoding::kLenient, it.key());
    mr.Field("sizeBytes", m.SizeBytes);
    mr.Field("sha256", m.SHA256);
    if (mr.Finish()) return Keyboard("manifest is invalid");
    members[it.key()] = m;
  }
  // Otherwise a manifest that consistently leaves out a needed file would pass, since the tree
  // walk only compares the list with the disk.
  for (const char* required : kRequired) {
    if (members.count(required) == 0) return Keyboard(std::string("required file is missing: ") + required);
  }
  if (auto err = VerifyKeyboardFiles(keyboard_folder, members)) return Keyboard(support::MessageOf(err));
  // These two files already match their digests; this adds that they are x86-64 images.
  for (const char* binary : {kKeyboardLibrary, kRimeLibrary}) {
    auto data = ReadFile(folder / binary);
    if (!data) return data.error();
    const BinaryKind kind = InspectBinary(*data);
    if (!kind.Parsed) return Keyboard("runtime binary is invalid");
    if (!kind.X64) return Keyboard("runtime binary is not x64");
  }
  return nullptr;
}

support::Result<std::string> ValidatePayload(const std::string& ime_folder) {
  const fs::path folder(ime_folder);
  auto bytes = ReadFile(folder / kManifestName);
  if (!bytes) return support::Fail(bytes.error());
  auto json = support::ParseJson(*bytes);
  const auto invalid = [] { return support::Fail(Unverified("Windows TSF manifest is invalid")); };
  if (!json || !json->is_object()) return invalid();
  std::int64_t schema = 0;
  std::string architecture, keyboard_digest;
  support::Json files;
  support::ObjectReader r(*json, support::Decoding::kLenient, "payload manifest");
  r.Field("schema", schema);
  r.Field("architecture", architecture);
  r.Field("files", files);
  r.Field("keyboardManifestSHA256", keyboard_digest);
  // The count of three, together with the lookup of three distinct names below, leaves no room for
  // an extra entry.
  if (r.Finish() || schema != 2 || architecture != "amd64" || !files.is_object() || files.size() != 3) return invalid();
  std::map<std::string, std::string> digests;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (!it.value().is_string()) return invalid();
    digests[it.key()] = it.value().get<std::string>();
  }
  for (const char* name : {kRegistrationProgram, kServiceLibrary, kLoaderLibrary}) {
    auto data = ReadFile(folder / name);
    if (!data) return support::Fail(data.error());
    auto it = digests.find(name);
    // The hash is compared before the header is read, so an altered file is reported as a hash
    // difference whatever its machine field says.
    if (it == digests.end() || Sha256Hex(*data) != it->second) return support::Fail(Unverified("Windows TSF payload hash differs"));
    const BinaryKind kind = InspectBinary(*data);
    if (!kind.Parsed) return support::Fail(kind.Error);
    if (!kind.X64) return support::Fail(Unverified("Windows TSF payload is not x64"));
  }
  // The keyboard folder is a sibling: for "root/ime" it is "root/keyboard".
  if (auto err = ValidateKeyboardRuntime((folder.parent_path() / "keyboard").string(), keyboard_digest)) {
    return support::Fail(err);
  }
  // The loop has proved that this key exists and equals the file's hash, so the lookup inserts
  // nothing.
  return digests[kServiceLibrary];
}

}  // namespace tovami::tsf

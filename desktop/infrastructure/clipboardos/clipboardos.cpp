/*
 * Turns clipboard contents into one history payload and a payload back into clipboard formats.
 * Read picks a format by a fixed preference, and CapturePayload parses it under the size limit and
 * validates the result. Write adds a random marker to what it puts out, and Read refuses contents
 * that carry the marker format, so the program's own writes are not recorded again. Both
 * directions share the file address helpers, while FilesOnly, ValidateFiles and ReadPreviewFile
 * look at the files on disk.
 */
#include "desktop/infrastructure/clipboardos/clipboardos.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "core/support/url_escape.h"
#include "platform/clipboard_files.h"
#include "platform/stored_files.h"

namespace tovami::clipboardos {
namespace {

using domain::ClipKind;
using domain::ClipPayload;
using support::Err;
using support::Fail;
using support::Result;

Err Unavailable() { return platform::ErrClipUnavailable(); }
Err Invalid() { return domain::ErrInvalidClipboardPayload(); }
Err TooLarge() { return domain::ErrClipboardItemTooLarge(); }

bool Has(const std::vector<std::string>& formats, const char* f) {
  return std::find(formats.begin(), formats.end(), f) != formats.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The scheme before the first colon, lower case; empty when there is none.
std::string Scheme(std::string_view address) {
  auto colon = address.find(':');
  // A text that starts with a colon gives an empty scheme too, so callers can treat empty as "not
  // an address".
  return colon == std::string_view::npos ? std::string() : Lower(address.substr(0, colon));
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file address ("file:///p" or "file://localhost/p").
Result<std::string> FilePath(std::string_view uri) {
  if (Scheme(uri) != "file") return Fail(Invalid());
  // Skips "file:", five characters that the scheme check has just proved to be there.
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) != "//") return Fail(Invalid());
  rest.remove_prefix(2);
  // The first slash after "//" ends the host: "localhost/p" has the host "localhost", and "/p" an
  // empty one. Other hosts are refused because their path would not be local.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(Invalid());
  std::string host = Lower(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return Fail(Invalid());
  // Removes the host but keeps the slash, so the returned path is absolute.
  rest.remove_prefix(slash);
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      // An escape needs two more characters. In "/a%4" the percent sign is at 2 and the size is 4,
      // so 2 + 2 >= 4 refuses it before reading past the end.
      if (i + 2 >= rest.size()) return Fail(Invalid());
      int hi = Hex(rest[i + 1]);
      int lo = Hex(rest[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Invalid());
      char c = static_cast<char>(hi * 16 + lo);
      // An encoded zero byte would cut the path short in system calls that take C strings, so the
      // address is refused.
      if (c == '\0') return Fail(Invalid());
      path.push_back(c);
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      // A bare "?" or "#" starts the query or fragment and ends the path; in a file name they have
      // to arrive as %3F and %23.
      break;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

// The returned views point into `text`, which must outlive them. Both line endings are accepted,
// and a final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

ClipPayload TextPayload(std::string text) {
  ClipPayload p = domain::ClipTextPayload(std::move(text));
  // White space anywhere keeps the payload plain text, so an address followed by a newline is not
  // turned into a link.
  if (p.Text.find_first_of(" \r\n\t") == std::string::npos && IsWebAddress(p.Text)) p.Kind = ClipKind::kLink;
  return p;
}

Result<ClipPayload> CaptureFiles(std::vector<std::string> paths) {
  ClipPayload p;
  p.Kind = ClipKind::kFiles;
  p.Files = std::move(paths);
  if (auto e = p.Validate()) return Fail(e);
  return p;
}

Result<ClipPayload> CapturePayload(const std::string& bytes, const std::string& format, std::int64_t limit) {
  // Checked before the bytes are copied or parsed; the payload's own count is checked again at the
  // end, since parsing can change the size.
  if (static_cast<std::int64_t>(bytes.size()) > limit) return Fail(TooLarge());
  Result<ClipPayload> p;
  if (format == platform::kClipPng) {
    ClipPayload image;
    image.Kind = ClipKind::kImage;
    image.PNG.assign(bytes.begin(), bytes.end());
    p = std::move(image);
  } else if (format == platform::kClipText) {
    p = TextPayload(bytes);
  } else if (format == platform::kClipUriList) {
    auto addresses = UriListAddresses(bytes);
    if (!addresses) return Fail(addresses.error());
    std::vector<std::string> paths;
    for (const auto& a : *addresses) {
      // When a list mixes files and other addresses, only the files are kept.
      if (Scheme(a) != "file") continue;
      auto path = FilePath(a);
      if (!path) return Fail(path.error());
      paths.push_back(*path);
    }
    if (!paths.empty()) {
      p = CaptureFiles(std::move(paths));
    } else if (addresses->size() != 1) {
      return Fail(Unavailable());
    } else {
      p = TextPayload((*addresses)[0]);
    }
  } else {
    // Reached for the file list, the one format of kPreference not handled above.
    auto paths = FileListPaths(bytes);
    if (!paths) return Fail(paths.error());
    p = CaptureFiles(std::move(*paths));
  }
  if (!p) return p;
  if (p->Bytes() > limit) return Fail(TooLarge());
  if (auto e = p->Validate()) return Fail(e);
  return p;
}

// The earliest entry that the clipboard offers wins. An image offered with text is recorded as the
// image, and an address list is used only when none of the other three is there.
const char* const kPreference[] = {platform::kClipFileList, platform::kClipPng, platform::kClipText,
                                   platform::kClipUriList};

std::string Encode(const std::string& path) { return support::PercentEncode(path, support::PercentForm::kPath); }

}  // namespace

// The path must start with a slash: that slash ends the empty host, and FilePath refuses an
// address without it.
std::string FileUri(const std::string& path) { return "file://" + Encode(path); }

Result<std::vector<std::string>> UriListAddresses(std::string_view list) {
  std::vector<std::string> out;
  for (auto line : Lines(list)) {
    // Lines starting with "#" are comments in this format. One line without a scheme, or with a
    // blank inside, makes the whole list fail instead of being dropped.
    if (line.empty() || line.front() == '#') continue;
    if (Scheme(line).empty() || line.find_first_of(" \t") != std::string_view::npos) return Fail(Invalid());
    out.emplace_back(line);
  }
  return out;
}

Result<std::vector<std::string>> FileListPaths(std::string_view list) {
  auto lines = Lines(list);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The verb is accepted only as the first line and then dropped, so cut and copied files give
    // the same result. Further down, "copy" would be read as an address and refused.
    if (i == 0 && (lines[i] == "copy" || lines[i] == "cut")) continue;
    if (lines[i].empty()) continue;
    auto path = FilePath(lines[i]);
    if (!path) return Fail(path.error());
    out.push_back(*path);
  }
  return out;
}

bool IsWebAddress(std::string_view text) {
  std::string scheme = Scheme(text);
  if (scheme != "http" && scheme != "https") return false;
  // Lowering the case keeps the length, so the scheme's size also fits the original text; the
  // extra 1 is the colon.
  std::string_view rest = text.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host stands in brackets and contains colons, so it must be handled before the port
    // is cut off. A closing bracket at 1 means "[]", an empty host.
    auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    return true;
  }
  // Drops the port: "example.com:8080" leaves "example.com", while ":80" leaves nothing and is
  // refused.
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

Result<ClipPayload> Read(platform::ClipboardService& clipboard, std::int64_t limit, bool files_enabled) {
  auto formats = clipboard.Formats();
  if (!formats) return Fail(formats.error());
  // Tested before any content is read, so the program's own write costs only the listing of
  // formats.
  if (Has(*formats, platform::kClipInternalMarker)) return Fail(Unavailable());
  std::string chosen;
  for (const char* f : kPreference) {
    if (Has(*formats, f)) {
      chosen = f;
      break;
    }
  }
  if (chosen.empty()) return Fail(Unavailable());
  if (!files_enabled && Has(*formats, platform::kClipFileList)) return Fail(Unavailable());
  std::optional<std::string> uri_list;
  // Looks at the address list even when an image or text was chosen, because the same copy may
  // also name files. With files disabled, one file address makes the whole clipboard unavailable.
  if (!files_enabled && Has(*formats, platform::kClipUriList)) {
    auto bytes = clipboard.Read(platform::kClipUriList, limit);
    if (!bytes) return Fail(bytes.error());
    if (static_cast<std::int64_t>(bytes->size()) > limit) return Fail(TooLarge());
    auto addresses = UriListAddresses(*bytes);
    if (!addresses) return Fail(addresses.error());
    for (const auto& a : *addresses)
      if (Scheme(a) == "file") return Fail(Unavailable());
    // Kept so that the list is not fetched a second time if it is also the chosen format.
    uri_list = std::move(*bytes);
  }
  std::string bytes;
  if (chosen == platform::kClipUriList && uri_list) {
    bytes = std::move(*uri_list);
  } else {
    auto got = clipboard.Read(chosen, limit);
    if (!got) return Fail(got.error());
    bytes = std::move(*got);
  }
  auto payload = CapturePayload(bytes, chosen, limit);
  if (payload && !files_enabled && payload->Kind == ClipKind::kFiles) return Fail(Unavailable());
  return payload;
}

Result<ClipPayload> FilesOnly(const ClipPayload& payload) {
  if (payload.Kind != ClipKind::kFiles) return payload;
  if (auto e = payload.Validate()) return Fail(e);
  ClipPayload out;
  out.Kind = ClipKind::kFiles;
  // FileAccess is matched to Files by index, so a dropped path must drop its entry as well or the
  // later ones would shift to the wrong file.
  bool tokens = !payload.FileAccess.empty();
  for (std::size_t i = 0; i < payload.Files.size(); ++i) {
    auto info = platform::Inspect(payload.Files[i]);
    if (!info) return Fail(info.error());
    // A missing path fails the whole payload, while a folder or other special file is only left
    // out: a file and a folder give the file alone. If nothing remains, the payload is
    // unavailable.
    if (info->kind == platform::FileKind::kMissing)
      return Fail(support::Make<platform::FileError>("lstat", payload.Files[i], ENOENT));
    if (info->kind != platform::FileKind::kRegular) continue;
    out.Files.push_back(payload.Files[i]);
    if (tokens) out.FileAccess.push_back(payload.FileAccess[i]);
  }
  if (out.Files.empty()) return Fail(Unavailable());
  if (auto e = out.Validate()) return Fail(e);
  return out;
}

Err ValidateFiles(const ClipPayload& payload) {
  auto kept = FilesOnly(payload);
  if (!kept) return kept.error();
  // FilesOnly can only leave paths out, so a smaller count means that at least one is not a
  // regular file. Other kinds come back unchanged and pass.
  if (kept->Files.size() < payload.Files.size()) return Unavailable();
  return nullptr;
}

Result<std::uint64_t> Write(platform::ClipboardService& clipboard, const ClipPayload& payload) {
  if (auto e = payload.Validate()) return Fail(e);
  platform::ClipContent own;
  if (payload.Kind == ClipKind::kFiles) {
    // The two forms differ: the file list is "copy" and then one address after each newline, with
    // none at the end, while the address list ends every address with a carriage return and
    // newline.
    std::string list = "copy";
    std::string uris;
    for (const auto& path : payload.Files) {
      if (path.empty() || path.front() != '/') return Fail(Invalid());
      list += '\n';
      list += FileUri(path);
      uris += FileUri(path) + "\r\n";
    }
    own.push_back({platform::kClipFileList, list});
    own.push_back({platform::kClipUriList, uris});
  } else if (payload.Kind == ClipKind::kImage) {
    own.push_back({platform::kClipPng, std::string(payload.PNG.begin(), payload.PNG.end())});
  } else {
    own.push_back({platform::kClipText, payload.Text});
  }
  // Fresh random bytes for each write let the check below tell this write from an earlier one of
  // the program.
  std::string marker(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(marker.data()), 16) != 1)
    return Fail(support::NewError("no secure random bytes for the clipboard marker"));
  // The marker goes in first and a format already present is skipped, so no later entry can
  // replace it.
  platform::ClipContent content{{platform::kClipInternalMarker, marker}};
  for (auto& r : own) {
    bool dup = std::any_of(content.begin(), content.end(), [&](const auto& c) { return c.format == r.format; });
    if (!dup) content.push_back(std::move(r));
  }
  auto written = clipboard.Write(content);
  if (!written) return Fail(written.error());
  // The revision is taken before the marker is read back. If another program wrote before this
  // line, the marker is gone or different; if it wrote after, the second look at the revision
  // differs. Only when both agree does the returned revision belong to this write.
  std::uint64_t revision = clipboard.Revision();
  auto back = clipboard.Read(platform::kClipInternalMarker, 16);
  if (!back) return Fail(back.error());
  if (*back != marker || clipboard.Revision() != revision) return Fail(platform::ErrClipChanged());
  return revision;
}

Result<std::string> ReadPreviewFile(std::int64_t limit, const ClipPayload& payload) {
  if (auto e = payload.Validate()) return Fail(e);
  if (payload.Kind != ClipKind::kFiles || payload.Files.size() != 1 || limit <= 0) return Fail(Invalid());
  const std::string& path = payload.Files[0];
  auto info = platform::Inspect(path);
  // A refusal of permission does not end the call here: the read below is still tried and reports
  // its own error. Other inspection errors are final.
  if (!info && !platform::IsPermissionDenied(info.error())) return Fail(info.error());
  if (info && info->kind != platform::FileKind::kRegular) {
    if (info->kind == platform::FileKind::kMissing)
      return Fail(support::Make<platform::FileError>("lstat", path, ENOENT));
    return Fail(Invalid());
  }
  // No file-access grant exists here; the read below checks the file again through its handle.
  auto bytes = platform::ReadRegularCapped(path, limit);
  if (!bytes) {
    // The file can change between the inspection and the read, so the read's own findings are
    // mapped to the same errors that the earlier checks use.
    if (support::IsIn(bytes.error(), *platform::ErrNotRegularFile())) return Fail(Invalid());
    if (support::IsIn(bytes.error(), *platform::ErrFileTooLarge())) return Fail(TooLarge());
    return Fail(bytes.error());
  }
  return bytes;
}

}  // namespace tovami::clipboardos

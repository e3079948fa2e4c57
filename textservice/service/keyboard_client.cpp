/*
 * Verifies the keyboard runtime's folder, loads its library and keeps it in step with the chosen
 * spelling options. open() lets nothing load until verifyKeyboardPayload() has matched the
 * manifest to the built-in digest and the folder to the manifest; then it binds the entry points
 * and starts the runtime. A non-null `table` marks a started runtime, and the other methods test
 * it or their own entry point first. followSpelling() is meant to be called repeatedly, as each
 * call moves a background deploy on by one step. close() undoes all of it and also serves the
 * failed starts.
 */
#include "textservice/service/keyboard_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/tsf/tsf_keyboard_files.h"
#include "textservice/service/json_reader.h"
#include "textservice/service/keyboard_options.h"
#include "textservice/service/wire.h"

namespace tovami::textservice {

namespace tsf = platform::tsf;
using namespace platform::tsf;

namespace {

// Lower case only, because digests are compared as exact text.
bool hexDigest(const std::u16string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char16_t c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
         });
}

// Keeps empty parts, so "a//b" gives "a", "" and "b" and keyboardRelativePath() can refuse the
// doubled slash.
std::vector<std::u16string> parts(const std::u16string& name) {
  std::vector<std::u16string> out;
  std::u16string part;
  for (char16_t c : name) {
    if (c == u'/') {
      out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  out.push_back(part);
  return out;
}

bool contains(const std::vector<std::u16string>& set, const std::u16string& name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

std::u16string lower(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

}  // namespace

// Accepts only names that stay below the root: no leading slash and no ".." part. A part ending in
// a dot or a space is refused too, as are backslashes, colons and control characters.
bool keyboardRelativePath(const std::u16string& name) {
  if (name.empty() || name.front() == u'/' || name.back() == u'/') return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'\\' || c == u':' || c == u'"' || c == u'<' || c == u'>' || c == u'|' || c == u'?' ||
        c == u'*')
      return false;
  for (const auto& p : parts(name))
    if (p.empty() || p == u"." || p == u".." || p.back() == u'.' || p.back() == u' ') return false;
  return true;
}

// A name that is not well-formed UTF-16 converts to nothing, which leaves root + "/": the folder,
// not a file.
std::string keyboardNativePath(const std::string& root, const std::u16string& name) { return root + "/" + utf8(name); }

bool keyboardRegularPath(const std::string& root, const std::u16string& name) {
  if (!keyboardRelativePath(name)) return false;
  if (tsf::EntryKindOf(root) != tsf::EntryKind::folder) return false;
  // Each parent is checked in turn: for "data/build/x" these are "data" and "data/build", before
  // the file itself.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != u'/') continue;
    if (tsf::EntryKindOf(keyboardNativePath(root, name.substr(0, i))) != tsf::EntryKind::folder) return false;
  }
  return tsf::EntryKindOf(keyboardNativePath(root, name)) == tsf::EntryKind::file;
}

// Finds what is extra, not what is missing: everything in the folder must be on one of the two
// lists, but a listed name that is absent goes unnoticed here. verifyKeyboardPayload() covers that
// by checking each listed file first.
bool keyboardExactMembers(const std::string& root, const std::vector<std::u16string>& files,
                          const std::vector<std::u16string>& folders, const std::u16string& relative, int depth) {
  if (depth > 32) return false;
  std::vector<tsf::FolderEntry> entries;
  std::string folder = relative.empty() ? root : keyboardNativePath(root, relative);
  if (!tsf::ListFolder(folder, entries)) return false;
  for (const auto& e : entries) {
    std::u16string name = wide(e.name);
    // The entry's name is not valid UTF-8, so no name in the manifest can match it.
    if (name.empty()) return false;
    std::u16string rel = relative.empty() ? name : relative + u"/" + name;
    if (e.kind == tsf::EntryKind::link || e.kind == tsf::EntryKind::device || e.kind == tsf::EntryKind::failed ||
        e.kind == tsf::EntryKind::missing)
      return false;
    if (e.kind == tsf::EntryKind::folder) {
      if (!contains(folders, rel) || !keyboardExactMembers(root, files, folders, rel, depth + 1)) return false;
    } else if (!contains(files, rel)) {
      return false;
    }
  }
  return true;
}

// Checks from the outside in: the manifest's digest before its content is parsed, then each listed
// file, then the folder for anything unlisted. `out` is written only on success.
HRESULT verifyKeyboardPayload(const std::string& folder, const std::u16string& digest,
                              std::vector<KeyboardPayloadFile>& out) {
  if (!hexDigest(digest)) return TRUST_E_BAD_DIGEST;
  if (!keyboardRegularPath(folder, u"runtime.json")) return TRUST_E_BAD_DIGEST;
  std::string manifestPath = keyboardNativePath(folder, u"runtime.json");
  if (fileHash(manifestPath) != digest) return TRUST_E_BAD_DIGEST;
  Json root;
  if (!readJsonFile(manifestPath, root) || root.kind != Json::Kind::object) return E_INVALIDARG;
  const Json* files = root.get(u"files");
  if (!files || files->kind != Json::Kind::object || files->members.empty() || files->members.size() > 2048)
    return E_INVALIDARG;
  // The manifest does not list itself, so it is added here; otherwise the search for extra files
  // would refuse it.
  std::vector<std::u16string> fileSet{u"runtime.json"}, folderSet;
  std::set<std::u16string> lowered;
  std::vector<KeyboardPayloadFile> verified;
  // get() gives null on a node that is not an object, so both lookups may come before the kind
  // check.
  for (const auto& [name, value] : files->members) {
    const Json* sha = value.get(u"sha256");
    const Json* size = value.get(u"sizeBytes");
    if (!keyboardRelativePath(name) || name == u"runtime.json" || value.kind != Json::Kind::object || !sha ||
        sha->kind != Json::Kind::string || !hexDigest(sha->string) || !size || size->kind != Json::Kind::number)
      return E_INVALIDARG;
    std::u16string low = lower(name);
    // Two names that differ only in ASCII case are refused as duplicates, and so is another
    // spelling of the manifest's own name.
    if (low == u"runtime.json" || !lowered.insert(low).second) return E_INVALIDARG;
    fileSet.push_back(name);
    // Collects every parent folder once: "data/build/x" adds "data" and "data/build", the only
    // folders the final check will allow.
    for (std::size_t i = 0; i < name.size(); ++i)
      if (name[i] == u'/' && !contains(folderSet, name.substr(0, i))) folderSet.push_back(name.substr(0, i));
    if (!keyboardRegularPath(folder, name)) return E_ACCESSDENIED;
    std::string path = keyboardNativePath(folder, name);
    int why = 0;
    long long got = tsf::RegularFileSize(path, why);
    if (got < 0) return HRESULT_FROM_WIN32(static_cast<std::uint32_t>(why));
    auto bytes = static_cast<std::uint64_t>(got);
    // The size is compared first, so a file of the wrong length is refused without being hashed.
    if (bytes != size->number || fileHash(path) != sha->string) return TRUST_E_BAD_DIGEST;
    verified.push_back({name, sha->string, bytes});
  }
  // The set holds lowered names, so the library names have to be lowered as well before they are
  // looked up.
  std::u16string library = u"lib/" + lower(wide(kKeyboardLibrary));
  std::u16string rime = u"lib/" + lower(wide(kRimeLibrary));
  if (!lowered.count(library) || !lowered.count(rime) || !lowered.count(u"data/build/tovami_pinyin.schema.yaml"))
    return E_INVALIDARG;
  if (!keyboardExactMembers(folder, fileSet, folderSet, u"", 0)) return E_ACCESSDENIED;
  out = std::move(verified);
  return S_OK;
}

// Does nothing when already started. Failure is not returned: the caller sees it from started(),
// and each way out after the load goes through close(), so no half-bound client remains.
void KeyboardClient::open(const std::string& modulePath, const std::string& profile) {
  if (table) return;
  if (modulePath.empty() || modulePath.size() >= 32768) return;
  auto slash = modulePath.rfind('/');
  std::string folder = (slash == std::string::npos ? modulePath : modulePath.substr(0, slash)) + "/keyboard";
  std::vector<KeyboardPayloadFile> files;
  if (HRESULT hr = verifyKeyboardPayload(folder, kKeyboardRuntimeDigest, files); hr < 0) {
    // The host's log is where a user or a support person looks for why typing stays off.
    const char* why = tsf::EntryKindOf(folder) != tsf::EntryKind::folder ? "it is missing"
                      : hr == TRUST_E_BAD_DIGEST                           ? "a file differs from the one installed"
                      : hr == E_ACCESSDENIED ? "a file is missing, extra, or not a regular file"
                      : hr == E_INVALIDARG   ? "its manifest is not the one installed"
                                             : "a file cannot be read";
    std::fprintf(stderr, "Tovami: the keyboard runtime %s is refused: %s (0x%08X); typing stays off until it is reinstalled\n",
                 folder.c_str(), why, static_cast<unsigned>(hr));
    return;
  }
  std::string libraryPath = folder + "/lib/" + kKeyboardLibrary;
  std::string rimePath = folder + "/lib/" + kRimeLibrary;
  // A runtime already loaded from another folder is never used.
  for (auto [name, path] : {std::pair{kKeyboardLibrary, libraryPath}, std::pair{kRimeLibrary, rimePath}}) {
    auto loadedPath = tsf::LoadedModulePath(name);
    // An empty path means the library is loaded but its place is unknown, which is refused like a
    // different place.
    if (loadedPath && (loadedPath->empty() || tsf::LowerName(*loadedPath) != tsf::LowerName(path))) return;
  }
  if (!module.load(libraryPath)) return;
  loaded = true;
  // Every entry point is looked up, even after one is missing.
  int missing = 0;
  auto bind = [&](auto& fn, const char* name) {
    // `fn` is a reference to the member, so its own type picks the cast and each entry point keeps
    // its signature.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(module.find(name));
    if (fn == nullptr) ++missing;
  };
  bind(start, "tovami_keyboard_start");
  bind(enter, "tovami_keyboard_enter");
  bind(leave, "tovami_keyboard_leave");
  bind(stop, "tovami_keyboard_stop");
  bind(error, "tovami_keyboard_error");
  bind(resetLearning, "tovami_keyboard_reset_learning");
  bind(generation, "tovami_keyboard_generation");
  bind(order, "tovami_keyboard_order");
  bind(learn, "tovami_keyboard_learn");
  bind(containsHan, "tovami_keyboard_contains_han");
  bind(context, "tovami_keyboard_context");
  bind(candidateMetadata, "tovami_keyboard_candidate_metadata");
  bind(refreshEmoji, "tovami_keyboard_refresh_emoji");
  bind(restorePersonal, "tovami_keyboard_restore_personal");
  bind(publishPersonal, "tovami_keyboard_publish_personal");
  bind(spelling, "tovami_keyboard_spelling");
  // The profile folder is prepared only when every entry point was found.
  if (missing != 0 || !prepareKeyboardDirectory(profile)) {
    close();
    return;
  }
  char buffer[256] = {};
  table = start((folder + "/data").c_str(), profile.c_str(), buffer, sizeof buffer);
  if (!table) {
    close();
    return;
  }
  // Kept for followSpelling(), which restarts the runtime on the same folders.
  folder_ = folder;
  profile_ = profile;
}

// Returns at once in every state; while a deploy runs, a new choice waits until a later call finds
// it finished.
bool KeyboardClient::followSpelling(std::uint32_t fuzzy, bool typo) {
  if (!table || !spelling) return false;
  // Keeps eleven bits so that typo correction can have bit 11 to itself: fuzzy 3 with typo gives 3
  // + 2048 = 2051.
  fuzzy &= 2047;
  const std::int64_t key = static_cast<std::int64_t>(fuzzy | (typo ? 1u << 11 : 0u));
  if (deploy_.running()) {
    // No status yet means the deploy is still at work. Once it has ended, the code goes on even
    // for an unchanged key, because the runtime must be asked again whether the build is ready.
    auto status = deploy_.poll();
    if (!status) return false;
    // A changed patch is not held against the build, so that one may be tried again.
    if (*status != 0 && *status != kTovamiDeployPatchChanged) failedBuilds_.insert(deploying_);
    deploying_.clear();
  } else if (key == spellingKey_) {
    return false;
  }
  // Stored before the answer is known, so an unchanged choice that failed is not asked about on
  // every call.
  spellingKey_ = key;
  char build[96] = {}, why[256] = {};
  switch (spelling(fuzzy, typo ? 1 : 0, build, sizeof build, why, sizeof why)) {
    case kTovamiSpellingReady: {
      // The same table comes back; the generation tells every session it is stale.
      stop();
      table = start((folder_ + "/data").c_str(), profile_.c_str(), why, sizeof why);
      // `table` is null here, so close() does not stop the runtime a second time. The result is
      // still true, since the old sessions are gone either way.
      if (!table) close();
      return true;
    }
    case kTovamiSpellingMissing: {
      const std::string name(build, strnlen(build, sizeof build));
      // A spelling whose deploy failed is not tried again in this process; typing goes on
      // without it.
      if (failedBuilds_.count(name) ||
          !deploy_.start({folder_ + "/lib/" + kRimeDeployProgram, folder_ + "/data", profile_, name})) {
        failedBuilds_.insert(name);
        return false;
      }
      // Tells a later call which build the exit status belongs to, and close() which leftovers to
      // delete.
      deploying_ = name;
      return false;
    }
    default:
      return false;
  }
}

// May be called in any state and more than once. The deploy is ended first, so that nothing writes
// into the folders being deleted.
void KeyboardClient::close() {
  deploy_.end();
  if (!deploying_.empty()) {
    // What the ended deploy was writing.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(profile_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind(deploying_ + ".tmp-", 0) == 0) std::filesystem::remove_all(it->path(), ec);
    deploying_.clear();
  }
  // No real key is negative, so the first call after a new open() always asks the runtime.
  spellingKey_ = -1;
  // Has to come before the unload, as the code `stop` points to lies in the library.
  if (table && stop) stop();
  table = nullptr;
  if (loaded) module.unload();
  loaded = false;
  // These would point into unloaded code; null is what the other methods and KeyboardUse test for.
  start = nullptr;
  enter = leave = stop = nullptr;
  error = resetLearning = nullptr;
  generation = nullptr;
  order = nullptr;
  learn = nullptr;
  containsHan = nullptr;
  context = nullptr;
  candidateMetadata = nullptr;
  refreshEmoji = nullptr;
  restorePersonal = nullptr;
  publishPersonal = nullptr;
  spelling = nullptr;
}

// Started and without a reported error; the error text itself is dropped.
bool KeyboardClient::ready() const {
  if (!table || !error) return false;
  char buffer[256] = {};
  return error(buffer, sizeof buffer) == 0;
}

bool KeyboardClient::han(const std::string& text) const {
  return containsHan && containsHan(text.c_str(), text.size()) == 1;
}

std::string KeyboardClient::contextOf(const std::string& previous) const {
  if (!context) return {};
  char buffer[4096] = {};
  if (!context(previous.c_str(), buffer, sizeof buffer)) return {};
  // strnlen keeps the read inside the buffer even if the text fills it without a terminator.
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

}  // namespace tovami::textservice

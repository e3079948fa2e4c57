// TovamiKeyboard: the keyboard runtime over librime. It starts librime on the runtime's own
// deployed data with the profile folder for everything it writes, hands out librime's table with
// the members this librime lacks, and keeps the personal vocabulary and the learned word pairs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <rime/candidate.h>
#include <rime/composition.h>
#include <rime/context.h>
#include <rime/menu.h>
#include <rime/segmentation.h>
#include <rime/service.h>

#include "textservice/keyboard/rime_folders.h"
#include "textservice/pinyin/keyboard_abi.h"
#include "textservice/pinyin/utf8.h"

#define TOVAMI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::size_t kPageSize = 9;  // the schema's menu/page_size

struct Runtime {
  bool started = false;
  bool failed = false;
  std::string failure;
  std::uint64_t generation = 0;
  int depth = 0;
  std::string data, profile;
  // The spelling build asked for and the one librime runs on, by folder name in the profile;
  // empty: the runtime's own deployed build, which spells without fuzzy rules or typos.
  std::string wanted, running;
  bool spellingKnown = false;
  TovamiRimeApi table{};
  // Learned pairs: the text committed after a context, and how often.
  std::map<std::pair<std::string, std::string>, std::uint64_t> learned;
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

void put(char* buffer, std::size_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  std::size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

bool isHan(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x323AF);
}

bool isEmoji(char32_t c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         c == 0x00A9 || c == 0x00AE || (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2300 && c <= 0x23FF) ||
         (c >= 0x3297 && c <= 0x3299) || c == 0x303D || c == 0x3030;
}

rime::an<rime::Session> sessionOf(RimeSessionId id) {
  if (!runtime().started || id == 0) return nullptr;
  return rime::Service::instance().GetSession(id);
}

rime::Segment* openSegment(RimeSessionId id) {
  auto session = sessionOf(id);
  if (!session) return nullptr;
  rime::Context* ctx = session->context();
  if (!ctx || ctx->composition().empty()) return nullptr;
  rime::Segment& seg = ctx->composition().back();
  if (!seg.menu) return nullptr;
  return &seg;
}

Bool highlightCandidate(RimeSessionId id, size_t index) {
  rime::Segment* seg = openSegment(id);
  if (!seg) return False;
  if (seg->menu->Prepare(index + 1) <= index) return False;
  seg->selected_index = index;
  seg->tags.insert("paging");
  auto session = sessionOf(id);
  session->context()->update_notifier()(session->context());
  return True;
}

Bool highlightOnPage(RimeSessionId id, size_t index) {
  rime::Segment* seg = openSegment(id);
  if (!seg || index >= kPageSize) return False;
  return highlightCandidate(id, seg->selected_index / kPageSize * kPageSize + index);
}

Bool changePage(RimeSessionId id, Bool backward) {
  rime::Segment* seg = openSegment(id);
  if (!seg) return False;
  std::size_t page = seg->selected_index / kPageSize;
  if (backward) {
    if (page == 0) return False;
    return highlightCandidate(id, (page - 1) * kPageSize);
  }
  return highlightCandidate(id, (page + 1) * kPageSize);
}

std::string learnedPath() { return runtime().profile + "/learned.tsv"; }
std::string personalPath() { return runtime().profile + "/tovami_personal.txt"; }
std::string revisionPath() { return runtime().profile + "/tovami_personal.revision"; }

// Written to a temporary file beside the target, then moved over it.
bool writeFile(const std::string& path, const std::string& content) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    out.flush();
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool readFile(const std::string& path, std::string& out) { return tovami::keyboard::readWholeFile(path, out); }

void loadLearned() {
  runtime().learned.clear();
  std::string content;
  if (!readFile(learnedPath(), content)) return;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    auto a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || b == a) continue;
    runtime().learned[{line.substr(0, a), line.substr(a + 1, b - a - 1)}] = std::strtoull(line.c_str() + b + 1, nullptr, 10);
  }
}

bool saveLearned() {
  std::string content;
  for (const auto& [key, count] : runtime().learned)
    content += key.first + "\t" + key.second + "\t" + std::to_string(count) + "\n";
  return writeFile(learnedPath(), content);
}

// The last character of a context, the part the learned pairs are keyed by.
std::string lastCharacter(const std::string& text) {
  if (text.empty()) return {};
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return text.substr(i);
}

bool clean(const char* text, std::size_t maxBytes) {
  if (!text) return false;
  std::size_t n = std::strlen(text);
  std::vector<char32_t> cps;
  if (n == 0 || n > maxBytes || !tovami::keyboard_utf8::Decode(text, n, cps)) return false;
  for (char32_t c : cps)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The spelling rules librime's speller adds for each fuzzy-pinyin bit, from bit 0: z/zh, c/ch,
// s/sh, n/l, f/h, r/l, an/ang, en/eng, in/ing, ian/iang, uan/uang. Each pair stands both ways.
const std::vector<std::vector<const char*>> kFuzzyRules = {
    {"derive/^zh/z/", "derive/^z([^h])/zh$1/"},
    {"derive/^ch/c/", "derive/^c([^h])/ch$1/"},
    {"derive/^sh/s/", "derive/^s([^h])/sh$1/"},
    {"derive/^n/l/", "derive/^l/n/"},
    {"derive/^f/h/", "derive/^h/f/"},
    {"derive/^r/l/", "derive/^l/r/"},
    {"derive/(^|[^iu])an$/$1ang/", "derive/(^|[^iu])ang$/$1an/"},
    {"derive/en$/eng/", "derive/eng$/en/"},
    {"derive/in$/ing/", "derive/ing$/in/"},
    {"derive/ian$/iang/", "derive/iang$/ian/"},
    {"derive/uan$/uang/", "derive/uang$/uan/"},
};

// Typing slips typo correction accepts: swapped keys (zhogn, hoa, tain) and a left-out ending
// (zhon, zho).
const char* const kTypoRules[] = {
    "derive/([aeiou])ng$/$1gn/",
    "derive/ao$/oa/",
    "derive/([iu])a(o|ng?)$/a$1$2/",
    "derive/ong$/on/",
    "derive/([dtngkhrzcs])o(u|ng)$/$1o/",
};

std::string patchPath() { return runtime().profile + "/tovami_pinyin.custom.yaml"; }

// The schema's patch as RIME users write it: rules appended to the speller's algebra.
std::string patchText(std::uint32_t fuzzy, bool typo) {
  std::string text = "# Written by Tovami from the keyboard settings; rewritten when they change.\npatch:\n  speller/algebra/+:\n";
  for (std::size_t bit = 0; bit < kFuzzyRules.size(); ++bit) {
    if (!((fuzzy >> bit) & 1)) continue;
    for (const char* rule : kFuzzyRules[bit]) text += std::string("    - \"") + rule + "\"\n";
  }
  if (typo)
    for (const char* rule : kTypoRules) text += std::string("    - \"") + rule + "\"\n";
  return text;
}

// A build is named for its spelling and the schema it was deployed from, so that a build made
// from an earlier runtime's data is never taken.
std::string buildName(std::uint32_t fuzzy, bool typo) {
  if (fuzzy == 0 && !typo) return {};
  std::string schema;
  readFile(runtime().data + "/tovami_pinyin.schema.yaml", schema);
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : schema) hash = (hash ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "build-%03x-%d-%016llx", static_cast<unsigned>(fuzzy), typo ? 1 : 0,
                static_cast<unsigned long long>(hash));
  return name;
}

bool buildReady(const std::string& name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(runtime().profile + "/" + name + "/tovami_pinyin.schema.yaml", ec);
}

// Builds of other spellings are removed once the wanted one runs; folders still being written
// (".tmp") belong to a deploy in progress.
void removeOtherBuilds() {
  Runtime& r = runtime();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(r.profile, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("build-", 0) != 0 || name.find(".tmp") != std::string::npos || name == r.running) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace

TOVAMI_EXPORT const RimeApi* tovami_keyboard_start(const char* data, const char* profile, char* error, std::size_t size) {
  Runtime& r = runtime();
  if (r.started) {
    put(error, size, "the keyboard runtime is already started");
    return nullptr;
  }
  if (!data || !profile || !*data || !*profile) {
    put(error, size, "the data and profile folders are required");
    return nullptr;
  }
  RimeApi* rime = rime_get_api();
  if (!rime) {
    put(error, size, "librime has no API table");
    return nullptr;
  }
  r.data = data;
  r.profile = profile;
  r.running = !r.wanted.empty() && buildReady(r.wanted) ? r.wanted : std::string();
  tovami::keyboard::RimeFolders folders{r.data, r.profile, r.data + "/build", {}};
  folders.staging = r.running.empty() ? folders.prebuilt : r.profile + "/" + r.running;
  // The custom phrases must exist before the schema's translator reads them.
  std::string existing;
  if (!readFile(personalPath(), existing) && !writeFile(personalPath(), "")) {
    put(error, size, "cannot write the personal vocabulary in the profile folder");
    return nullptr;
  }
  RimeTraits traits = tovami::keyboard::rimeTraits(folders);
  // librime sets logging up only once a process can: a later start (another activation in the
  // same application) would abort. Logging is set up here, once, and librime is not asked to.
  traits.app_name = nullptr;
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("rime.tovami");
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_logtostderr = true;
  rime->setup(&traits);
  rime->initialize(&traits);
  std::memset(&r.table, 0, sizeof r.table);
  std::memcpy(&r.table.rime, rime, std::min<std::size_t>(sizeof(RimeApi), sizeof(int) + static_cast<std::size_t>(rime->data_size)));
  r.table.rime.data_size = static_cast<int>(sizeof(TovamiRimeApi) - sizeof(int));
  r.table.highlight_candidate = &highlightCandidate;
  r.table.highlight_candidate_on_current_page = &highlightOnPage;
  r.table.change_page = &changePage;
  r.started = true;
  r.failed = false;
  ++r.generation;
  loadLearned();
  if (r.spellingKnown && r.running == r.wanted) removeOtherBuilds();
  return &r.table.rime;
}

TOVAMI_EXPORT int tovami_keyboard_spelling(std::uint32_t fuzzy, int typo, char* build, std::size_t buildSize, char* error,
                                           std::size_t size) {
  put(build, buildSize, "");
  if (error && size) error[0] = 0;
  Runtime& r = runtime();
  if (!r.started) {
    put(error, size, "the keyboard runtime is not started");
    return kTovamiSpellingFailed;
  }
  fuzzy &= 2047;
  const std::string name = buildName(fuzzy, typo != 0);
  std::string have;
  const bool patched = readFile(patchPath(), have);
  if (name.empty()) {
    std::error_code ec;
    if (patched && !std::filesystem::remove(patchPath(), ec)) {
      put(error, size, "cannot remove the spelling patch from the profile folder");
      return kTovamiSpellingFailed;
    }
  } else if (const std::string want = patchText(fuzzy, typo != 0); !patched || have != want) {
    if (!writeFile(patchPath(), want)) {
      put(error, size, "cannot write the spelling patch in the profile folder");
      return kTovamiSpellingFailed;
    }
  }
  r.wanted = name;
  r.spellingKnown = true;
  if (name == r.running) return kTovamiSpellingRunning;
  if (name.empty() || buildReady(name)) return kTovamiSpellingReady;
  put(build, buildSize, name);
  return kTovamiSpellingMissing;
}

TOVAMI_EXPORT void tovami_keyboard_enter() { ++runtime().depth; }
TOVAMI_EXPORT void tovami_keyboard_leave() {
  if (runtime().depth > 0) --runtime().depth;
}

TOVAMI_EXPORT void tovami_keyboard_stop() {
  Runtime& r = runtime();
  if (!r.started) return;
  rime_get_api()->finalize();
  r.started = false;
  ++r.generation;
}

TOVAMI_EXPORT int tovami_keyboard_error(char* error, std::size_t size) {
  Runtime& r = runtime();
  if (!r.started) {
    put(error, size, "the keyboard runtime is not started");
    return 1;
  }
  if (r.failed) {
    put(error, size, r.failure);
    return 1;
  }
  return 0;
}

TOVAMI_EXPORT int tovami_keyboard_reset_learning(char* error, std::size_t size) {
  Runtime& r = runtime();
  if (!r.started) {
    put(error, size, "the keyboard runtime is not started");
    return 0;
  }
  r.learned.clear();
  if (!saveLearned()) {
    put(error, size, "cannot write the learned words");
    return 0;
  }
  return 1;
}

TOVAMI_EXPORT std::uint64_t tovami_keyboard_generation() { return runtime().generation; }

// Comparable candidates are put in order of how often each followed the context's last
// character, then of how often each was committed at all; ties and every other candidate keep
// their places.
TOVAMI_EXPORT int tovami_keyboard_order(const char* const* texts, std::size_t count, const unsigned char* flags,
                                        const char* before, std::uint64_t* order, char* error, std::size_t size) {
  if (error && size) error[0] = 0;
  if (!order || (count && (!texts || !flags))) {
    put(error, size, "order arguments are missing");
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::string key = lastCharacter(before ? before : "");
  std::vector<std::size_t> positions, members;
  for (std::size_t i = 0; i < count; ++i)
    if (flags[i] & 1) positions.push_back(i);
  members = positions;
  // A pair learned after the same character outweighs any number learned without context.
  auto times = [&](const std::string& k, const char* text) -> std::uint64_t {
    auto it = runtime().learned.find({k, text});
    return it == runtime().learned.end() ? 0 : it->second;
  };
  auto weight = [&](std::size_t i) -> std::uint64_t {
    if (!texts[i]) return 0;
    std::uint64_t alone = std::min<std::uint64_t>(times("", texts[i]), 999999);
    return key.empty() ? alone : times(key, texts[i]) * 1000000 + alone;
  };
  std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) { return weight(a) > weight(b); });
  for (std::size_t k = 0; k < positions.size(); ++k) order[positions[k]] = members[k];
  return 1;
}

TOVAMI_EXPORT void tovami_keyboard_learn(const char* committed, const char* context, char* error, std::size_t size) {
  if (error && size) error[0] = 0;
  Runtime& r = runtime();
  if (!r.started || !committed || !*committed) return;
  std::vector<char32_t> cps;
  if (!tovami::keyboard_utf8::Decode(committed, std::strlen(committed), cps) || std::strchr(committed, '\t') || std::strchr(committed, '\n')) {
    put(error, size, "the committed text is not valid UTF-8");
    return;
  }
  std::string key = lastCharacter(context ? context : "");
  if (key.find_first_of("\t\n") != std::string::npos) key.clear();
  ++r.learned[{key, committed}];
  if (!key.empty()) ++r.learned[{std::string(), committed}];
  if (!saveLearned()) put(error, size, "cannot write the learned words");
}

TOVAMI_EXPORT int tovami_keyboard_context(const char* previous, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  if (!previous || !*previous) return 0;
  std::size_t n = std::strlen(previous);
  std::vector<char32_t> cps;
  if (!tovami::keyboard_utf8::Decode(previous, n, cps)) return 0;
  // Keep the end of the text, cut on a character boundary.
  std::size_t start = n >= size ? n - (size - 1) : 0;
  while (start < n && (static_cast<unsigned char>(previous[start]) & 0xC0) == 0x80) ++start;
  put(buffer, size, std::string(previous + start, n - start));
  return 1;
}

TOVAMI_EXPORT int tovami_keyboard_contains_han(const char* text, std::size_t bytes) {
  if (!text) return 0;
  std::vector<char32_t> cps;
  if (!tovami::keyboard_utf8::Decode(text, bytes, cps)) return 0;
  return std::any_of(cps.begin(), cps.end(), isHan) ? 1 : 0;
}

TOVAMI_EXPORT int tovami_keyboard_candidate_metadata(RimeSessionId id, std::size_t index, TovamiCandidateMetadata* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  rime::Segment* seg = openSegment(id);
  if (!seg) return 0;
  if (seg->menu->Prepare(index + 1) <= index) return 0;
  auto cand = seg->menu->GetCandidateAt(index);
  if (!cand) return 0;
  out->start = cand->start();
  out->end = cand->end();
  const std::string& text = cand->text();
  std::vector<char32_t> cps;
  if (!tovami::keyboard_utf8::Decode(text.data(), text.size(), cps)) return 0;
  bool emoji = std::any_of(cps.begin(), cps.end(), isEmoji) && std::none_of(cps.begin(), cps.end(), isHan);
  out->kind = emoji ? 1 : 0;
  std::string source = emoji ? "emoji" : cand->type();
  put(out->source, sizeof out->source, source);
  return 1;
}

TOVAMI_EXPORT int tovami_keyboard_refresh_emoji(RimeSessionId id) {
  auto session = sessionOf(id);
  if (!session) return 0;
  // The emoji filter runs on every menu librime builds for the segment at the caret.
  return 1;
}

TOVAMI_EXPORT int tovami_keyboard_restore_personal(RimeSessionId id, std::uint64_t* revision) {
  if (!revision || !sessionOf(id)) return 0;
  std::string content;
  *revision = readFile(revisionPath(), content) ? std::strtoull(content.c_str(), nullptr, 10) : 0;
  return 1;
}

TOVAMI_EXPORT int tovami_keyboard_publish_personal(RimeSessionId id, std::uint64_t revision, const TovamiKeyboardTerm* terms,
                                                   std::size_t count) {
  if (!sessionOf(id) || revision == 0 || (count && !terms)) return 0;
  std::string phrases;
  for (std::size_t i = 0; i < count; ++i) {
    if (!clean(terms[i].id, 128) || !clean(terms[i].text, 256) || !clean(terms[i].reading, 448)) return 0;
    std::string code;
    for (const char* p = terms[i].reading; *p; ++p) {
      char c = *p;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c >= 'a' && c <= 'z') code += c;
      else if (c != ' ' && c != '\'') return 0;
    }
    if (code.empty() || std::strchr(terms[i].text, '\t')) return 0;
    phrases += std::string(terms[i].text) + "\t" + code + "\t1\n";
  }
  if (!writeFile(personalPath(), phrases) || !writeFile(revisionPath(), std::to_string(revision) + "\n")) return 0;
  // Selecting the schema again makes its translators read the new phrases.
  return rime_get_api()->select_schema(id, "tovami_pinyin") ? 1 : 0;
}

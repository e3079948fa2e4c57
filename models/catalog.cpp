/*
 * Turns the catalogue's JSON into structs, checks them, and writes them back as JSON. Parse runs
 * the whole path: the text is parsed, Decode fills a Catalog, the version is compared, and then
 * the artifact, file model and bundle checks each stop at their first fault. Decoding only fills
 * fields, so the rules about ids, digests and sizes live in the checks. The inventory functions
 * serve both sides: the artifact check hashes the same text that ToJson writes as the files table.
 * The remaining functions work out hub addresses and download sizes, and keep no state between
 * calls.
 */
#include "models/catalog.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/support/json.h"
#include "core/support/model_pins.h"
#include "core/support/text.h"

namespace tovami::models {
namespace {

using support::Json;
using support::ObjectReader;
using OrderedJson = nlohmann::ordered_json;

// Puts the "catalog: " prefix on the faults the checks find, so Parse can hand these on without
// wrapping them again.
support::Err Fail(std::string message) { return support::NewError("catalog: " + std::move(message)); }

void ReadRuntime(ObjectReader& r, Runtime& out) {
  r.Field("engine", out.Engine);
  r.Field("version", out.Version);
}

void ReadLicense(ObjectReader& r, License& out) {
  r.Field("model", out.Model);
  r.Field("runtime", out.Runtime);
  r.Field("reference", out.Reference);
  r.Field("status", out.Status);
}

// A JSON object whose values are objects, each read by `read`.
template <typename T, typename Read>
void ReadTable(ObjectReader& r, std::string_view key, std::map<std::string, T>& out, support::Err& err, Read read) {
  // Starts as null, so a table that is still null after the read counts as empty and is no error.
  Json table;
  r.Field(key, table);
  if (table.is_null()) return;
  if (!table.is_object()) {
    // Only the first fault is kept. A later one would hide the place where the trouble began.
    if (!err) err = support::NewError("json field " + std::string(key) + " must be an object");
    return;
  }
  for (auto it = table.begin(); it != table.end(); ++it) {
    T value;
    // The reader's name joins the table's key and the entry's, so an entry "encoder" of "files" is
    // called "files.encoder".
    ObjectReader item(it.value(), support::Decoding::kLenient, std::string(key) + "." + it.key());
    read(item, value);
    // Each entry has a reader of its own, and its fault is known only from its Finish. Without
    // this line a malformed entry would be stored and nobody told.
    if (support::Err e = item.Finish(); e && !err) err = e;
    out[it.key()] = std::move(value);
  }
}

// Reads numbers when T is double and strings for any other T. Entries read before or after a wrong
// one stay in `out`, which does no harm in Decode: the noted error makes it give up the whole
// catalogue.
template <typename T>
void ReadScalarTable(ObjectReader& r, std::string_view key, std::map<std::string, T>& out, support::Err& err) {
  Json table;
  r.Field(key, table);
  if (table.is_null()) return;
  bool ok = table.is_object();
  if (ok) {
    for (auto it = table.begin(); it != table.end(); ++it) {
      // Settled at compile time, so the branch for the other type is never built for this T. A
      // whole number such as 5 passes is_number and is stored as 5.0.
      if constexpr (std::is_same_v<T, double>) {
        if (!it.value().is_number()) ok = false;
        else out[it.key()] = it.value().get<double>();
      } else {
        if (!it.value().is_string()) ok = false;
        else out[it.key()] = it.value().get<std::string>();
      }
    }
  }
  if (!ok && !err) err = support::NewError("json field " + std::string(key) + " has a value of the wrong type");
}

// Which run an evaluation comes from: the fields every kind of evaluation starts with.
template <typename E>
void ReadRun(ObjectReader& r, E& e) {
  r.Field("runId", e.RunID);
  r.Field("report", e.Report);
  r.Field("hardware", e.Hardware);
  r.Field("split", e.Split);
}

// The writing side of ReadRun. Callers append their own fields to the result, so these four come
// first in the output.
template <typename E>
OrderedJson RunJson(const E& e) {
  return OrderedJson{{"runId", e.RunID}, {"report", e.Report}, {"hardware", e.Hardware}, {"split", e.Split}};
}

// The keys are matched by hand with those in FileModelJson, so a field added here has to be added
// there too or it is lost on writing. `err` is passed along for the files table, whose faults are
// not reported through `r`.
void ReadFileModel(ObjectReader& r, FileModel& m, support::Err& err) {
  r.Field("id", m.ID);
  r.Field("name", m.Name);
  r.Object("runtime", [&](ObjectReader& x) { ReadRuntime(x, m.Runtime); });
  r.Field("repository", m.Repository);
  r.Field("revision", m.Revision);
  r.Field("sourceRepository", m.Source);
  r.Field("modelCard", m.ModelCard);
  r.Object("license", [&](ObjectReader& x) { ReadLicense(x, m.License); });
  r.Field("platforms", m.Platforms);
  r.Field("languages", m.Languages);
  ReadTable(r, "files", m.Files, err, [](ObjectReader& x, RemoteFile& f) {
    x.Field("url", f.URL);
    x.Field("sha256", f.SHA256);
    x.Field("sizeBytes", f.SizeBytes);
  });
  r.Field("prompt", m.Prompt);
  r.Field("quantization", m.Quantization);
  r.Field("conversion", m.Conversion);
  r.Objects("evaluations", [&](ObjectReader& x) {
    RewriteEvaluation e;
    ReadRun(x, e);
    x.Field("cases", e.Cases);
    x.Field("sourcePass", e.SourcePass);
    x.Field("finalPass", e.FinalPass);
    x.Field("worsened", e.Worsened);
    x.Field("stopToFinalP50Ms", e.StopToFinalP50);
    x.Field("stopToFinalP95Ms", e.StopToFinalP95);
    x.Field("peakRssBytes", e.PeakRSSBytes);
    m.Evaluations.push_back(std::move(e));
  });
}

support::Result<Catalog> Decode(const Json& doc) {
  Catalog c;
  // Collects what the table helpers find at any depth. The lambdas below hold it by reference, so
  // a fault inside a checkpoint's files still ends the decoding.
  support::Err err;
  ObjectReader r(doc, support::Decoding::kLenient);
  r.Field("version", c.Version);
  r.Objects("artifacts", [&](ObjectReader& x) {
    Artifact a;
    x.Field("id", a.ID);
    x.Field("purpose", a.Purpose);
    x.Field("kind", a.Kind);
    x.Object("runtime", [&](ObjectReader& y) { ReadRuntime(y, a.Runtime); });
    x.Object("source", [&](ObjectReader& y) {
      y.Field("format", a.Source.Format);
      y.Field("url", a.Source.URL);
      y.Field("release", a.Source.Release);
      y.Field("published", a.Source.Published);
      y.Field("sha256", a.Source.SHA256);
      y.Field("sizeBytes", a.Source.SizeBytes);
      y.Field("modelCard", a.Source.ModelCard);
      y.Field("repository", a.Source.Repository);
    });
    x.Object("license", [&](ObjectReader& y) { ReadLicense(y, a.License); });
    x.Field("languages", a.Languages);
    x.Field("platforms", a.Platforms);
    x.Object("audio", [&](ObjectReader& y) {
      y.Field("sampleRate", a.Audio.SampleRate);
      y.Field("channels", a.Audio.Channels);
    });
    ReadTable(x, "files", a.Files, err, [&err](ObjectReader& y, File& f) {
      y.Field("url", f.URL);
      y.Field("member", f.Member);
      y.Field("sha256", f.SHA256);
      y.Field("sizeBytes", f.SizeBytes);
      y.Object("checkpoint", [&](ObjectReader& z) {
        z.Field("repository", f.Checkpoint.Repository);
        z.Field("revision", f.Checkpoint.Revision);
        z.Field("type", f.Checkpoint.Type);
        // No "url" is read for a checkpoint's files: their URL stays empty, and the address
        // follows from repository, revision and path.
        ReadTable(z, "files", f.Checkpoint.Files, err, [](ObjectReader& w, RemoteFile& r) {
          w.Field("sha256", r.SHA256);
          w.Field("sizeBytes", r.SizeBytes);
        });
      });
    });
    x.Field("modelingUnit", a.ModelingUnit);
    x.Field("latinCase", a.LatinCase);
    x.Field("punctuation", a.Punctuation);
    x.Field("quantization", a.Quantization);
    x.Field("conversion", a.Conversion);
    ReadScalarTable(x, "notes", a.Notes, err);
    c.Artifacts.push_back(std::move(a));
  });
  r.Objects("bundles", [&](ObjectReader& x) {
    Bundle b;
    x.Field("id", b.ID);
    x.Field("name", b.Name);
    x.Field("streaming", b.Streaming);
    x.Field("finalizer", b.Finalizer);
    x.Field("chunkMs", b.ChunkMs);
    x.Field("endpointSilenceMs", b.EndpointMs);
    x.Objects("evaluations", [&](ObjectReader& y) {
      Evaluation e;
      ReadRun(y, e);
      ReadScalarTable(y, "errorRates", e.ErrorRates, err);
      y.Field("stopToReviewP95Ms", e.StopToReviewP95Ms);
      y.Field("firstPartialP95Ms", e.FirstPartialP95Ms);
      y.Field("realTimeFactor", e.RealTimeFactor);
      y.Field("observations", e.Observations);
      b.Evaluations.push_back(std::move(e));
    });
    x.Field("adopted", b.Adopted);
    c.Bundles.push_back(std::move(b));
  });
  // Both lists hold records of the same shape, so one loop reads them, pairing each JSON key with
  // the vector it fills.
  for (const auto& entry : {std::pair{"rewriters", &c.Rewriters}, std::pair{"keyboardRankers", &c.KeyboardRankers}}) {
    // A plain pointer: clang 14 cannot capture a structured binding.
    std::vector<FileModel>* list = entry.second;
    r.Objects(entry.first, [&, list](ObjectReader& x) {
      FileModel m;
      ReadFileModel(x, m, err);
      list->push_back(std::move(m));
    });
  }
  // The main reader's own error takes the place of one noted by the table helpers. Either is
  // enough to refuse the document.
  if (support::Err e = r.Finish()) err = e;
  if (err) return support::Fail(err);
  return c;
}

// The last element of a member path; a trailing "/" does not count.
std::string_view BaseName(std::string_view member) {
  while (!member.empty() && member.back() == '/') member.remove_suffix(1);
  // A member "model/encoder.onnx/" has lost its last slash by now and gives "encoder.onnx". A
  // member of slashes alone has become empty, which CheckArtifacts refuses.
  std::size_t slash = member.rfind('/');
  return slash == std::string_view::npos ? member : member.substr(slash + 1);
}

// Says nothing about an empty file list, since the caller asks only when the checkpoint has files.
bool ValidCheckpoint(const Checkpoint& c) {
  if (c.Repository.empty() || c.Revision.empty() || c.Type.empty() || !RepositoryPath(c.Repository)) return false;
  for (const auto& [path, f] : c.Files) {
    if (!RepositoryPath(path) || !ValidDigest(f.SHA256) || f.SizeBytes < 1) return false;
  }
  return true;
}

// The licence's Status is not asked for: a catalogue may leave it empty and still be valid.
bool Referenced(const License& l) { return !l.Model.empty() && !l.Runtime.empty() && !l.Reference.empty(); }

// Returns the first fault found, or null when every artifact passes. The bundle check relies on
// the ids being unique once this has run.
support::Err CheckArtifacts(const Catalog& c) {
  std::set<std::string> ids;
  for (const Artifact& a : c.Artifacts) {
    // insert reports false in `second` when the id is already in the set, so one expression both
    // records the id and finds a duplicate.
    if (a.ID.empty() || !ids.insert(a.ID).second) return Fail("missing or duplicate artifact id " + support::Quote(a.ID));
    if (!ValidDigest(a.Source.SHA256) || a.Source.SizeBytes <= 0 || a.Source.URL.empty() || a.Source.Release.empty()) {
      return Fail(a.ID + " lacks pinned source provenance");
    }
    if (!Referenced(a.License)) return Fail(a.ID + " lacks license references");
    // Exactly one channel is accepted, while the sample rate need only be positive.
    if (a.Audio.SampleRate <= 0 || a.Audio.Channels != 1 || a.Files.empty() || a.Platforms.empty() ||
        a.Languages.empty()) {
      return Fail(a.ID + " lacks runtime metadata");
    }
    for (const auto& [key, f] : a.Files) {
      if (f.Member.empty() || !ValidDigest(f.SHA256) || f.SizeBytes < 1) return Fail(a.ID + " file " + key + " lacks digest");
      // A checkpoint makes sense only where each file has its own origin, so it is refused unless
      // the source format is "files".
      if (!f.Checkpoint.empty() && (a.Source.Format != "files" || !ValidCheckpoint(f.Checkpoint))) {
        return Fail(a.ID + " file " + key + " has an invalid checkpoint");
      }
    }
    // An empty format means the artifact is fetched as one source, with that source's own digest
    // and size. "files" means that each file is fetched or made separately, and the rules below
    // apply.
    if (!a.Source.Format.empty() && a.Source.Format != "files") return Fail("unsupported source format");
    if (a.Source.Format == "files") {
      // The views point into the members' strings in the catalogue, which is not changed while the
      // set lives.
      std::set<std::string_view> names;
      std::int64_t total = 0;
      for (const auto& [key, f] : a.Files) {
        std::string_view name = BaseName(f.Member);
        // Base names must differ even when the folders do: "a/model.bin" and "b/model.bin" are
        // refused as a pair. The name ".verified.json" may not be used by a file, and each file
        // needs an address or a checkpoint to come from.
        if ((f.URL.empty() && f.Checkpoint.empty()) || name.empty() || name == "." || name == ".." || name == ".verified.json" ||
            name.find_first_of("/\\") != std::string_view::npos || !names.insert(name).second) {
          return Fail("invalid remote file");
        }
        total += f.SizeBytes;
      }
      // The source's digest and size stand for the whole table, so editing any file entry means
      // updating both. Files of 100 and 250 bytes need a source size of 350. For a file made from
      // a checkpoint it is the made file's size that counts here, not the checkpoint's.
      if (InventoryDigest(a.Files) != a.Source.SHA256 || total != a.Source.SizeBytes) {
        return Fail("remote file inventory mismatch");
      }
    }
  }
  return nullptr;
}

// Rewriters and keyboard rankers are checked as one list with one set of ids, so a ranker may not
// share an id with a rewriter.
support::Err CheckFileModels(const Catalog& c) {
  std::set<std::string> ids;
  std::vector<const FileModel*> all;
  for (const FileModel& m : c.Rewriters) all.push_back(&m);
  for (const FileModel& m : c.KeyboardRankers) all.push_back(&m);
  for (const FileModel* m : all) {
    if (m->ID.empty() || m->Name.empty() || !ids.insert(m->ID).second) {
      return Fail("missing or duplicate rewriter id " + support::Quote(m->ID));
    }
    if (m->Repository.empty() || m->Revision.empty() || m->Prompt.empty() || m->Runtime.Engine.empty() ||
        m->Platforms.empty()) {
      return Fail(m->ID + " lacks pinned provenance");
    }
    if (!Referenced(m->License)) return Fail(m->ID + " lacks license references");
    if (m->Files.empty()) return Fail(m->ID + " has no files");
    for (const auto& [name, f] : m->Files) {
      // The table's key is itself the file name, so a separator in it is refused. Unlike an
      // artifact's file, each one needs a URL.
      if (name.empty() || name.find_first_of("/\\") != std::string::npos || f.URL.empty() || !ValidDigest(f.SHA256) ||
          f.SizeBytes < 1) {
        return Fail(m->ID + " file " + support::Quote(name) + " lacks digest");
      }
    }
  }
  return nullptr;
}

// Ties each bundle to artifacts by id and by purpose, so a bundle cannot name an offline model as
// its streaming one.
support::Err CheckBundles(const Catalog& c) {
  std::set<std::string> ids;
  for (const Bundle& b : c.Bundles) {
    if (b.ID.empty() || b.Name.empty() || !ids.insert(b.ID).second) {
      return Fail("missing or duplicate bundle id " + support::Quote(b.ID));
    }
    auto streaming = c.Artifact(b.Streaming);
    if (!streaming || (streaming->Purpose != "streaming-asr" && streaming->Purpose != "chunked-asr")) {
      return Fail("bundle " + b.ID + " needs a streaming artifact");
    }
    // A bundle without a finalizer is valid. One that is named has to exist and be an offline
    // artifact.
    if (!b.Finalizer.empty()) {
      auto finalizer = c.Artifact(b.Finalizer);
      if (!finalizer || finalizer->Purpose != "offline-asr") {
        return Fail("bundle " + b.ID + " finalizer is not an offline artifact");
      }
    }
    if (b.ChunkMs <= 0 || b.EndpointMs <= 0) return Fail("bundle " + b.ID + " lacks pipeline settings");
    // A bundle may have no evaluations at all, but one that is listed must be complete: at least
    // one observation and one error rate.
    for (const Evaluation& e : b.Evaluations) {
      if (e.RunID.empty() || e.Report.empty() || e.Hardware.empty() || e.Observations < 1 || e.ErrorRates.empty()) {
        return Fail("bundle " + b.ID + " has an incomplete evaluation");
      }
    }
  }
  return nullptr;
}

// Gives a copy, so the result outlives the catalogue and changes to it do not reach the list. The
// search is linear.
template <typename T>
std::optional<T> FindByID(const std::vector<T>& list, std::string_view id) {
  for (const T& item : list) {
    if (item.ID == id) return item;
  }
  return std::nullopt;
}

OrderedJson RuntimeJson(const Runtime& r) {
  return OrderedJson{{"engine", r.Engine}, {"version", r.Version}};
}

OrderedJson LicenseJson(const License& l) {
  return OrderedJson{{"model", l.Model}, {"runtime", l.Runtime}, {"reference", l.Reference}, {"status", l.Status}};
}

// The order of the assignments is the order of the keys in the output, because ordered_json keeps
// insertion order.
OrderedJson FileModelJson(const FileModel& m) {
  OrderedJson j;
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["runtime"] = RuntimeJson(m.Runtime);
  j["repository"] = m.Repository;
  j["revision"] = m.Revision;
  j["sourceRepository"] = m.Source;
  j["modelCard"] = m.ModelCard;
  j["license"] = LicenseJson(m.License);
  j["platforms"] = m.Platforms;
  j["languages"] = m.Languages;
  // Made an object at once, so that a model without files is written as {} and not as null. The
  // array of evaluations below is started explicitly for the same reason.
  OrderedJson files = OrderedJson::object();
  for (const auto& [name, f] : m.Files) {
    files[name] = OrderedJson{{"url", f.URL}, {"sha256", f.SHA256}, {"sizeBytes", f.SizeBytes}};
  }
  j["files"] = std::move(files);
  j["prompt"] = m.Prompt;
  j["quantization"] = m.Quantization;
  j["conversion"] = m.Conversion;
  OrderedJson evals = OrderedJson::array();
  for (const RewriteEvaluation& e : m.Evaluations) {
    OrderedJson o = RunJson(e);
    o["cases"] = e.Cases;
    o["sourcePass"] = e.SourcePass;
    o["finalPass"] = e.FinalPass;
    o["worsened"] = e.Worsened;
    o["stopToFinalP50Ms"] = e.StopToFinalP50;
    o["stopToFinalP95Ms"] = e.StopToFinalP95;
    // A peak of 0 means that none was recorded, and the key is left out.
    if (e.PeakRSSBytes != 0) o["peakRssBytes"] = e.PeakRSSBytes;
    evals.push_back(std::move(o));
  }
  j["evaluations"] = std::move(evals);
  return j;
}

}  // namespace

bool RepositoryPath(std::string_view path) {
  // The test for an empty path comes first because front() and back() need at least one character.
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    // find gives npos after the last slash, and min turns that into the path's length, so the last
    // part is cut like the others. For "a//b" the parts are "a" and then an empty one, which
    // refuses the path.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Upper-case digits are refused because digests are compared as text, and InventoryDigest writes
// lower case.
bool ValidDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

support::Err VerifyDigest(std::string_view what, std::string_view expected, std::string_view actual) {
  // Asked before the comparison, so an entry without a pinned digest gets this explanation and not
  // advice to download the file again.
  if (expected == kUnknownDigest) {
    return support::NewError(std::string(what) +
                             " has no pinned digest in this build's model catalogue, so it cannot be verified and "
                             "nothing of it is downloaded; this build has no verified source for it. The section "
                             "\"Models\" of the README says how to get the file and pin it in the model pin file, " +
                             support::ModelPinsPlace());
  }
  if (actual == expected) return nullptr;
  return support::NewError(std::string(what) + " has digest " + std::string(actual) + " but the catalogue expects " +
                           std::string(expected) + "; delete the file and download it again");
}

// These exact bytes are hashed, so the key order, the keys left out when empty and the compact
// form are all part of the digest. Changing any of them would make CheckArtifacts refuse a
// catalogue whose digests were computed before. The map supplies the entries in byte order of
// their keys, whatever their order in the source JSON.
std::string InventoryText(const std::map<std::string, File>& files) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [key, f] : files) {
    OrderedJson o;
    if (!f.URL.empty()) o["url"] = f.URL;
    o["member"] = f.Member;
    o["sha256"] = f.SHA256;
    o["sizeBytes"] = f.SizeBytes;
    if (!f.Checkpoint.empty()) {
      OrderedJson sources = OrderedJson::object();
      for (const auto& [path, r] : f.Checkpoint.Files) sources[path] = OrderedJson{{"sha256", r.SHA256}, {"sizeBytes", r.SizeBytes}};
      o["checkpoint"] = OrderedJson{{"repository", f.Checkpoint.Repository},
                                    {"revision", f.Checkpoint.Revision},
                                    {"type", f.Checkpoint.Type},
                                    {"files", std::move(sources)}};
    }
    j[key] = std::move(o);
  }
  return j.dump();
}

std::string InventoryDigest(const std::map<std::string, File>& files) {
  std::string text = InventoryText(files);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0x3f becomes "3" and then "f".
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The environment is read on each call, so a change to the variable holds from the next address
// on.
std::string Hub() {
  const char* env = std::getenv("HF_ENDPOINT");
  // A variable that is set but empty counts as unset.
  std::string hub = env != nullptr && *env != '\0' ? env : std::string(kDefaultHub);
  while (!hub.empty() && hub.back() == '/') hub.pop_back();
  return hub;
}

std::string HubAddress(std::string_view repository, std::string_view revision, std::string_view file) {
  return Hub() + "/" + std::string(repository) + "/resolve/" + std::string(revision) + "/" + std::string(file);
}

std::string OnHub(std::string_view url) {
  // The slash belongs to the prefix, so a longer host name that merely begins with the same text
  // is left alone.
  const std::string prefix = std::string(kDefaultHub) + "/";
  // substr clips when the address is shorter than the prefix, so a short address compares unequal
  // and is returned as it is.
  if (url.substr(0, prefix.size()) != prefix) return std::string(url);
  return Hub() + "/" + std::string(url.substr(prefix.size()));
}

std::int64_t Checkpoint::SizeBytes() const {
  std::int64_t total = 0;
  for (const auto& [path, f] : Files) total += f.SizeBytes;
  return total;
}

// A file expected to take 900 bytes but made from checkpoint files of 2000 bytes in all costs 2000
// to fetch.
std::int64_t FetchBytes(const File& file) { return file.Checkpoint.empty() ? file.SizeBytes : file.Checkpoint.SizeBytes(); }

// A source of any format but "files" is one download, so its own size is the answer. Otherwise the
// files' costs are added up, and with checkpoints the sum can differ from the source's size.
std::int64_t FetchBytes(const Artifact& artifact) {
  if (artifact.Source.Format != "files") return artifact.Source.SizeBytes;
  std::int64_t total = 0;
  for (const auto& [key, f] : artifact.Files) total += FetchBytes(f);
  return total;
}

std::int64_t FileModel::SizeBytes() const {
  std::int64_t total = 0;
  for (const auto& [name, f] : Files) total += f.SizeBytes;
  return total;
}

// In the return type the name is the struct, while after "Catalog::" it is the method. Inside the
// class the method hides the struct, which is why other places write models::Artifact.
std::optional<Artifact> Catalog::Artifact(std::string_view id) const { return FindByID(Artifacts, id); }
std::optional<Bundle> Catalog::Bundle(std::string_view id) const { return FindByID(Bundles, id); }
std::optional<FileModel> Catalog::Rewriter(std::string_view id) const { return FindByID(Rewriters, id); }
std::optional<FileModel> Catalog::KeyboardRanker(std::string_view id) const { return FindByID(KeyboardRankers, id); }

// An id the catalogue lacks adds 0 and raises no error. It adds the sources' recorded sizes and
// does not call FetchBytes.
std::int64_t Catalog::DownloadBytes(const models::Bundle& bundle) const {
  std::int64_t total = 0;
  if (auto a = Artifact(bundle.Streaming)) total += a->Source.SizeBytes;
  if (!bundle.Finalizer.empty()) {
    if (auto a = Artifact(bundle.Finalizer)) total += a->Source.SizeBytes;
  }
  return total;
}

support::Result<Catalog> Parse(std::string_view json) {
  auto doc = support::ParseJson(json);
  if (!doc) return support::Fail(support::Wrap("catalog", doc.error()));
  auto decoded = Decode(*doc);
  if (!decoded) return support::Fail(support::Wrap("catalog", decoded.error()));
  const Catalog& c = *decoded;
  // The version is compared only after decoding, so a document of another version whose fields
  // have other types fails with a decoding error first.
  if (c.Version != 1) return support::Fail(Fail("unsupported version " + std::to_string(c.Version)));
  // The artifacts are checked before the bundles, because a bundle looks its artifacts up by id
  // and gets the first match.
  for (auto check : {CheckArtifacts, CheckFileModels, CheckBundles}) {
    if (support::Err err = check(c)) return support::Fail(err);
  }
  return decoded;
}

// Parses and checks the embedded text anew on each call, so a caller that needs it often should
// keep the result.
support::Result<Catalog> Load() { return Parse(EmbeddedCatalog()); }

OrderedJson ToJson(const Catalog& c) {
  OrderedJson j;
  j["version"] = c.Version;
  OrderedJson artifacts = OrderedJson::array();
  for (const Artifact& a : c.Artifacts) {
    OrderedJson o;
    o["id"] = a.ID;
    o["purpose"] = a.Purpose;
    o["kind"] = a.Kind;
    o["runtime"] = RuntimeJson(a.Runtime);
    // Starts as null and becomes an object with the first key written to it.
    OrderedJson src;
    if (!a.Source.Format.empty()) src["format"] = a.Source.Format;
    src["url"] = a.Source.URL;
    src["release"] = a.Source.Release;
    src["published"] = a.Source.Published;
    src["sha256"] = a.Source.SHA256;
    src["sizeBytes"] = a.Source.SizeBytes;
    src["modelCard"] = a.Source.ModelCard;
    src["repository"] = a.Source.Repository;
    o["source"] = std::move(src);
    o["license"] = LicenseJson(a.License);
    o["languages"] = a.Languages;
    o["platforms"] = a.Platforms;
    o["audio"] = OrderedJson{{"sampleRate", a.Audio.SampleRate}, {"channels", a.Audio.Channels}};
    // Parsed back from the text the digest is taken over, so both share one form. The ordered type
    // matters here: plain Json would sort each entry's keys.
    o["files"] = OrderedJson::parse(InventoryText(a.Files));
    o["modelingUnit"] = a.ModelingUnit;
    o["latinCase"] = a.LatinCase;
    o["punctuation"] = a.Punctuation;
    o["quantization"] = a.Quantization;
    o["conversion"] = a.Conversion;
    if (!a.Notes.empty()) o["notes"] = a.Notes;
    artifacts.push_back(std::move(o));
  }
  j["artifacts"] = std::move(artifacts);
  OrderedJson bundles = OrderedJson::array();
  for (const Bundle& b : c.Bundles) {
    OrderedJson o;
    o["id"] = b.ID;
    o["name"] = b.Name;
    o["streaming"] = b.Streaming;
    if (!b.Finalizer.empty()) o["finalizer"] = b.Finalizer;
    o["chunkMs"] = b.ChunkMs;
    o["endpointSilenceMs"] = b.EndpointMs;
    OrderedJson evals = OrderedJson::array();
    for (const Evaluation& e : b.Evaluations) {
      OrderedJson ev = RunJson(e);
      ev["errorRates"] = e.ErrorRates;
      ev["stopToReviewP95Ms"] = e.StopToReviewP95Ms;
      ev["firstPartialP95Ms"] = e.FirstPartialP95Ms;
      ev["realTimeFactor"] = e.RealTimeFactor;
      ev["observations"] = e.Observations;
      evals.push_back(std::move(ev));
    }
    o["evaluations"] = std::move(evals);
    // Written only when true, so a missing key and false mean the same.
    if (b.Adopted) o["adopted"] = true;
    bundles.push_back(std::move(o));
  }
  j["bundles"] = std::move(bundles);
  OrderedJson rewriters = OrderedJson::array();
  for (const FileModel& m : c.Rewriters) rewriters.push_back(FileModelJson(m));
  j["rewriters"] = std::move(rewriters);
  // Left out when there are none, while the other lists are written even when empty.
  if (!c.KeyboardRankers.empty()) {
    OrderedJson rankers = OrderedJson::array();
    for (const FileModel& m : c.KeyboardRankers) rankers.push_back(FileModelJson(m));
    j["keyboardRankers"] = std::move(rankers);
  }
  return j;
}

}  // namespace tovami::models

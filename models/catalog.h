// The model catalogue embedded in the program: what may be downloaded, from which pinned
// source, with which digests and sizes, under which licence, for which platforms, and how the
// recognition pipeline uses each model. Validated strictly: the program does not start with an
// invalid catalogue.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace tovami::models {

struct Runtime {
  std::string Engine;
  std::string Version;
};

struct Source {
  std::string Format;  // empty or "files"
  std::string URL;
  std::string Release;
  std::string Published;
  std::string SHA256;  // for "files": the inventory digest
  std::int64_t SizeBytes = 0;
  std::string ModelCard;
  std::string Repository;
};

struct License {
  std::string Model;
  std::string Runtime;
  std::string Reference;
  std::string Status;
};

struct Audio {
  int SampleRate = 0;
  int Channels = 0;
};

struct RemoteFile {
  std::string URL;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
};

// The publisher's checkpoint a file is made from on the user's machine: the repository's files
// at one revision, each with its size and SHA-256, imported as the engine's type `Type`. The
// made file's own digest is the one computed at import.
struct Checkpoint {
  std::string Repository;
  std::string Revision;
  std::string Type;
  std::map<std::string, RemoteFile> Files;  // by path in the repository; no URL, see HubAddress

  bool empty() const { return Files.empty(); }
  std::int64_t SizeBytes() const;
};

struct File {
  std::string URL;
  std::string Member;
  std::string SHA256;
  std::int64_t SizeBytes = 0;  // of a file made from a checkpoint: what the import is expected to write
  models::Checkpoint Checkpoint = {};
};

struct Artifact {
  std::string ID;
  std::string Purpose;  // "streaming-asr", "chunked-asr", "offline-asr"
  std::string Kind;
  models::Runtime Runtime;
  models::Source Source;
  models::License License;
  std::vector<std::string> Languages;
  std::vector<std::string> Platforms;
  models::Audio Audio;
  std::map<std::string, File> Files;  // by file key, in byte order
  std::string ModelingUnit;
  std::string LatinCase;  // "natural" or "upper"
  bool Punctuation = false;
  std::string Quantization;
  std::string Conversion;
  std::map<std::string, std::string> Notes;
};

struct Evaluation {
  std::string RunID;
  std::string Report;
  std::string Hardware;
  std::string Split;
  std::map<std::string, double> ErrorRates;
  double StopToReviewP95Ms = 0;
  double FirstPartialP95Ms = 0;
  double RealTimeFactor = 0;
  int Observations = 0;
};

struct Bundle {
  std::string ID;
  std::string Name;
  std::string Streaming;
  std::string Finalizer;
  int ChunkMs = 0;
  int EndpointMs = 0;
  std::vector<Evaluation> Evaluations;
  bool Adopted = false;
};

struct RewriteEvaluation {
  std::string RunID;
  std::string Report;
  std::string Hardware;
  std::string Split;
  int Cases = 0;
  int SourcePass = 0;
  int FinalPass = 0;
  int Worsened = 0;
  double StopToFinalP50 = 0;
  double StopToFinalP95 = 0;
  std::int64_t PeakRSSBytes = 0;
};

// A single-purpose model: the local rewriter or the keyboard ranker.
struct FileModel {
  std::string ID;
  std::string Name;
  models::Runtime Runtime;
  std::string Repository;
  std::string Revision;
  std::string Source;
  std::string ModelCard;
  models::License License;
  std::vector<std::string> Platforms;
  std::vector<std::string> Languages;
  std::map<std::string, RemoteFile> Files;  // by file name
  std::string Prompt;
  std::string Quantization;
  std::string Conversion;
  std::vector<RewriteEvaluation> Evaluations;

  std::int64_t SizeBytes() const;
};

struct Catalog {
  int Version = 0;
  std::vector<models::Artifact> Artifacts;
  std::vector<models::Bundle> Bundles;
  std::vector<FileModel> Rewriters;
  std::vector<FileModel> KeyboardRankers;

  // First match by exact id; none on a miss.
  std::optional<models::Artifact> Artifact(std::string_view id) const;
  std::optional<models::Bundle> Bundle(std::string_view id) const;
  std::optional<FileModel> Rewriter(std::string_view id) const;
  std::optional<FileModel> KeyboardRanker(std::string_view id) const;
  // The source sizes of the bundle's streaming and finalizer artifacts that the catalogue has.
  std::int64_t DownloadBytes(const models::Bundle& bundle) const;
};

// Stands for a digest this build does not pin. It has the form of a digest, so the catalogue
// stays valid, but no file hashes to it: a download of such an entry fails its verification.
// The catalogue's local rewriter: the rewrite service, the settled keyboard ranker and the
// status entries all name this one model.
inline constexpr std::string_view kLocalRewriterID = "qwen3.5-2b-q4-k-m-metal";

inline constexpr std::string_view kUnknownDigest = "0000000000000000000000000000000000000000000000000000000000000000";

// The hub model files are fetched from: `HF_ENDPOINT` when set (mirrors, tests), else the
// publishers' own; without a trailing "/".
inline constexpr std::string_view kDefaultHub = "https://huggingface.co";
std::string Hub();
// `<hub>/<repository>/resolve/<revision>/<file>`.
std::string HubAddress(std::string_view repository, std::string_view revision, std::string_view file);
// An address on the default hub moved to `Hub()`; any other address as it is.
std::string OnHub(std::string_view url);

// What a file costs to fetch: the checkpoint's files, or the file itself.
std::int64_t FetchBytes(const File& file);
std::int64_t FetchBytes(const Artifact& artifact);

// A relative path of plain names (no ".", "..", empty part or backslash): what a checkpoint's
// file may be called in its repository and in the download folder.
bool RepositoryPath(std::string_view path);

// 64 lower-case hexadecimal characters.
bool ValidDigest(std::string_view digest);
// Null when `actual` is the expected digest; otherwise an error that names the file, and says
// so plainly when the catalogue has no pinned digest for it.
support::Err VerifyDigest(std::string_view what, std::string_view expected, std::string_view actual);
// SHA-256 of the compact JSON of the files table.
std::string InventoryDigest(const std::map<std::string, File>& files);
std::string InventoryText(const std::map<std::string, File>& files);

support::Result<Catalog> Parse(std::string_view json);
// The catalogue embedded in the program.
support::Result<Catalog> Load();
std::string_view EmbeddedCatalog();

// The catalogue's JSON, with the keys in field order and the optional ones left out when empty.
nlohmann::ordered_json ToJson(const Catalog& catalog);

}  // namespace tovami::models

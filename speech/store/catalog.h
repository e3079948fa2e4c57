// The catalogue built into the program and the reading of MODEL arguments against it:
// NAME[:TYPE] pins, the .gguf rule, display forms, download addresses and the texts for a
// missing or unknown model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/model_pins.h"
#include "speech/worker/flags.h"
#include "speech/worker/json.h"

namespace speech::store {

struct CatalogFile {
  std::string type;
  std::string file;
  uint64_t size = 0;
  std::string sha256;
  // Set by a pin: the address and revision the file is fetched from instead of the model host.
  std::string url;
  std::string revision;
  // The size the catalogue gives, which a pin's may not exceed by far.
  uint64_t expected_size = 0;
};

// A publisher's file of a checkpoint: its path in the checkpoint folder, size and SHA-256.
struct SourceFile {
  std::string file;
  std::string path;  // in the repository when it differs from `file`; else empty
  uint64_t size = 0;
  std::string sha256;
};

// The publisher's checkpoint a catalogue model's files are imported from, on the Hugging Face
// hub (<hub>/<repository>/resolve/<revision>/<file>) or on GitHub
// (<github>/<repository>/raw/<revision>/<path>).
struct CatalogSource {
  std::string family;  // the import's family name
  std::string host;    // "hub" or "github"
  std::string repository;
  std::string revision;
  std::vector<SourceFile> files;
  // The dimensions of the publisher's checkpoint (its config's), from which the sizes of the
  // files made of it are estimated when the catalogue gives none; null when absent.
  worker::JsonValue shape;
  bool present() const { return !repository.empty(); }
};

struct CatalogModel {
  std::string name;
  std::string repository;
  std::string revision;
  std::string task;
  std::vector<std::string> languages;
  bool voice_files = false;
  std::vector<std::string> start;
  std::string type;
  std::vector<CatalogFile> files;
  CatalogSource source;
};

using ModelCatalog = std::vector<CatalogModel>;

struct CatalogPin {
  const CatalogModel* model = nullptr;
  const CatalogFile* file = nullptr;
};

// Built at the first call (thread-safe; a failed build is tried again by the next call), with
// the entries of the model pin file applied.
const ModelCatalog& model_catalog();
ModelCatalog parse_catalog(std::string_view text);
// Gives the files the pins name (NAME:TYPE) their address, size, digest and revision; returns
// what was wrong with the pin file and its entries, each naming the file and the line.
std::vector<std::string> apply_pins(ModelCatalog& catalog, tovami::support::ModelPins pins);
// What apply_pins found wrong when the catalogue was built.
const std::vector<std::string>& pin_problems();
// Writes pin_problems() to stderr, once a process.
void report_pin_problems();
// The text for a catalogue file that no pin gives a digest: nothing is fetched.
std::string unpinned_text(const CatalogPin& pin);
const worker::JsonValue& catalog_member(const worker::JsonValue& object, const std::string& key,
                                        worker::JsonValue::Kind kind);
std::vector<std::string> catalog_strings(const worker::JsonValue& object, const std::string& key);

bool is_gguf_path(std::string_view text);
std::pair<std::string, std::string> split_model_name(const std::string& text);
const CatalogModel* find_catalog_model(const std::string& name);
bool names_a_model(const std::string& text);
// Throws worker::UsageError.
CatalogPin lookup_pin(const std::string& text);
std::string pin_name(const CatalogPin& pin);
// HF_ENDPOINT without a trailing '/', else https://huggingface.co: the hub every file the
// catalogue takes from it comes from, as huggingface_hub reads it.
std::string hub_base();
// Where the catalogue's model files are, ending in '/': HF_ENDPOINT's hub when it is set, else
// the deployment's model host.
std::string model_host_base();
// A pin's own address, else <model host>/<repository>/resolve/<revision>/<file>.
std::string file_url(const CatalogPin& pin);
std::string model_label(const std::string& text);
std::string catalog_names_by_task();
std::string missing_model_error(const std::string& usage, worker::ModelKind kind);
// True when the catalogue gives the file a digest this build can check (not the placeholder).
bool has_real_digest(const CatalogFile& file);
// True when the file is made on this machine from its model's source (no digest of its own).
bool imported_from_source(const CatalogPin& pin);
// Text from outside (addresses, names, a program's output) as it may be shown on a terminal:
// control characters and bytes that are not UTF-8 become \xNN (or \u00NN for C1 controls).
std::string outside_text(std::string_view text);

}  // namespace speech::store

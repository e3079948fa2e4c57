// The model subcommands: models, pull, rm, quantize and update; and the hookup of the store
// to the flag layer of every front end.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/support/model_pins.h"
#include "speech/store/catalog.h"
#include "speech/worker/flags.h"

namespace speech::store {

worker::Subcommand models_command();
worker::Subcommand pull_command();
worker::Subcommand rm_command();
worker::Subcommand quantize_command();
worker::Subcommand update_command();

int run_models(const worker::ParsedCommand& command, std::ostream& out);
int run_pull(const worker::ParsedCommand& command, std::ostream& out);
int run_rm(const worker::ParsedCommand& command, std::ostream& out);
int run_quantize(const worker::ParsedCommand& command, std::ostream& out);
int run_update(const worker::ParsedCommand& command, std::ostream& out);

std::string catalog_json();
std::string styled_listing(worker::Stream stream, size_t width);
std::string pad_column(const std::string& text, size_t width);
std::string join_words(const std::vector<std::string>& words);
std::string clip_list(const std::vector<std::string>& words, int width);
std::string folder_relative_path(const std::string& path);
std::vector<CatalogPin> catalog_pins(const std::vector<std::string>& arguments);
// Parts joined by "-" in GGUF's naming order, then ".gguf"; refuses parts that would leave OUT.
std::string quantize_file_name(const std::string& basename, const std::string& size_label, const std::string& finetune,
                               const std::string& version, const std::string& type);

// The pin id of a written file: NAME:TYPE of the catalogue file of that name, else the name
// in lower case without ".gguf" and the type's suffix, and ":TYPE".
std::string pin_id_for(const std::string& file_name, const std::string& type);
// The pin entry of a file on this machine, at its file:// address.
tovami::support::ModelPin pin_entry(const std::string& path, const std::string& type);
// Prints the pin line of a model file just written, at the revision the file names: the last
// line of the commands that write one.
void print_pin_line(const std::string& path, const std::string& type, std::ostream& out);

bool is_installed_copy(const std::string& own_path);
int run_installer(const std::string& release);

// Lets the flag layer, the worker and every subcommand read MODEL arguments by the catalogue.
void install_model_store();

}  // namespace speech::store

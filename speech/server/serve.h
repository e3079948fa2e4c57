// `speech serve`: its command record and its run, from the models on the command line to the
// listening loop and a clean stop on SIGINT or SIGTERM.
#pragma once

#include <ostream>
#include <string>

#include "speech/server/front.h"
#include "speech/worker/flags.h"

namespace speech::server {

worker::Subcommand serve_command();
int run_serve(const worker::ParsedCommand& command, std::ostream& out);
// Where a MODEL argument of the command line is read into a model file's path. The model
// store's resolve_model takes its place once the store is built.
std::string model_path_of(const std::string& model);
// The display name of a MODEL argument: the file name of a .gguf path, else the text.
std::string model_display_name(const std::string& model);

}  // namespace speech::server

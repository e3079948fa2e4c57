/*
 * Runs the speech command line against a deployment whose values environment variables can
 * replace. The deployment is read, changed and stored again before the four model families are
 * installed and the arguments go to run_command_line, whose result becomes the exit status.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "speech/asr/qwen3/qwen3_asr_engine.h"
#include "speech/asr/silero/silero_vad_engine.h"
#include "speech/cli/commands.h"
#include "speech/store/deployment.h"
#include "speech/tts/irodori/irodori_model.h"
#include "speech/tts/qwen3/qwen3_tts_model.h"
#include "testsupport/files.h"

namespace {

std::string variable(const char* name, const std::string& fallback) {
  // An empty variable counts as unset, so setting one to nothing keeps the fallback.
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  speech::store::Deployment d = speech::store::deployment();
  const std::string catalog = variable("SPEECH_TEST_CATALOG", "");
  if (!catalog.empty()) d.catalog_text = tovami::testsupport::ReadFile(catalog);
  d.host_base = variable("SPEECH_TEST_HOST", d.host_base);
  d.github_base = variable("SPEECH_TEST_GITHUB", d.github_base);
  d.release_page = variable("SPEECH_TEST_RELEASES", d.release_page);
  d.curl_program = variable("SPEECH_TEST_CURL", d.curl_program);
  d.release_key = variable("SPEECH_TEST_RELEASE_KEY", d.release_key);
  // The default goes through text and back so that stoi handles both cases; it throws on text that
  // does not start with a number.
  d.stall_seconds = std::stoi(variable("SPEECH_TEST_STALL_SECONDS", std::to_string(d.stall_seconds)));
  speech::store::set_deployment(std::move(d));
  speech::install_qwen3_asr_family();
  speech::install_silero_vad_family();
  speech::install_qwen3_tts_family();
  speech::install_irodori_tts_family();
  return speech::cli::run_command_line(argc, argv);
}

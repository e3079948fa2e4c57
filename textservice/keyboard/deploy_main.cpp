// TovamiRimeDeploy DATA PROFILE BUILD: deploys the keyboard schema of the runtime's DATA folder
// with the spelling patch of the PROFILE folder (tovami_pinyin.custom.yaml) into PROFILE/BUILD,
// as RIME's own deployer does after a user edits a patch. The text service runs it in the
// background and keeps typing on the build it has until this one is complete.
// Exit status: 0 built, 1 failed, 2 wrong arguments, 3 the patch changed while it was built.
#include <filesystem>
#include <random>
#include <string>

#include <glog/logging.h>
#include <rime_api.h>

#include "textservice/keyboard/rime_folders.h"
#include "textservice/pinyin/keyboard_abi.h"

namespace fs = std::filesystem;

namespace {

bool plainName(const std::string& name) {
  if (name.rfind("build-", 0) != 0 || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !plainName(argv[3])) return 2;
  const std::string data = argv[1], profile = argv[2];
  const fs::path patch = fs::path(profile) / "tovami_pinyin.custom.yaml";
  std::string before;
  if (!tovami::keyboard::readWholeFile(patch.string(), before)) return kTovamiDeployPatchChanged;
  const fs::path target = fs::path(profile) / argv[3];
  const fs::path temp = fs::path(profile) / (std::string(argv[3]) + ".tmp-" + std::to_string(std::random_device{}()));
  std::error_code ec;
  fs::remove_all(temp, ec);
  if (!fs::create_directory(temp, ec)) return 1;

  const tovami::keyboard::RimeFolders folders{data, profile, data + "/build", temp.string()};
  RimeTraits traits = tovami::keyboard::rimeTraits(folders);
  google::InitGoogleLogging("rime.tovami.deploy");
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_logtostderr = true;
  RimeApi* rime = rime_get_api();
  rime->setup(&traits);
  rime->deployer_initialize(&traits);
  const bool built = rime->deploy_schema((data + "/tovami_pinyin.schema.yaml").c_str());
  rime->finalize();

  std::string after;
  int status = 0;
  if (!built || !fs::is_regular_file(temp / "tovami_pinyin.schema.yaml", ec)) {
    status = 1;
  } else if (!tovami::keyboard::readWholeFile(patch.string(), after) || after != before) {
    status = kTovamiDeployPatchChanged;
  } else {
    fs::rename(temp, target, ec);
    if (ec) status = 1;
  }
  if (status != 0) fs::remove_all(temp, ec);
  return status;
}

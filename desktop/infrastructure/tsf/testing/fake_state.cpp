/*
 * Plays registration verbs against a JSON object in memory: a call is logged, may then end with a
 * scripted exit code, and otherwise changes flags under "state".
 */
#include "desktop/infrastructure/tsf/testing/fake_state.h"

namespace tovami::tsf::testing {

int RunVerb(nlohmann::json& s, int argc, char** argv, std::string& output) {
  const std::string verb = argc > 1 ? argv[1] : "";
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  s["log"].push_back(args);
  auto& st = s["state"];
  // The scripted code wins after logging but before any change: with {"exit":{"enable":5}}, enable
  // returns 5 and "enabled" keeps its value.
  if (s.contains("exit") && s["exit"].contains(verb)) return s["exit"][verb].get<int>();
  if (verb == "query") {
    output = s.value("queryText", st.dump());
  } else if (verb == "install" || verb == "update") {
    st["registered"] = true;
    st["build"] = argc > 3 ? argv[3] : "";
    st["legacy"] = false;
    st["upgradeRequired"] = false;
  } else if (verb == "enable") {
    // While "stuckDisabled" is set, enable still returns 0 but leaves the service disabled, until
    // repair clears the flag.
    st["enabled"] = !s.value("stuckDisabled", false);
  } else if (verb == "repair") {
    s["stuckDisabled"] = false;
  } else if (verb == "select") {
    st["selected"] = true;
  } else if (verb == "disable") {
    st["enabled"] = false;
    st["selected"] = false;
  } else if (verb == "remove") {
    if (!s.value("removeSticks", false)) st["registered"] = false;
  } else if (verb == "disable-legacy") {
    st["legacy"] = false;
  } else {
    output = "unknown verb";
    return 2;
  }
  return 0;
}

}  // namespace tovami::tsf::testing

// tovami-ime-serve [--verifier=none|peer|installed]
//
// Serves the text service on the current user's socket. Standard output carries one JSON line
// per event ({"event":"listening","path":P} first, then "dictate", "leave" and
// {"event":"ranking","reason":R,"count":N}) and one reply per command read from standard input:
//   {"cmd":"capture","session":S}           reply adds "target"
//   {"cmd":"mark","revision":N,"text":X}
//   {"cmd":"commit","text":X}               reply adds "outcome" and "failure"
//   {"cmd":"cancel"}
//   {"cmd":"vocabulary","terms":[{"id","text","reading"}...]}
//   {"cmd":"ranker","program":P,"pick":F,"score":F}   the fast ranking stage
// --verifier: none admits every client, peer probes it and requires protocol 2, installed also
// requires the claimed build mapped from its protected folder under /opt/Tovami/InputMethod.
// Without a verified client no ranking line is served and no vocabulary is sent.
// Every reply carries "cmd" and "error" (null or the text). The end of standard input stops it.
#include <iostream>
#include <mutex>
#include <string>

#include "core/domain/errors.h"
#include "core/support/json.h"
#include "desktop/infrastructure/imebridge/ime.h"
#include "desktop/infrastructure/imebridge/serve/serve.h"

using tovami::imebridge::serve::Run;

int main(int argc, char** argv) {
  std::string verifier = "none";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--verifier=", 0) == 0) {
      verifier = arg.substr(11);
    } else {
      std::cerr << "usage: tovami-ime-serve [--verifier=none|peer|installed]\n";
      return 2;
    }
  }
  if (verifier != "none" && verifier != "peer" && verifier != "installed") {
    std::cerr << "tovami-ime-serve: the verifier must be none, peer or installed\n";
    return 2;
  }
  return Run(verifier, std::cin, std::cout);
}

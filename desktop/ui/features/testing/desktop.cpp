/*
 * Lets a test inspect and click this process's own windows from outside, through a probe child
 * that is given our process id. A listing is redirected to a file, read back and split into
 * `Accessible` records, which the search functions then scan. `RunDriven` supplies the threading:
 * the app loop holds the calling thread while the test's steps run on another.
 */
#include "desktop/ui/features/testing/desktop.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "testsupport/files.h"

namespace tovami::ui::features::testing {

namespace {

// Single-quotes a word for the shell. A quote inside closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// The redirection needs a shell, so each word is quoted. Every call uses the same file name, so
// calls must not overlap.
std::string Probe::Output(const std::string& verb, const std::vector<std::string>& args) {
  const std::string file = dir_ + "/probe.txt";
  std::string cmd = Quoted(probe_) + " " + Quoted(verb) + " " + std::to_string(::getpid());
  for (const std::string& a : args) cmd.append(" ").append(Quoted(a));
  vd_.Run({"sh", "-c", cmd + " > " + Quoted(file)});
  return testsupport::ReadFile(file);
}

std::vector<Accessible> Probe::Dump() { return ParseDump(Output("dump")); }

// The arguments go as a vector with no shell in between, so they must not be quoted here.
int Probe::Run(const std::string& verb, const std::vector<std::string>& args) {
  std::vector<std::string> argv{probe_, verb, std::to_string(::getpid())};
  argv.insert(argv.end(), args.begin(), args.end());
  return vd_.Run(argv);
}

// Fields are separated by tabs: role is the second, name the third, "x y w h" the fourth and text
// the sixth. Lines with fewer than three fields are skipped. A fourth field of "10 20 80 24" gives
// w 80 and h 24; x and y are read only to get past them.
std::vector<Accessible> ParseDump(std::string_view listing) {
  std::vector<Accessible> out;
  std::istringstream in{std::string(listing)};
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    if (f.size() < 3) continue;
    Accessible a{f[1], f[2], f.size() > 5 ? f[5] : std::string(), 0, 0};
    if (f.size() > 3) {
      int x = 0, y = 0;
      std::istringstream(f[3]) >> x >> y >> a.w >> a.h;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The result points into `tree`, so it is valid only while that vector lives unchanged.
const Accessible* Find(const std::vector<Accessible>& tree, std::string_view role, std::string_view name) {
  for (const Accessible& a : tree) {
    if (a.role == role && a.name == name) return &a;
  }
  return nullptr;
}

bool Has(const std::vector<Accessible>& tree, std::string_view role, std::string_view name) {
  return Find(tree, role, name) != nullptr;
}

bool Named(const std::vector<Accessible>& tree, std::string_view name) {
  for (const Accessible& a : tree) {
    if (a.name == name) return true;
  }
  return false;
}

void RunDriven(platform::app::Application& a, const std::function<void()>& steps,
               const std::function<void()>& teardown) {
  std::thread driver([&] {
    // A failed ASSERT inside `steps` returns from that function only, so the teardown and quit
    // below still run and the loop ends.
    steps();
    a.RunOnMain([&] {
      teardown();
      a.Quit();
    });
  });
  (void)a.Run();
  driver.join();
}

}  // namespace tovami::ui::features::testing

/*
 * Hands a finished frame to an external Python script and reports its verdict. The queue goes out
 * as text and the pixels as raw bytes, both in a fresh temporary folder; the script's exit status
 * then decides the result and its printed text becomes the output.
 */
#include "desktop/ui/shared/iso/testing/reference.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace tovami::ui::iso::testing {

namespace fs = std::filesystem;

ReferenceResult CheckAgainstReference(const Canvas& canvas, const Image& img, const std::string& name, int tolerance) {
  // The random suffix keeps test processes that run at once out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("tovami-iso-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path scene = dir / (name + ".scene"), pixels = dir / (name + ".rgba");
  {
    std::ofstream out(scene);
    out << img.width << ' ' << img.height << '\n';
    char buf[64];
    for (const Op& o : canvas.Ops()) {
      out << "op " << int(o.color.r) << ' ' << int(o.color.g) << ' ' << int(o.color.b) << ' ' << int(o.color.a) << ' '
          << o.polys.size() << '\n';
      for (const Poly2& p : o.polys) {
        out << p.size();
        for (const Pt& q : p) {
          // Nine significant digits are enough to restore a 32-bit float exactly, so the script
          // works on the same coordinates as the canvas.
          std::snprintf(buf, sizeof buf, " %.9g %.9g", double(q.x), double(q.y));
          out << buf;
        }
        out << '\n';
      }
    }
  }
  {
    std::ofstream out(pixels, std::ios::binary);
    out.write(reinterpret_cast<const char*>(img.Bytes()), static_cast<std::streamsize>(img.words.size() * 4));
  }
  // Error output is merged into the normal output, so a Python traceback also ends up in the
  // result.
  const std::string cmd = std::string("'") + TOVAMI_PYTHON_PATH + "' '" + TOVAMI_REFERENCE_SCRIPT + "' '" +
                          scene.string() + "' '" + pixels.string() + "' " + std::to_string(tolerance) + " 2>&1";
  ReferenceResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {false, "could not start " + cmd};
  std::array<char, 512> chunk;
  while (std::fgets(chunk.data(), chunk.size(), p) != nullptr) r.output += chunk.data();
  const int status = ::pclose(p);
  r.ok = status == 0;
  // After a failure the scene and pixel files stay on disk for inspection.
  if (r.ok) fs::remove_all(dir);
  return r;
}

}  // namespace tovami::ui::iso::testing

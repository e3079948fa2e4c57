// For the controllers' tests: PNG files written by python3's zlib (not by our own code), one
// colour all over.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/files.h"

namespace tovami::bootstrap::testing {

// Returns the file's bytes, or an empty string when the script fails. The script stays beside the
// image as path plus ".py". The path must not contain a single quote, since the shell command puts
// it between them. Each row is a zero filter byte and four bytes per pixel.
inline std::string MakePng(const std::string& path, int width, int height) {
  const std::string script =
      "import struct,zlib,sys\n"
      "w,h=int(sys.argv[2]),int(sys.argv[3])\n"
      "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "raw=b''.join(b'\\x00'+b'\\xd0\\x20\\x40\\xff'*w for _ in range(h))\n"
      "png=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,8,6,0,0,0))"
      "+chunk(b'IDAT',zlib.compress(raw))+chunk(b'IEND',b'')\n"
      "open(sys.argv[1],'wb').write(png)\n";
  const std::string script_path = path + ".py";
  // The temporary stream closes at the end of this statement, so the script is complete before
  // python reads it.
  std::ofstream(script_path) << script;
  const std::string command = std::string("'") + TOVAMI_PYTHON + "' '" + script_path + "' '" + path + "' " +
                              std::to_string(width) + " " + std::to_string(height);
  if (std::system(command.c_str()) != 0) return {};
  return testsupport::ReadFile(path);
}

}  // namespace tovami::bootstrap::testing

# Draws the placeholder tray mark (a yellow rounded square with five black sound bars, 128 x 128
# RGBA) and writes it as PNG bytes in tray_mark.cpp.
import struct
import sys
import zlib

N = 128
YELLOW = (0xF2, 0xC2, 0x1B)
BARS = [(30, 36), (45, 64), (60, 84), (75, 56), (90, 30)]  # x of the bar, height


def pixel(x, y):
    # Rounded square, radius 28, with a one-pixel soft edge.
    r = 28
    cx = min(max(x + 0.5, r), N - r)
    cy = min(max(y + 0.5, r), N - r)
    d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
    alpha = max(0.0, min(1.0, r + 0.5 - d))
    if alpha == 0:
        return (0, 0, 0, 0)
    for bx, h in BARS:
        top, bottom = 64 - h // 2, 64 + h // 2
        if bx <= x < bx + 8 and top <= y < bottom:
            return (0x14, 0x12, 0x10, round(255 * alpha))
    return YELLOW + (round(255 * alpha),)


rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(N)) for y in range(N))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
out = ["// The placeholder tray mark, drawn by make_tray_mark.py.",
       '#include "desktop/bootstrap/tray_icon.h"', "", "namespace tovami::bootstrap {", "",
       "const std::string& TrayMarkPNG() {", "  static const unsigned char bytes[] = {"]
for i in range(0, len(png), 16):
    out.append("      " + ", ".join("0x%02x" % b for b in png[i:i + 16]) + ",")
out += ["  };", "  static const std::string png(reinterpret_cast<const char*>(bytes), sizeof bytes);",
        "  return png;", "}", "", "}  // namespace tovami::bootstrap", ""]
open(sys.argv[1], "w").write("\n".join(out))

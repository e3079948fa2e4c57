/*
 * Walks the chunks of a RIFF/WAVE file in order, remembers the encoding from the fmt chunk and
 * returns the samples of the first data chunk as floats. The format fields start at zero, so a
 * data chunk that comes before any fmt chunk fails the mono 16000 Hz check. Other chunks are
 * skipped by seeking, and the new position is then compared with the real end of the file.
 */
#include "desktop/infrastructure/audio/replay.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tovami::audio {
namespace {

// Built by shifts, so the result does not depend on the byte order of the host; p must have four
// readable bytes.
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

support::Result<std::vector<float>> Fail(const char* message) { return support::Fail(support::NewError(message)); }

}  // namespace

support::Result<std::vector<float>> ReadWAV(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return support::Fail(support::NewError("open " + path + ": " + std::strerror(errno)));
  std::FILE* f = file.get();
  unsigned char header[12];
  if (std::fread(header, 1, 12, f) != 12 || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return Fail("not a RIFF/WAVE file");
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  while (true) {
    unsigned char chunk[8];
    if (std::fread(chunk, 1, 8, f) != 8) return Fail("missing data chunk");
    const std::uint32_t size = U32(chunk + 4);
    // Chunks are padded to an even length, so a size of 3 takes 4 bytes. The sum is 64-bit because
    // 0xFFFFFFFF plus its pad byte would wrap to 0.
    const std::uint64_t padded = static_cast<std::uint64_t>(size) + (size & 1U);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (channels != 1 || rate != 16000) return support::Fail(support::NewError("fixture must be mono 16000 Hz"));
      std::size_t width = 0;
      if (format == 1 && bits == 16) width = 2;
      if (format == 3 && bits == 32) width = 4;
      if (width == 0) return Fail("unsupported WAV encoding");
      // The division drops a partial sample at the end: 5 bytes of 16-bit audio give 2 samples.
      const std::size_t count = size / width;
      std::vector<unsigned char> body;
      // Read in steps, so that a size the file lacks costs no more memory than the file holds.
      constexpr std::size_t kStep = 1 << 20;
      std::size_t got = 0;
      while (got < count * width) {
        const std::size_t want = std::min(kStep, count * width - got);
        body.resize(got + want);
        const std::size_t n = std::fread(body.data() + got, 1, want, f);
        got += n;
        if (n < want) break;
      }
      if (got < count * width) {
        if (got == 0 && size > 0) return Fail("truncated chunk");
        if (count > kMaxZeroFilledSamples) return Fail("truncated chunk");
      }
      body.resize(count * width, 0);
      std::vector<float> samples(count);
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = body.data() + i * width;
        if (width == 2) {
          // The cast to a signed type comes first, so 0x8000 becomes -32768 and then -1.0, and
          // 16384 becomes 0.5.
          samples[i] = static_cast<float>(static_cast<std::int16_t>(U16(p))) / 32768.0f;
        } else {
          const std::uint32_t v = U32(p);
          // Copies the bit pattern, so a NaN or an out-of-range value in the file reaches the
          // caller unchanged.
          std::memcpy(&samples[i], &v, 4);
        }
      }
      return samples;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return Fail("fmt chunk shorter than 16 bytes");
      unsigned char fmt[16];
      if (std::fread(fmt, 1, 16, f) != 16) return Fail("truncated chunk");
      format = U16(fmt);
      channels = U16(fmt + 2);
      rate = U32(fmt + 4);
      bits = U16(fmt + 14);
      // 16 bytes of the chunk are already consumed; with a size of 18, 2 more are skipped.
      if (std::fseek(f, static_cast<long>(padded - 16), SEEK_CUR) != 0) return Fail("truncated chunk");
    } else if (std::fseek(f, static_cast<long>(padded), SEEK_CUR) != 0) {
      return Fail("truncated chunk");
    }
    // A seek past the end succeeds; the chunk was cut short when the file ends before its end.
    const long at = std::ftell(f);
    std::fseek(f, 0, SEEK_END);
    const long end = std::ftell(f);
    if (at > end) return Fail("truncated chunk");
    std::fseek(f, at, SEEK_SET);
  }
}

}  // namespace tovami::audio

/*
 * Decodes WAVE bytes into interleaved float samples and encodes floats as 16-bit mono WAVE.
 * scan_wave walks the chunks and settles the format; check_wave and parse_wave both start from it,
 * the first giving just the shape and the second the samples, so they refuse the same input.
 * read_wave_file loads a file whole and hands it to parse_wave. For output, wave_header gives the
 * 44 bytes that go before the samples from append_pcm16.
 */
#include "speech/core/wave.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "speech/core/error.h"
#include "speech/core/file_io.h"

namespace speech {
namespace {

// Little-endian, with no bounds check: the caller makes sure at + 1 is inside b. Without the step
// through unsigned char, a byte such as 0xFF could widen to a negative number and fill the upper
// bits.
uint32_t u16_at(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

uint32_t u32_at(std::string_view b, size_t at) { return u16_at(b, at) | u16_at(b, at + 2) << 16; }

[[noreturn]] void refuse(const std::string& message) { throw Error(ErrorCode::model_file, message); }

std::ifstream open_for_reading(const std::string& path) {
  // With an error code, is_directory doesn't throw on a missing path; it gives false, and the
  // failed open below reports it.
  std::error_code error;
  if (std::filesystem::is_directory(fs_path(path), error)) {
    throw Error(ErrorCode::invalid_argument, path + " is a folder; give a WAVE file");
  }
  std::ifstream in(fs_path(path), std::ios::binary);
  if (!in) throw Error(ErrorCode::io, "cannot open " + path + "; check the path and that the file can be read");
  return in;
}

}  // namespace

std::vector<float> WaveAudio::mono() const {
  // Also takes a channel count of 0, which would otherwise divide by zero below.
  if (channels <= 1) return samples;
  const size_t c = static_cast<size_t>(channels);
  std::vector<float> out(samples.size() / c);
  for (size_t i = 0; i < out.size(); ++i) {
    float sum = 0;
    for (size_t k = 0; k < c; ++k) sum += samples[i * c + k];
    out[i] = sum / static_cast<float>(channels);
  }
  return out;
}

namespace {

struct WaveLayout {
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
  bool ieee = false;
  // A view into the bytes given to scan_wave, which must outlive the layout.
  std::string_view data;
};

// The chunks and the format, every refusal but that of a sample that is not finite.
WaveLayout scan_wave(std::string_view bytes, const std::string& name) {
  const size_t n = bytes.size();
  if (n < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") refuse(name + " is not a WAVE file");
  uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  bool have_data = false;
  size_t data_at = 0, data_size = 0;
  // The loop reads a chunk header before it checks for room, so the first one, bytes 12 to 19,
  // must be there.
  if (n >= 20) {
    uint64_t o = 12;
    while (true) {
      // Held in 64 bits so that o + 8 + s can't wrap where size_t has 32.
      const uint64_t s = u32_at(bytes, o + 4);
      if (o + 8 + s > n) refuse(name + " ends inside a chunk");
      const std::string_view id = bytes.substr(o, 4);
      const size_t body = o + 8;
      // A shorter format chunk is passed over, which leaves channels at 0 and ends in the refusal
      // after the loop.
      if (id == "fmt " && s >= 16) {
        format = u16_at(bytes, body);
        channels = u16_at(bytes, body + 2);
        rate = u32_at(bytes, body + 4);
        bits = u16_at(bytes, body + 14);
        // The extensible form keeps its real format code at byte 24 of the body, in the first two
        // bytes of the sub-format.
        if (format == 0xFFFE && s >= 40) format = u16_at(bytes, body + 24);
      } else if (id == "data") {
        have_data = true;
        data_at = body;
        data_size = s;
      }
      // Chunks start on even offsets: a 5-byte body at o = 12 puts the next header at 26, not 25.
      // A pad byte missing at the end of the file does no harm.
      const uint64_t next = o + 8 + s + (s % 2);
      if (next + 8 > n) break;
      o = next;
    }
  }
  if (!have_data || channels == 0) refuse(name + " has no format or no data");
  const bool pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
  const bool ieee = format == 3 && bits == 32;
  if (!pcm && !ieee) {
    refuse(name + " is neither 16-, 24- or 32-bit PCM nor 32-bit float WAVE (format " + std::to_string(format) +
           ", " + std::to_string(bits) + " bits)");
  }
  // The rate is kept as a signed 32-bit number; one above its range would turn negative.
  if (rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    refuse(name + " gives the sample rate " + std::to_string(rate) + " Hz, above the " +
           std::to_string(std::numeric_limits<int32_t>::max()) +
           " Hz a recording can have; write the recording again from its source");
  }
  return {channels, rate, bits, ieee, bytes.substr(data_at, data_size)};
}

[[noreturn]] void refuse_not_finite(const std::string& name, size_t i) {
  refuse(name + " holds a sample that is not a finite number, sample " + std::to_string(i) +
         "; write the recording again from its source");
}

}  // namespace

WaveShape check_wave(std::string_view bytes, const std::string& name) {
  const WaveLayout layout = scan_wave(bytes, name);
  const size_t width = layout.bits / 8;
  // Drops a sample cut short at the end. The width is 2, 3 or 4 here, as scan_wave refuses other
  // sizes.
  const size_t count = layout.data.size() / width;
  if (layout.ieee) {
    for (size_t i = 0; i < count; ++i) {
      // An exponent of all ones means infinity or NaN, so the bits tell without a conversion to
      // float.
      if ((u32_at(layout.data, i * width) & 0x7F800000u) == 0x7F800000u) refuse_not_finite(name, i);
    }
  }
  return {static_cast<int32_t>(layout.rate), static_cast<int32_t>(layout.channels), count / layout.channels};
}

WaveAudio parse_wave(std::string_view bytes, const std::string& name) {
  const WaveLayout layout = scan_wave(bytes, name);
  const bool ieee = layout.ieee;
  const uint32_t bits = layout.bits;
  const uint32_t channels = layout.channels;
  WaveAudio audio;
  audio.sample_rate = static_cast<int32_t>(layout.rate);
  audio.channels = static_cast<int32_t>(channels);
  const size_t width = bits / 8;
  const std::string_view data = layout.data;
  const size_t count = data.size() / width;
  audio.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * width;
    if (ieee) {
      const uint32_t raw = u32_at(data, at);
      if ((raw & 0x7F800000u) == 0x7F800000u) refuse_not_finite(name, i);
      float v;
      std::memcpy(&v, &raw, sizeof v);
      audio.samples[i] = v;
    } else if (bits == 16) {
      // The signed cast restores the sign: 0x8000 becomes -32768, then -1.0.
      const auto v = static_cast<int16_t>(static_cast<uint16_t>(u16_at(data, at)));
      audio.samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    } else if (bits == 24) {
      uint32_t raw = u16_at(data, at) | static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16;
      // Extends the sign from bit 23 to 32 bits: 0x800000 becomes 0xFF800000, which is -8388608
      // and gives -1.0.
      if (raw & 0x800000u) raw |= 0xFF000000u;
      audio.samples[i] = static_cast<float>(static_cast<int32_t>(raw)) * (1.0f / 8388608.0f);
    } else {
      const auto v = static_cast<int32_t>(u32_at(data, at));
      audio.samples[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
  // Keeps whole frames, matching the count from check_wave: 7 stereo samples become 6.
  audio.samples.resize(count - count % channels);
  return audio;
}

WaveAudio read_wave_file(const std::string& path) {
  std::ifstream in = open_for_reading(path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_wave(bytes, path);
}

bool is_wave_file(const std::string& path) {
  std::ifstream in = open_for_reading(path);
  char head[4];
  in.read(head, 4);
  // A file under 4 bytes gives false. True promises no more than the first tag; parse_wave may
  // still refuse the file.
  return in.gcount() == 4 && std::memcmp(head, "RIFF", 4) == 0;
}

// An empty result means the shape is accepted. The rate is tested first because the length test
// divides by it.
std::string audio_shape_refusal(int32_t rate, uint64_t frames) {
  if (rate < least_audio_rate) {
    const std::string least = std::to_string(least_audio_rate);
    return "audio at " + std::to_string(rate) + " Hz is below the " + least +
           " Hz a recording of speech has at least; convert it to " + least + " Hz or more";
  }
  // Whole seconds are compared, so refusal begins at exactly longest_audio_seconds.
  if (frames / static_cast<uint64_t>(rate) >= longest_audio_seconds) {
    return "the audio lasts " + std::to_string(frames / static_cast<uint64_t>(rate)) + " s, longer than the " +
           std::to_string(longest_audio_seconds) + " s (" + std::to_string(longest_audio_seconds / 3600) +
           " hours) one request takes; cut it into parts";
  }
  return "";
}

int16_t pcm16_sample(float x) {
  // fmin and fmax pass over a NaN, so without this line it would come out as full scale, 32767.
  if (std::isnan(x)) return 0;
  const double clamped = std::fmax(-1.0, std::fmin(1.0, static_cast<double>(x)));
  // Scaled by 32767, so 1.0 fits and -1.0 gives -32767; halves round away from zero, 0.5 giving
  // 16384.
  return static_cast<int16_t>(std::lround(clamped * 32767.0));
}

void append_pcm16(std::string& out, const float* samples, size_t count) {
  out.reserve(out.size() + 2 * count);
  for (size_t i = 0; i < count; ++i) {
    const auto v = static_cast<uint16_t>(pcm16_sample(samples[i]));
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
}

std::string wave_header(int32_t rate, uint32_t data_bytes) {
  std::string b;
  auto u16 = [&](uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xFFFF));
    u16(static_cast<uint16_t>(v >> 16));
  };
  b += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 more of header, plus the data. An unknown
  // size goes unchanged into both size fields.
  u32(data_bytes == unknown_wave_size ? unknown_wave_size : data_bytes + 36);
  b += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(static_cast<uint32_t>(rate));
  // Bytes per second, at two bytes a frame; the next two fields are bytes per frame and bits per
  // sample.
  u32(static_cast<uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  b += "data";
  u32(data_bytes);
  return b;
}

}  // namespace speech

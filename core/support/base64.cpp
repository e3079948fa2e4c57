/*
 * Converts bytes to and from Base64 through OpenSSL's EVP block calls, checking text before it is
 * decoded. Both decoders end in DecodeChecked: the standard one at most drops line breaks first,
 * while the URL one maps its two special characters back and restores the padding. The URL encoder
 * likewise edits the standard encoder's output. No state is kept between calls.
 */
#include "core/support/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tovami::support {
namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Err IllegalAt(std::size_t i) { return NewError("illegal base64 data at input byte " + std::to_string(i)); }

// EVP's blocks take an int count: whole groups of a bounded size at a time.
constexpr std::size_t kEncodeChunk = std::size_t{3} << 20;
constexpr std::size_t kDecodeChunk = std::size_t{4} << 20;

// Checked padded standard text; OpenSSL's decoder alone would skip blanks and take "=" anywhere.
Result<std::string> DecodeChecked(std::string_view text) {
  if (const std::size_t at = Base64Fault(text); at != std::string_view::npos) {
    // A fault equal to the size means a bad length; a smaller one is the index of a character.
    if (at == text.size()) return Fail(NewError("illegal base64 data: length is not a multiple of 4"));
    return Fail(IllegalAt(at));
  }
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kDecodeChunk) {
    const std::size_t n = std::min(kDecodeChunk, text.size() - at);
    const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                    reinterpret_cast<const unsigned char*>(text.data() + at), static_cast<int>(n));
    if (got < 0) return Fail(NewError("illegal base64 data"));
    written += static_cast<std::size_t>(got);
  }
  // EVP_DecodeBlock counts the bytes a padded group stands for as zeros.
  const std::size_t pad = text.empty() || text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  // For "Zg==" EVP reports 3 bytes, pad is 2 and one byte stays.
  out.resize(written - pad);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP writes a closing NUL
  std::size_t written = 0;
  // Each chunk but the last is a multiple of 3 bytes, so "=" can appear only at the very end. The
  // NUL after one chunk is overwritten by the next chunk's first character.
  for (std::size_t at = 0; at < bytes.size(); at += kEncodeChunk) {
    const std::size_t n = std::min(kEncodeChunk, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::size_t Base64Fault(std::string_view text) {
  if (text.size() % 4 != 0) return text.size();
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // At most two closing "=" are left out of the scan, so an earlier one counts as an illegal
  // character: "ab==abcd" gives 2.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!InAlphabet(text[i])) return i;
  }
  if ((text.size() - pad) % 4 == 1) return text.size() - pad - 1;  // "a===": three "=" in the last group
  return std::string_view::npos;
}

Result<std::string> Base64Decode(std::string_view text, bool skip_newlines) {
  if (!skip_newlines) return DecodeChecked(text);
  // Byte positions in errors count the text left after line breaks are dropped, not the caller's
  // text.
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') kept.push_back(c);
  }
  return DecodeChecked(kept);
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  const std::size_t pad = text.find('=');
  if (pad != std::string_view::npos) {
    if (text.size() % 4 != 0 || text.size() - pad > 2 || text.find_first_not_of('=', pad) != std::string_view::npos) {
      return Fail(NewError("illegal base64 data: bad padding"));
    }
    text = text.substr(0, pad);
  }
  std::string standard(text);
  for (std::size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    // Refused before the mapping, after which they would look the same as a mapped '-' or '_'.
    if (c == '+' || c == '/') return Fail(IllegalAt(i));
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (standard.size() % 4 == 1) return Fail(NewError("illegal base64 data: bad length"));
  // Six characters get two "=", seven get one; the outer % 4 keeps whole groups from gaining four.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return DecodeChecked(standard);
}

}  // namespace tovami::support

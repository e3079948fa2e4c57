/*
 * Checks a client's WebSocket frames from their headers and keeps track of the fragmented message
 * they belong to. A data frame is accepted on its header alone, while a control frame must be
 * there whole. Faults carry the close code and reason to send back. The message state changes only
 * when a data frame is accepted, so a call that returned `more` can be repeated with more bytes.
 */
#include "speech/server/client_frames.h"

#include <httplib.h>

namespace speech::server {

namespace {

FrameCheck fault(unsigned code, std::string reason) {
  FrameCheck check;
  check.kind = FrameCheck::Kind::fault;
  check.code = code;
  check.reason = std::move(reason);
  return check;
}

// The codes a client may close with: those defined for use on the wire and the private range.
bool client_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

FrameCheck ClientFrames::check(std::string_view bytes) {
  if (bytes.size() < 2) return {};
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const bool fin = (b[0] & 0x80) != 0;
  const unsigned opcode = b[0] & 0x0f;
  const bool control = opcode >= 8;
  const uint64_t short_length = b[1] & 0x7f;
  // The checks down to the length need just the first two bytes, so a bad frame is refused before
  // the rest of its header arrives.
  if ((b[0] & 0x70) != 0) return fault(1002, "the frame sets a reserved bit, and no extension was agreed");
  if (opcode > 2 && (opcode < 8 || opcode > 10)) {
    return fault(1002, "opcode " + std::to_string(opcode) + " is none of WebSocket's");
  }
  if ((b[1] & 0x80) == 0) return fault(1002, "a client's frames must be masked");
  if (control && !fin) return fault(1002, "a control frame cannot be fragmented");
  if (control && short_length > 125) return fault(1002, "a control frame carries at most 125 bytes");
  if (opcode == 0 && !in_message_) return fault(1002, "a continuation frame came with no message to continue");
  if ((opcode == 1 || opcode == 2) && in_message_) return fault(1002, "a new message began before the last one ended");
  // 126 and 127 are markers for a length in the next 2 or 8 bytes, most significant first: 01 2C
  // after 126 means 300. The head also counts the 4 mask bytes.
  const size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  const size_t head = 2 + length_bytes + 4;
  if (bytes.size() < head) return {};
  uint64_t length = short_length;
  if (length_bytes > 0) {
    if (length_bytes == 8 && (b[2] & 0x80) != 0) return fault(1002, "the frame's length has its top bit set");
    length = 0;
    for (size_t i = 0; i < length_bytes; ++i) length = (length << 8) | b[2 + i];
  }
  FrameCheck check;
  check.kind = FrameCheck::Kind::frame;
  if (!control) {
    // A continuation adds to the message so far; a text or binary frame starts again from 0.
    // Control frames skip this block, so a ping between fragments leaves the count alone.
    const uint64_t before = opcode == 0 ? message_size_ : 0;
    // Testing the length alone first means the sum adds two values that are each within the limit.
    if (length > most_message_ || before + length > most_message_) {
      return fault(1009, "a message carries at most " + std::to_string(most_message_ >> 20) + " MiB");
    }
    message_size_ = before + length;
    in_message_ = !fin;
    check.head = head;
    check.payload = length;
    return check;
  }
  // At most 125 bytes are waited for, as longer control frames were refused above.
  if (bytes.size() < head + length) return {};
  if (opcode == 8 && length > 0) {
    if (length == 1) return fault(1002, "a close frame's code takes two bytes");
    const uint8_t* mask = b + head - 4;
    std::string payload(bytes.substr(head, length));
    // The payload is masked with the header's last four bytes, repeated; the code and reason can
    // be read only after this XOR.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    const unsigned code =
        (static_cast<unsigned>(static_cast<uint8_t>(payload[0])) << 8) | static_cast<uint8_t>(payload[1]);
    if (!client_close_code(code)) {
      return fault(1002, "close code " + std::to_string(code) + " is not one a client may send");
    }
    if (!httplib::ws::impl::is_valid_utf8(payload.substr(2))) {
      return fault(1007, "the close frame's reason is not UTF-8");
    }
  }
  // A control frame's payload is counted in head, and `payload` stays 0.
  check.head = head + length;
  return check;
}

std::string client_close_frame(unsigned code, const std::string& reason) {
  // A control frame holds 125 bytes and the code takes two, leaving 123 for the reason.
  const std::string said = reason.substr(0, 123);
  // The zero mask leaves the payload as written. With the reason "bye" the length byte is 0x80 | 5
  // = 0x85.
  return std::string("\x88") + static_cast<char>(0x80 | (2 + said.size())) + std::string(4, '\0') +
         static_cast<char>((code >> 8) & 0xff) + static_cast<char>(code & 0xff) + said;
}

}  // namespace speech::server

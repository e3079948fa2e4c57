#include "telvano/sse.h"

#include <vector>

#include "telvano/errors.h"

namespace tovami::telvano {
namespace {

class LineReader {
 public:
  explicit LineReader(ByteSource& source) : source_(source), buffer_(64 * 1024) {}

  // One line without its terminator; `terminated` false at the end of the source (with
  // `end` set) or on a read failure (returned).
  support::Err Next(std::string& line, bool& terminated, bool& end, std::size_t limit, std::size_t max_event) {
    line.clear();
    terminated = false;
    end = false;
    while (true) {
      if (pos_ == len_) {
        auto n = source_.Read(buffer_.data(), buffer_.size());
        if (!n) return n.error();
        if (*n == 0) {
          end = true;
          return nullptr;
        }
        pos_ = 0;
        len_ = *n;
      }
      if (pending_cr_) {
        pending_cr_ = false;
        if (buffer_[pos_] == '\n') {
          ++pos_;
          continue;
        }
      }
      std::size_t start = pos_;
      while (pos_ < len_ && buffer_[pos_] != '\n' && buffer_[pos_] != '\r') ++pos_;
      line.append(buffer_.data() + start, pos_ - start);
      if (line.size() > limit) return TooLarge(max_event);
      if (pos_ < len_) {
        if (buffer_[pos_] == '\r') pending_cr_ = true;
        ++pos_;
        terminated = true;
        return nullptr;
      }
    }
  }

  static Err TooLarge(std::size_t limit) {
    return Failure(kind::kAPIResponse, "stream event exceeds the limit of " + std::to_string(limit) + " bytes");
  }

 private:
  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool pending_cr_ = false;
};

}  // namespace

support::Err ReadSSE(ByteSource& source, const std::string& end_marker, const SSEHandler& handler,
                     std::size_t max_event) {
  LineReader reader(source);
  std::string data;
  bool has_data = false;
  std::string event;
  std::string line;
  auto dispatch = [&](bool check_marker, bool& stop) -> Err {
    stop = false;
    if (has_data) {
      Err err = handler(event.empty() ? "message" : event, data);
      if (err) return err;
      if (check_marker && !end_marker.empty() && data == end_marker) stop = true;
    }
    data.clear();
    has_data = false;
    event.clear();
    return nullptr;
  };
  while (true) {
    bool terminated = false, end = false;
    std::size_t room = max_event > data.size() ? max_event - data.size() : 0;
    Err read_err = reader.Next(line, terminated, end, room, max_event);
    if (read_err && AsError(read_err) != nullptr && AsError(read_err)->Kind == kind::kAPIResponse) return read_err;
    if (terminated && line.empty()) {
      bool stop = false;
      if (Err err = dispatch(true, stop)) return err;
      if (stop) return nullptr;
    } else if (!line.empty()) {
      std::string_view field = line;
      std::string_view value;
      auto colon = field.find(':');
      if (colon != std::string_view::npos) {
        value = field.substr(colon + 1);
        field = field.substr(0, colon);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      }
      if (field == "data") {
        if (has_data) data.push_back('\n');
        data.append(value);
        has_data = true;
        if (data.size() > max_event) return LineReader::TooLarge(max_event);
      } else if (field == "event") {
        event.assign(value);
      }
    }
    if (read_err) return read_err;
    if (end) {
      bool stop = false;
      return dispatch(false, stop);
    }
  }
}

}  // namespace tovami::telvano

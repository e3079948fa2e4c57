#include <charconv>
#include <cmath>
#include <random>

#include "core/support/text.h"
#include "core/support/url_escape.h"
#include "platform/url.h"
#include "telvano/provider.h"
#include "telvano/copilot.h"

namespace tovami::telvano {
namespace {

using std::chrono::nanoseconds;

std::string QueryEscape(std::string_view s) { return support::PercentEncode(s, support::PercentForm::kForm); }

Result<std::string> BuildURL(const std::string& base, const std::string& path,
                             const std::map<std::string, std::string>& params) {
  const std::string text = base + path;
  auto url = platform::Url::Parse(text, {.PathAsIs = true});
  const std::string scheme = url ? url->Get(platform::UrlPart::kScheme).value_or("") : "";
  if (!url || (scheme != "http" && scheme != "https")) {
    return support::Fail(support::NewError("invalid provider address " + support::Quote(text)));
  }
  auto pairs = url->QueryParameters();
  if (!pairs) return support::Fail(support::NewError("invalid URL escape in " + support::Quote(text)));
  std::map<std::string, std::vector<std::string>> query;
  for (auto& [k, v] : *pairs) query[k].push_back(std::move(v));
  for (const auto& [k, v] : params) query[k] = {v};
  std::string encoded;
  for (const auto& [k, vs] : query) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k);
      encoded += '=';
      encoded += QueryEscape(v);
    }
  }
  if (!url->Set(platform::UrlPart::kQuery, encoded.empty() ? std::nullopt : std::optional<std::string>(encoded))) {
    return support::Fail(support::NewError("invalid provider address " + support::Quote(text)));
  }
  return url->Text();
}

std::string FormValue(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return FormatShortest(v.get<double>(), -4, 6, 2);
  return JsonText(v);
}

std::string FormQuote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  return out;
}

std::string RandomBoundary() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; ++i) out.push_back(hex[gen() % 16]);
  return out;
}

double DefaultRandom() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Headers FromPlatform(const platform::HttpHeaders& in) {
  Headers out;
  for (const auto& [k, v] : in) out[CanonicalHeader(k)].push_back(v);
  return out;
}

std::string HeaderGet(const Headers& h, const std::string& canonical) {
  auto it = h.find(canonical);
  return it == h.end() || it->second.empty() ? "" : it->second.front();
}

// HTTP dates in the three forms HTTP allows, as wall time.
std::optional<support::WallTime> ParseHTTPDate(const std::string& text) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month_of = [&](std::string_view m) -> int {
    for (int i = 0; i < 12; ++i) {
      if (m == months[i]) return i + 1;
    }
    return 0;
  };
  int y = 0, mo = 0, d = 0, hh = 0, mm = 0, ss = 0;
  char wd[16] = {0}, mon[4] = {0}, tz[4] = {0};
  int n = 0;
  auto ok = [&](int year) {
    if (!(mo >= 1 && d >= 1 && d <= 31 && hh < 24 && mm < 60 && ss < 61)) return std::optional<support::WallTime>();
    using namespace std::chrono;
    auto ymd = year_month_day(std::chrono::year(year), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d)));
    if (!ymd.ok()) return std::optional<support::WallTime>();
    return std::optional<support::WallTime>(time_point_cast<system_clock::duration>(
        sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss)));
  };
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wd, &d, mon, &y, &hh, &mm, &ss, tz, &n) == 8 &&
      static_cast<std::size_t>(n) == text.size() && std::string(tz) == "GMT" && (mo = month_of(mon)) != 0) {
    return ok(y);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  n = 0;
  if (std::sscanf(text.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wd, &d, mon, &y, &hh, &mm, &ss, tz, &n) == 8 &&
      static_cast<std::size_t>(n) == text.size() && std::string(tz) == "GMT") {
    std::string m(mon);
    if (m.size() == 3 && (mo = month_of(m)) != 0) return ok(y < 70 ? 2000 + y : 1900 + y);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  n = 0;
  if (std::sscanf(text.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wd, mon, &d, &hh, &mm, &ss, &y, &n) == 7 &&
      static_cast<std::size_t>(n) == text.size() && (mo = month_of(mon)) != 0) {
    return ok(y);
  }
  return std::nullopt;
}

std::optional<double> ParseFloat(std::string s) {
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

nanoseconds FromSeconds(double secs) {
  if (secs <= 0) return nanoseconds(0);
  if (secs >= 9223372036.854776) return nanoseconds::max();
  return nanoseconds(static_cast<int64_t>(secs * 1e9));
}

Err StatusError(int status, const Headers& headers, const std::string* body) {
  auto e = std::make_shared<Error>();
  e->Kind = kind::kAPIStatus;
  e->StatusCode = status;
  e->Msg = "provider returned HTTP " + std::to_string(status);
  if (body != nullptr) {
    e->Body = *body;
    e->Msg += ": " + *body;
  }
  e->HeaderTable = headers;
  e->RequestID = RequestID(&headers);
  return e;
}

Err TooLarge(const Headers& headers) {
  auto e = std::make_shared<Error>();
  e->Kind = kind::kAPIResponse;
  e->Msg = "provider response body exceeds the limit of 64 MiB";
  e->HeaderTable = headers;
  e->RequestID = RequestID(&headers);
  return e;
}

bool Retryable(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

}  // namespace

std::optional<nanoseconds> RetryAfter(const Headers& headers, support::WallTime now) {
  for (const char* name : {"Retry-After-Ms", "Retry-After"}) {
    std::string v = HeaderGet(headers, name);
    if (v.empty()) continue;
    if (auto f = ParseFloat(v)) return FromSeconds(std::string(name) == "Retry-After-Ms" ? *f / 1000 : *f);
    if (std::string(name) == "Retry-After") {
      auto date = ParseHTTPDate(v);
      if (!date) return std::nullopt;
      auto diff = *date - now;
      return diff.count() < 0 ? nanoseconds(0) : std::chrono::duration_cast<nanoseconds>(diff);
    }
  }
  return std::nullopt;
}

Result<std::string> EncodeMultipart(const Json& body, const std::vector<FilePart>& files, const std::string& boundary) {
  std::string out;
  if (body.is_object()) {
    for (const auto& [k, v] : body.items()) {
      out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + FormQuote(k) + "\"\r\n\r\n" +
             FormValue(v) + "\r\n";
    }
  }
  for (const auto& f : files) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + FormQuote(f.Field) + "\"; filename=\"" +
           FormQuote(f.Filename) + "\"\r\nContent-Type: " + f.MediaType + "\r\n\r\n" + f.Data + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

Result<ProviderResponse> Provider::Request(const support::Context& ctx, const std::string& method,
                                           const std::string& format, const Headers* format_headers, Observation* ob,
                                           const HTTPRequest& request, bool stream) {
  if (IsClosed()) return support::Fail(Failure(kind::kClosed, "provider is closed"));
  if (Name == "codex") {
    auto shaped = CodexRequest(request);
    if (!shaped) return support::Fail(shaped.error());
    return Send(ctx, method, format, format_headers, ob, *shaped, stream);
  }
  return Send(ctx, method, format, format_headers, ob, request, stream);
}

Result<ProviderResponse> Provider::Send(const support::Context& ctx, const std::string& method,
                                        const std::string& format, const Headers* format_headers, Observation* ob,
                                        const HTTPRequest& request, bool stream) {
  std::string path = request.Path;
  if (Name == "github-copilot" && format == "messages") path = "/v1/messages";
  else if (Name == "deepseek" && format == "messages") path = "/anthropic/v1" + path;
  else if (Name == "minimax" && method == "POST") path = (format == "messages" ? "/anthropic/v1" : "/v1") + path;
  auto url = BuildURL(APIBase, path, request.Params);
  if (!url) return support::Fail(url.error());

  std::string body, content_type;
  if (method != "GET") {
    if (!request.Files.empty()) {
      std::string boundary = RandomBoundary();
      auto form = EncodeMultipart(request.Body, request.Files, boundary);
      if (!form) return support::Fail(form.error());
      body = std::move(*form);
      content_type = "multipart/form-data; boundary=" + boundary;
    } else {
      body = request.Body.is_null() ? "null" : JsonText(request.Body);
      if (body.empty()) return support::Fail(support::NewError("cannot encode the request body as JSON"));
      content_type = "application/json";
    }
  }
  int64_t n = config_.MaxRetries.value_or(2);
  nanoseconds d = config_.RetryDelay.value_or(std::chrono::milliseconds(500));
  nanoseconds m = config_.MaxRetryDelay.value_or(std::chrono::seconds(60));
  support::Clock& clock = config_.Clock != nullptr ? *config_.Clock : support::Clock::Real();

  for (int64_t i = 0;; ++i) {
    OutgoingRequest out{method, *url, format_headers != nullptr ? *format_headers : Headers{}};
    for (const auto& [k, v] : config_.HeaderTable) out.HeaderTable[k] = v;
    if (method != "GET") out.HeaderTable["Content-Type"] = {content_type};
    if (auth_) {
      if (Err err = auth_->ApplyWithClient(ctx, out, *client_)) return support::Fail(err);
    }
    platform::HttpRequest hr{method, out.URL, {}, body};
    for (const auto& [k, vs] : out.HeaderTable) {
      for (const auto& v : vs) hr.headers.emplace_back(k, v);
    }
    auto sent = client_->Send(ctx, hr);
    ProviderResponse resp;
    Err transport;
    if (sent) {
      resp.Status = sent->status;
      resp.HeaderTable = FromPlatform(sent->headers);
      if (!stream || resp.Status >= 400) {
        auto all = platform::ReadAll(*sent->body, kMaxBodyBytes);
        sent->body->Close();
        if (!all) {
          if (!ctx.Done() && support::FindIn<platform::NetworkError>(all.error()) == nullptr) {
            return support::Fail(TooLarge(resp.HeaderTable));
          }
          transport = all.error();
        } else {
          resp.Body = std::move(*all);
        }
      } else {
        resp.Stream = std::move(sent->body);
      }
    } else {
      transport = sent.error();
    }
    if (ctx.Done()) {
      if (resp.Stream) resp.Stream->Close();
      return support::Fail(ctx.Error());
    }
    Err attempt_err;
    bool retry = false;
    if (transport) {
      attempt_err = ConnectionError(transport, nullptr);
      retry = true;
    } else if (Retryable(resp.Status)) {
      attempt_err = StatusError(resp.Status, resp.HeaderTable, nullptr);
      retry = true;
    }
    if (!retry || i >= n) {
      if (transport) return support::Fail(attempt_err);
      if (resp.Status < 400) return resp;
      return support::Fail(StatusError(resp.Status, resp.HeaderTable, &resp.Body));
    }
    if (resp.Stream) resp.Stream->Close();
    nanoseconds delay{0};
    std::optional<nanoseconds> after;
    if (!transport) after = RetryAfter(resp.HeaderTable, clock.WallNow());
    if (after) {
      delay = *after;
    } else {
      double base = static_cast<double>(d.count()) * std::ldexp(1.0, static_cast<int>(std::min<int64_t>(i, 30)));
      base = std::min(static_cast<double>(m.count()), base);
      double r = config_.Random ? config_.Random() : DefaultRandom();
      delay = nanoseconds(static_cast<int64_t>(base * (0.75 + 0.25 * r)));
    }
    delay = std::min(delay, m);
    if (ob != nullptr) ob->Retry(attempt_err, i + 1, delay);
    if (!support::Sleep(ctx, clock, std::chrono::duration_cast<support::Duration>(delay))) {
      return support::Fail(ctx.Error());
    }
  }
}

}  // namespace tovami::telvano

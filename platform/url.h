// A URL taken apart and put together by libcurl's URL parser, the same one that fetches it, so
// that what a check reads of an address is what a request will use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovami::platform {

enum class UrlPart { kScheme, kUser, kPassword, kHost, kPort, kPath, kQuery, kFragment };

class Url {
 public:
  struct Options {
    bool AnyScheme = false;  // schemes libcurl cannot fetch are read too
    bool PathAsIs = false;   // "." and ".." segments are kept
  };

  // Nothing when libcurl refuses the text as a URL, or when it has no host.
  static std::optional<Url> Parse(const std::string& text);
  static std::optional<Url> Parse(const std::string& text, Options options);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // A part as it stands in the URL (percent-encoding kept); nothing when the URL lacks it.
  std::optional<std::string> Get(UrlPart part) const;
  // Sets a part, already encoded, or removes it with nothing; false when libcurl refuses it.
  bool Set(UrlPart part, const std::optional<std::string>& value);
  // The port written, else the scheme's own (443 for https); 0 when neither is known.
  int Port() const;
  // Scheme, host and the port as written ("https://example.org:8443"): what a server's address
  // is compared by.
  std::string Origin() const;
  // The query's name=value pairs in order, each decoded as a form decodes it ('+' a space); none
  // for a URL without a query, nothing when an escape is not "%" and two hex digits.
  std::optional<std::vector<std::pair<std::string, std::string>>> QueryParameters() const;
  // The whole URL as libcurl writes it.
  std::string Text() const;
  // The address `reference` names, read as a link on this URL's page reads it (absolute, or
  // relative to this URL), in any scheme; nothing when libcurl refuses it.
  std::optional<Url> Resolve(const std::string& reference) const;

 private:
  struct Handle;
  explicit Url(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace tovami::platform

/*
 * Picks the proxy for one URL out of the text of a proxy setting and keeps no state between calls.
 * The URL is cut into scheme, host and port first; a scheme other than http or https goes direct,
 * then the bypass list is checked, and only after that is the server list searched. Both lists go
 * through the same splitter, and names are compared in lower case on both sides.
 */
#include "platform/curl/system_proxy.h"

#include <vector>

namespace lum::platform::curl {

namespace {

// ASCII only, whatever the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The entries are views into `text`, which must outlive them. The loop runs one step past the last
// character so that the end closes the final entry. Empty entries are dropped: "a;; b" gives "a"
// and "b".
std::vector<std::string_view> splitEntries(std::string_view text) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    bool separator = i == text.size() || text[i] == ';' || text[i] == ',' || text[i] == ' ' ||
                     text[i] == '\t' || text[i] == '\r' || text[i] == '\n';
    if (!separator) continue;
    if (i > start) entries.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return entries;
}

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // as written, may be empty
};

// Without "://" all parts stay empty, and the caller then answers with a direct connection.
URLParts partsOf(std::string_view url) {
  URLParts parts;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return parts;
  parts.scheme = lowered(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so the colon in "user:x@host:80" is not taken for the
  // port's.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host has colons of its own, so its port is looked for only behind the bracket:
  // "[::1]:8080" gives "::1" and "8080".
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return parts;
    parts.host = lowered(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') parts.port = std::string(rest.substr(1));
    return parts;
  }
  size_t portColon = rest.rfind(':');
  parts.host = lowered(rest.substr(0, portColon));
  if (portColon != std::string_view::npos) parts.port = std::string(rest.substr(portColon + 1));
  return parts;
}

// A wildcard pattern ("*" for any run of characters) against text, both lower case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // `star` is the last "*" met and `mark` the text position where its run ends for now. On a
  // mismatch the run grows by one character and matching resumes behind the star: "*b" against
  // "abb" first lets the star take "a", then "ab".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || wildcardMatch("127.*", host);
}

// Any colon means IPv6, since the host comes without its port. An empty host counts as a literal
// too.
bool isIPLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  for (char c : host) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool bypassed(std::string_view bypass, const URLParts& url) {
  // Loopback hosts go direct unless an entry "<-loopback>" says otherwise, wherever it stands in
  // the list; an entry that names such a host still sends it direct.
  bool loopbackDirect = true;
  bool listed = false;
  for (std::string_view raw : splitEntries(bypass)) {
    std::string entry = lowered(raw);
    if (entry == "<-loopback>") {
      loopbackDirect = false;
    } else if (entry == "<local>") {
      // "::1" has no dot either, so literals are ruled out separately.
      listed |= url.host.find('.') == std::string::npos && !isIPLiteral(url.host);
    } else {
      // An entry may name the scheme ("https://host") and the port ("host:8080").
      if (size_t scheme = entry.find("://"); scheme != std::string::npos) {
        if (entry.compare(0, scheme, url.scheme) != 0) continue;
        entry.erase(0, scheme + 3);
      }
      // The form with a port is tried only when the URL writes one.
      listed |= wildcardMatch(entry, url.host) ||
                (!url.port.empty() && wildcardMatch(entry, url.host + ":" + url.port));
    }
  }
  return listed || (loopbackDirect && isLoopback(url.host));
}

// A proxy as libcurl takes it: without a scheme it is an HTTP proxy.
std::string proxyURL(std::string_view server, std::string_view defaultScheme) {
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return std::string(defaultScheme) + "://" + std::string(server);
}

}  // namespace

std::string proxyFromSystemSettings(const SystemProxySettings& settings, std::string_view url) {
  URLParts parts = partsOf(url);
  if (parts.scheme != "http" && parts.scheme != "https") return {};
  if (bypassed(settings.Bypass, parts)) return {};
  std::string forScheme, socks, forAll;
  for (std::string_view entry : splitEntries(settings.Server)) {
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (forAll.empty()) forAll = proxyURL(entry, "http");
      continue;
    }
    std::string scheme = lowered(entry.substr(0, equals));
    std::string_view server = entry.substr(equals + 1);
    if (server.empty()) continue;
    // The first entry for a scheme wins; later ones are ignored.
    if (scheme == parts.scheme && forScheme.empty()) forScheme = proxyURL(server, "http");
    if (scheme == "socks" && socks.empty()) socks = proxyURL(server, "socks4");
  }
  if (!forScheme.empty()) return forScheme;
  if (!forAll.empty()) return forAll;
  return socks;
}

#ifndef _WIN32
std::optional<std::string> systemProxy(std::string_view) { return std::nullopt; }
#endif

}  // namespace lum::platform::curl

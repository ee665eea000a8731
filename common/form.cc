// SPDX-License-Identifier: MIT
// CGI variables, form bodies and named form values.
#include "common/form.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/io.h"
#include "common/text.h"

namespace vrel {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The declared body length: 0 when CONTENT_LENGTH is unset or empty (no body), nothing when it
// is not a plain decimal number. Lengths beyond cap come back as cap + 1.
std::optional<std::size_t> declaredLength(const std::optional<std::string>& length,
                                          std::size_t cap) {
  if (!length || length->empty()) return 0;
  std::size_t value = 0;
  for (char c : *length) {
    if (!isDigit(c)) return std::nullopt;
    if (value <= cap) value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value > cap ? cap + 1 : value;
}

// Reads exactly size bytes from in into body. Returns false when the input ends or fails first.
bool readBody(int in, std::string& body, std::size_t size) {
  body.resize(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = readSome(in, body.data() + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads and drops up to size bytes from in, stopping early at its end or an error.
void discard(int in, std::size_t size) {
  std::array<char, 4096> block;
  while (size > 0) {
    ssize_t n = readSome(in, block.data(), size < block.size() ? size : block.size());
    if (n <= 0) return;
    size -= static_cast<std::size_t>(n);
  }
}

// The parts of an origin that two origins are compared by.
struct OriginParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::string lowered(std::string_view text) {
  std::string low(text);
  for (char& c : low) c = toLower(c);
  return low;
}

// Returns the scheme, host and port of "scheme://host[:port]" followed by rest; nothing for an
// unknown scheme, an empty host or a port that is not 1 to 5 digits.
std::optional<OriginParts> originParts(std::string_view text, bool withPath) {
  OriginParts parts;
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  parts.scheme = lowered(text.substr(0, colon));
  std::string_view port;
  if (parts.scheme == "http") {
    port = "80";
  } else if (parts.scheme == "https") {
    port = "443";
  } else {
    return std::nullopt;
  }
  std::string_view authority = text.substr(colon + 3);
  std::size_t slash = authority.find('/');
  if (withPath) {
    authority = authority.substr(0, slash);
  } else if (slash != std::string_view::npos) {
    return std::nullopt;
  }
  // An IPv6 address stands in brackets; the port follows the closing one.
  std::size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
  if (hostEnd == std::string_view::npos) return std::nullopt;
  std::size_t portColon = authority.find(':', hostEnd);
  if (portColon != std::string_view::npos) {
    port = authority.substr(portColon + 1);
    authority = authority.substr(0, portColon);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
    }
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  }
  if (authority.empty()) return std::nullopt;
  parts.host = lowered(authority);
  parts.port = std::string(port);
  return parts;
}

// Returns text without the spaces and tabs around it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isNameByte(char c) {
  const char low = toLower(c);
  return isDigit(c) || (low >= 'a' && low <= 'z') || c == '-' || c == '.' || c == '_';
}

bool isV6Byte(char c) {
  const char low = toLower(c);
  return isDigit(c) || (low >= 'a' && low <= 'f') || c == ':' || c == '.';
}

// Returns true for a Host header's value: a name or IPv4 address, or an IPv6 address in
// brackets, then nothing or ":" and 1 to 5 digits. No user, path, space or zone gets through.
bool isHostValue(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
    for (char c : name) {
      if (!isV6Byte(c)) return false;
    }
  } else {
    std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) rest = host.substr(colon);
    for (char c : name) {
      if (!isNameByte(c)) return false;
    }
  }
  if (name.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 5) return false;
  for (char c : rest) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The scheme the request came by: a proxy's X-Forwarded-Proto (its last entry, the one that
// proxy wrote), else HTTPS. Nothing when the proxy names another scheme.
std::optional<std::string> requestScheme(const CgiEnvironment& env, bool viaProxy) {
  if (viaProxy && env.forwardedProto) {
    std::string_view protos = *env.forwardedProto;
    std::size_t comma = protos.rfind(',');
    std::string scheme =
        lowered(trimmed(comma == std::string_view::npos ? protos : protos.substr(comma + 1)));
    if (scheme == "http" || scheme == "https") return scheme;
    return std::nullopt;
  }
  return env.https && lowered(*env.https) == "on" ? "https" : "http";
}

}  // namespace

bool sameOrigin(std::string_view origin, std::string_view url) {
  std::optional<OriginParts> sent = originParts(origin, false);
  std::optional<OriginParts> site = originParts(url, true);
  return sent && site && sent->scheme == site->scheme && sent->host == site->host &&
         sent->port == site->port;
}

std::optional<std::string> requestUrl(const CgiEnvironment& env, bool viaProxy) {
  if (!env.host || !isHostValue(*env.host)) return std::nullopt;
  std::optional<std::string> scheme = requestScheme(env, viaProxy);
  if (!scheme) return std::nullopt;
  return *scheme + "://" + *env.host + "/";
}

bool originAccepted(std::string_view origin, std::string_view siteUrl,
                    const std::optional<std::string>& ownUrl) {
  return sameOrigin(origin, siteUrl) || (ownUrl && sameOrigin(origin, *ownUrl));
}

CgiEnvironment cgiEnvironment() {
  CgiEnvironment env;
  env.method = variable("REQUEST_METHOD");
  env.contentType = variable("CONTENT_TYPE");
  env.contentLength = variable("CONTENT_LENGTH");
  env.query = variable("QUERY_STRING");
  env.remoteAddr = variable("REMOTE_ADDR");
  env.forwardedFor = variable("HTTP_X_FORWARDED_FOR");
  env.ifNoneMatch = variable("HTTP_IF_NONE_MATCH");
  env.ifModifiedSince = variable("HTTP_IF_MODIFIED_SINCE");
  env.origin = variable("HTTP_ORIGIN");
  env.host = variable("HTTP_HOST");
  env.https = variable("HTTPS");
  env.forwardedProto = variable("HTTP_X_FORWARDED_PROTO");
  env.authType = variable("AUTH_TYPE");
  env.remoteUser = variable("REMOTE_USER");
  return env;
}

bool isFormType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.size() != kFormType.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (toLower(type[i]) != kFormType[i]) return false;
  }
  return true;
}

FormRequest readForm(const CgiEnvironment& env, int in, std::size_t limit) {
  FormRequest request;
  if (env.method != "POST") {
    request.form = env.query.value_or("");
    return request;
  }
  std::optional<std::size_t> length = declaredLength(env.contentLength, kDiscardLimit);
  if (!length || *length > limit) {
    if (length) discard(in, *length < kDiscardLimit ? *length : kDiscardLimit);
    request.kind = FormRequest::Kind::kOverLimit;
    return request;
  }
  if (!env.contentType || !isFormType(*env.contentType)) return request;
  if (!readBody(in, request.form, *length)) {
    request.kind = FormRequest::Kind::kIncomplete;
    request.form.clear();
  }
  return request;
}

std::optional<std::string_view> formValue(std::string_view form, std::string_view key) {
  while (!form.empty()) {
    std::size_t end = form.find('&');
    std::string_view part = form.substr(0, end);
    if (part.starts_with(key)) return part.substr(key.size());
    if (end == std::string_view::npos) break;
    form.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace vrel

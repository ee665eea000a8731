// SPDX-License-Identifier: MIT
// The request of a CGI program that takes visitor input: its environment, read once, and the
// url-encoded form it carries, in the query string of a GET or the body of a POST.
//
// A POST body is read only up to the length it declares and only when that is within the
// program's limit. A declared body over the limit is still read and thrown away, up to
// kDiscardLimit bytes of it, so that a web server that hands the body over a socket (Apache's
// mod_cgid) sees it consumed and delivers the refusal instead of resetting the connection.
#ifndef VREL_COMMON_FORM_H_
#define VREL_COMMON_FORM_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// The media type of a form body.
inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Most bytes of an over-limit body that are read and thrown away; the web servers' own limit.
inline constexpr std::size_t kDiscardLimit = 16 * 1024;

// The CGI variables that the programs read; each is missing when unset.
struct CgiEnvironment {
  std::optional<std::string> method;
  std::optional<std::string> contentType;
  std::optional<std::string> contentLength;
  std::optional<std::string> query;
  std::optional<std::string> remoteAddr;
  std::optional<std::string> forwardedFor;  // HTTP_X_FORWARDED_FOR
  std::optional<std::string> ifNoneMatch;
  std::optional<std::string> ifModifiedSince;
  std::optional<std::string> origin;          // HTTP_ORIGIN
  std::optional<std::string> host;            // HTTP_HOST
  std::optional<std::string> https;           // HTTPS, "on" over TLS
  std::optional<std::string> forwardedProto;  // HTTP_X_FORWARDED_PROTO
  std::optional<std::string> authType;        // AUTH_TYPE, set by the server's authentication
  std::optional<std::string> remoteUser;      // REMOTE_USER, the name it checked
};

// Returns the CGI variables of this process.
CgiEnvironment cgiEnvironment();

// A request as read: the text that holds the fields, or why there is none.
struct FormRequest {
  enum class Kind {
    kForm,        // form holds the query string or the body
    kOverLimit,   // a POST whose length is over the limit or not a plain decimal number
    kIncomplete,  // a POST whose body ended before its length
  };
  Kind kind = Kind::kForm;
  std::string form;
};

// Returns true when a Content-Type names a url-encoded form: the media type in any letter case,
// with white space around it, before the end or a ";" that starts its parameters.
bool isFormType(std::string_view type);

// Returns the request: for a POST with a url-encoded body, the body of CONTENT_LENGTH bytes read
// from in (an unset or empty CONTENT_LENGTH is no body); for a POST of another content type, an
// empty form, as its body is not read; for any other method, QUERY_STRING, empty when unset.
// A POST whose length is over limit gives kOverLimit after up to kDiscardLimit bytes of its body
// have been read and dropped; a length that is not a plain decimal number gives kOverLimit with
// nothing read. Never reads more than the declared length.
FormRequest readForm(const CgiEnvironment& env, int in, std::size_t limit);

// Returns true when an Origin header names the scheme, host and port of url (an http:// or
// https:// address as site.url holds it): schemes and hosts compared without regard to letter
// case, a missing port taken as 80 for http and 443 for https. False for "null" and for any
// text that is no origin.
bool sameOrigin(std::string_view origin, std::string_view url);

// Returns the address a request came to, as "scheme://host[:port]/": the host and port of the
// Host header, the scheme https when HTTPS is "on", else http; when viaProxy (the peer is one of
// the listed proxies) and the request carries X-Forwarded-Proto, the scheme that its last entry
// names instead. Nothing when Host is missing or is not a name, an IPv4 address or a bracketed
// IPv6 address with an optional port of 1 to 5 digits, or when a proxy's X-Forwarded-Proto
// names neither http nor https.
std::optional<std::string> requestUrl(const CgiEnvironment& env, bool viaProxy);

// Returns true when an answer's Origin names the site: site.url (siteUrl) or ownUrl, the address
// that the request came to (requestUrl), by sameOrigin. So a site is its own on every address
// that reaches it, while a page of another site, whose Origin is not the Host it sends, is not.
bool originAccepted(std::string_view origin, std::string_view siteUrl,
                    const std::optional<std::string>& ownUrl);

// Returns the value of the first part of form (split at "&") that begins with key, as sent (not
// decoded); nothing when no part does. key includes its "=".
std::optional<std::string_view> formValue(std::string_view form, std::string_view key);

}  // namespace vrel

#endif  // VREL_COMMON_FORM_H_

// SPDX-License-Identifier: MIT
// lighttpd serving a test site on a free loopback port, and a minimal HTTP/1.1 client for it.
//
// A WebServer lays out the site (site/layout: the built CGI programs in cgi-bin/, the pages and
// vrelctl init in vrel/, the generated lighttpd.conf), starts lighttpd in the foreground on
// 127.0.0.1 and a port that was free, waits until it answers, and stops it again, with every
// process it started, when it goes out of scope.
#ifndef VREL_TESTS_WEBSERVER_H_
#define VREL_TESTS_WEBSERVER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/harness.h"

namespace vrel::testing {

struct HttpRequest {
  std::string method = "GET";
  // The request target: path and query, as sent.
  std::string target = "/";
  // Further header lines; Host, Connection: close and Content-Length are added.
  std::vector<std::pair<std::string, std::string>> headers;
  // The Host header's value; 127.0.0.1:PORT when empty.
  std::string host;
  std::string body;
  // The loopback address that the client connects from (127.0.0.1 when empty), so that tests
  // can be several clients to the per-address limits.
  std::string source;
};

struct HttpResponse {
  int status = 0;
  // Header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, with a chunked transfer coding taken off.
  std::string body;

  // Returns the value of the first header of that name (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Returns a port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// Sends one request to 127.0.0.1:port on a new connection and reads the whole response. Throws
// std::runtime_error when the exchange fails or times out.
HttpResponse httpExchange(int port, const HttpRequest& request);

class WebServer {
 public:
  struct Options {
    // puzzlemint runs the stand-in convert of tests/stand-in instead of ImageMagick's.
    bool standInConvert = false;
  };

  // Lays out site and serves it. site.vrel() must be the build's data directory (see
  // Site::atBuildDataDir) for captchas to work; other sites serve everything else. Throws
  // std::runtime_error, with lighttpd's messages, when the server does not come up.
  explicit WebServer(const Site& site, Options options);
  explicit WebServer(const Site& site) : WebServer(site, Options{}) {}
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  ~WebServer();

  int port() const { return port_; }

  // Sends one request on a new connection and reads the whole response. Throws
  // std::runtime_error when the exchange fails or times out.
  HttpResponse request(const HttpRequest& request) const;
  HttpResponse get(const std::string& target) const;
  // POSTs a form body as application/x-www-form-urlencoded.
  HttpResponse post(const std::string& target, const std::string& body) const;

  // What lighttpd has printed so far.
  std::string log() const;

 private:
  // Starts lighttpd on port; returns false if it ended because the port was taken meanwhile.
  bool start(int port);
  void stop();

  std::string root_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vrel::testing

#endif  // VREL_TESTS_WEBSERVER_H_

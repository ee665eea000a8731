# SPDX-License-Identifier: MIT
# Varnish in front of one vrel web server (Debian's varnish 7): the readers' answers (the bug
# page, the bug list, the feeds, the search) come from the cache for as long as they say, with
# the setting cache.max_age; every other program, every method but GET and HEAD, and the pages'
# own fetch right after a post (a query holding "fresh=") go to the web server untouched.
#
# Put the web server's address below, load this file (varnishd -f, or VARNISH_VCL_CONF), and
# list the cache's address in the data directory's setting `proxies`: without it every visitor
# reaches the programs from the cache's address and shares one limit and one ban. Varnish adds
# the client to X-Forwarded-For itself.
vcl 4.1;

backend default {
    .host = "127.0.0.1";
    .port = "8080";
}

sub vcl_recv {
    if (req.url ~ "^/cgi-bin/") {
        if ((req.method == "GET" || req.method == "HEAD") &&
            req.url ~ "^/cgi-bin/(ticketpage|recentfeed|atomfeed|bugsearch|bugdates)([?]|$)" &&
            req.url !~ "[?&]fresh=") {
            # The readers' answers are the same for everyone: nothing personal is in them.
            unset req.http.Cookie;
            unset req.http.Authorization;
            return (hash);
        }
        return (pass);
    }
}

sub vcl_backend_response {
    if (bereq.url ~ "^/cgi-bin/") {
        # Only an answer that says how long it may be kept is kept (a refusal says no-store),
        # and no copy is handed out past that: a visitor waits for the fresh one instead, so
        # that a new comment shows at most max-age after it was made.
        if (beresp.status != 200 || beresp.http.Cache-Control !~ "max-age=") {
            set beresp.uncacheable = true;
            set beresp.ttl = 0s;
            return (deliver);
        }
        set beresp.grace = 0s;
    }
}

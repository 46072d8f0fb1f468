// How the rating splits a URL before it asks the service: a table of the
// rules' edge cases, including the ones that are this rating's own.
#include <gtest/gtest.h>

#include "RatingUrl.h"

using namespace Tessaly;

namespace {

TEST(RatingUrlTest, SchemeHostPortPath) {
  struct Row {
    const char* url;
    bool known;
    uint32_t scheme;
    uint16_t port;
    const char* host;
    const char* path;
  } rows[] = {
      {"HTTPS://Host.Example:8443/a", true, kHttps, 8443, "Host.Example", "/a"},  // host as written
      {"http://host#frag", true, kHttp, 80, "host", "/#frag"},
      {"http://host/#frag", true, kHttp, 80, "host", "/#frag"},
      {"http://host/path#f", true, kHttp, 80, "host", "/path/#f"},  // the "/" goes before any first "#"
      {"http://#", true, kHttp, 80, "", "/#"},
      {"https://x", true, kHttps, 443, "x", "/"},
      {"ftp://h", true, kFtp, 21, "h", "/"},
      {"fTpS://h/f", true, kFtps, 990, "h", "/f"},
      {"http://h\\p\\q", true, kHttp, 80, "h", "\\p\\q"},
      {"http://h\\p/q", true, kHttp, 80, "h", "\\p/q"},
      {"http://h:/", true, kHttp, 80, "h:", "/"},                   // nothing after ":": no port
      {"http://h:0/", true, kHttp, 0, "h", "/"},
      {"http://h:abc/", true, kHttp, 0, "h", "/"},                  // as atoi reads it
      {"http://h:99999/", true, kHttp, 34463, "h", "/"},            // kept modulo 65536
      {"http://h:-1/", true, kHttp, 65535, "h", "/"},
      {"http://h:123456789012/", true, kHttp, 65535, "h", "/"},     // saturates first
      {"http://[::1]:8080/x", true, kHttp, 8080, "[::1]", "/x"},
      {"http://h?q=1", true, kHttp, 80, "h?q=1", "/"},              // no query rule
      {"http://h\r\n", true, kHttp, 80, "h", "/"},
      {"http://h/p\r\n\r", true, kHttp, 80, "h", "/p"},
      {"http://h:81\r\n", true, kHttp, 81, "h", "/"},
      {"https://", false, 0, 0, "", ""},                            // not longer than its prefix
      {"http://", false, 0, 0, "", ""},
      {"mailto:someone@example.test", false, 0, 0, "", ""},
      {"javascript:void(0)", false, 0, 0, "", ""},
      {"", false, 0, 0, "", ""},
      {" http://h/", false, 0, 0, "", ""},
  };
  for (const Row& row : rows) {
    const RatingUrlParts parts = SplitRatingUrl(row.url);
    EXPECT_EQ(row.known, parts.known) << row.url;
    if (!row.known) continue;
    EXPECT_EQ(row.scheme, parts.scheme) << row.url;
    EXPECT_EQ(row.port, parts.port) << row.url;
    EXPECT_EQ(row.host, parts.host) << row.url;
    EXPECT_EQ(row.path, parts.path) << row.url;
  }
}

}  // namespace

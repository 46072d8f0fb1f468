// Splitting http(s) URLs: one table, run natively under the sanitizers and
// under Wine.
#include <gtest/gtest.h>

#include "CvCommon/HttpUrl.h"

using CvCommon::Network::HttpUrlError;
using CvCommon::Network::HttpUrlParts;
using CvCommon::Network::SplitHttpUrl;

namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(SplitHttpUrl, Table) {
  struct Row {
    const wchar_t* url;
    HttpUrlError error;
    bool secure;
    const wchar_t* host;
    uint32_t port;
    const wchar_t* uri;
  } rows[] = {
      {L"https://host/path?x=1", HttpUrlError::kNone, true, L"host", 443, L"/path?x=1"},
      {L"http://host:8080", HttpUrlError::kNone, false, L"host", 8080, L"/"},
      {L"http://host:65535/", HttpUrlError::kNone, false, L"host", 65535, L"/"},
      {L"http://host:1/", HttpUrlError::kNone, false, L"host", 1, L"/"},
      {L"http://host:0x1F90/", HttpUrlError::kNone, false, L"host", 8080, L"/"},  // base detection stays
      {L"http://host:010/a", HttpUrlError::kNone, false, L"host", 8, L"/a"},
      {L"http://host:/a", HttpUrlError::kNone, false, L"host", 80, L"/a"},  // an empty port names none
      {L"http:", HttpUrlError::kNone, false, L"", 80, L"/"},
      // A port the connection would cut to 16 bits, or one with trailing text.
      {L"http://host:65616/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:65536/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:0/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:99999999999999999999/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:80abc/a", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:-80/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:+80/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host: 80/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:0x/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:0x10000/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://host:08/", HttpUrlError::kBadPort, false, L"", 0, L""},  // not octal
      // IPv6 literals keep their brackets; their colons are not the port's.
      {L"http://[::1]:8080/x", HttpUrlError::kNone, false, L"[::1]", 8080, L"/x"},
      {L"https://[fe80::1:2]/", HttpUrlError::kNone, true, L"[fe80::1:2]", 443, L"/"},
      {L"http://[::1]", HttpUrlError::kNone, false, L"[::1]", 80, L"/"},
      {L"http://[::1]:99999/", HttpUrlError::kBadPort, false, L"", 0, L""},
      {L"http://[::1/", HttpUrlError::kBadHost, false, L"", 0, L""},
      {L"http://[]:80/", HttpUrlError::kBadHost, false, L"", 0, L""},
      {L"http://[::1]x/", HttpUrlError::kBadHost, false, L"", 0, L""},
      // User information is refused, wherever its colon falls.
      {L"http://user:pass@host/a", HttpUrlError::kUserInformation, false, L"", 0, L""},
      {L"http://user@host:8080/a", HttpUrlError::kUserInformation, false, L"", 0, L""},
      {L"http://user:pass@[::1]:80/", HttpUrlError::kUserInformation, false, L"", 0, L""},
      {L"http://host:80@evil:81/", HttpUrlError::kUserInformation, false, L"", 0, L""},
      // The host ends at the path, the query or the fragment: an "@" there is data.
      {L"http://host/a@b", HttpUrlError::kNone, false, L"host", 80, L"/a@b"},
      {L"http://host?mail=a@b.c", HttpUrlError::kNone, false, L"host", 80, L"/?mail=a@b.c"},
      {L"http://host:81#frag@x", HttpUrlError::kNone, false, L"host", 81, L"/#frag@x"},
      // Schemes.
      {L"HTTP://host/", HttpUrlError::kUnknownScheme, false, L"", 0, L""},
      {L"ftp://host/", HttpUrlError::kUnknownScheme, false, L"", 0, L""},
      {L"host/path", HttpUrlError::kNoScheme, false, L"", 0, L""},
      {L"", HttpUrlError::kNoScheme, false, L"", 0, L""},
  };
  for (const Row& row : rows) {
    HttpUrlParts parts;
    parts.host = L"untouched";
    EXPECT_EQ(row.error, SplitHttpUrl(row.url, parts)) << Narrow(row.url);
    if (row.error != HttpUrlError::kNone) {
      EXPECT_EQ(L"untouched", parts.host) << Narrow(row.url);
      continue;
    }
    EXPECT_EQ(row.secure, parts.secure) << Narrow(row.url);
    EXPECT_EQ(row.host, parts.host) << Narrow(row.url);
    EXPECT_EQ(row.port, parts.port) << Narrow(row.url);
    EXPECT_EQ(row.uri, parts.uri) << Narrow(row.url);
  }
}

}  // namespace

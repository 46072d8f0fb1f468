// Splitting http(s) URLs: one table, run natively under the sanitizers and
// under Wine.
#include <gtest/gtest.h>

#include "CvCommon/HttpUrl.h"

using CvCommon::Network::HasUrlScheme;
using CvCommon::Network::HttpUrlError;
using CvCommon::Network::HttpUrlParts;
using CvCommon::Network::ResolveUrlReference;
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

// The examples of RFC 3986 section 5.4, normal and abnormal, then redirect
// targets as servers write them.
TEST(ResolveUrlReference, Table) {
  const wchar_t kBase[] = L"http://a/b/c/d;p?q";
  struct Row {
    const wchar_t* base;
    const wchar_t* reference;
    const wchar_t* resolved;
  } rows[] = {
      {kBase, L"g:h", L"g:h"},
      {kBase, L"g", L"http://a/b/c/g"},
      {kBase, L"./g", L"http://a/b/c/g"},
      {kBase, L"g/", L"http://a/b/c/g/"},
      {kBase, L"/g", L"http://a/g"},
      {kBase, L"//g", L"http://g"},
      {kBase, L"?y", L"http://a/b/c/d;p?y"},
      {kBase, L"g?y", L"http://a/b/c/g?y"},
      {kBase, L"#s", L"http://a/b/c/d;p?q#s"},
      {kBase, L"g#s", L"http://a/b/c/g#s"},
      {kBase, L"g?y#s", L"http://a/b/c/g?y#s"},
      {kBase, L";x", L"http://a/b/c/;x"},
      {kBase, L"g;x", L"http://a/b/c/g;x"},
      {kBase, L"g;x?y#s", L"http://a/b/c/g;x?y#s"},
      {kBase, L"", L"http://a/b/c/d;p?q"},
      {kBase, L".", L"http://a/b/c/"},
      {kBase, L"./", L"http://a/b/c/"},
      {kBase, L"..", L"http://a/b/"},
      {kBase, L"../", L"http://a/b/"},
      {kBase, L"../g", L"http://a/b/g"},
      {kBase, L"../..", L"http://a/"},
      {kBase, L"../../", L"http://a/"},
      {kBase, L"../../g", L"http://a/g"},
      {kBase, L"../../../g", L"http://a/g"},
      {kBase, L"../../../../g", L"http://a/g"},
      {kBase, L"/./g", L"http://a/g"},
      {kBase, L"/../g", L"http://a/g"},
      {kBase, L"g.", L"http://a/b/c/g."},
      {kBase, L".g", L"http://a/b/c/.g"},
      {kBase, L"g..", L"http://a/b/c/g.."},
      {kBase, L"..g", L"http://a/b/c/..g"},
      {kBase, L"./../g", L"http://a/b/g"},
      {kBase, L"./g/.", L"http://a/b/c/g/"},
      {kBase, L"g/./h", L"http://a/b/c/g/h"},
      {kBase, L"g/../h", L"http://a/b/c/h"},
      {kBase, L"g;x=1/./y", L"http://a/b/c/g;x=1/y"},
      {kBase, L"g;x=1/../y", L"http://a/b/c/y"},
      {kBase, L"g?y/./x", L"http://a/b/c/g?y/./x"},
      {kBase, L"g?y/../x", L"http://a/b/c/g?y/../x"},
      {kBase, L"g#s/./x", L"http://a/b/c/g#s/./x"},
      {kBase, L"g#s/../x", L"http://a/b/c/g#s/../x"},
      {kBase, L"http:g", L"http:g"},
      // A base with an empty path, a port, an IPv6 literal; targets with a
      // scheme in any case stay as written.
      {L"http://sho.rt", L"next", L"http://sho.rt/next"},
      {L"https://sho.rt:8443/a/b", L"/c", L"https://sho.rt:8443/c"},
      {L"http://[::1]:8080/a/b", L"c", L"http://[::1]:8080/a/c"},
      {L"http://sho.rt/x", L"HTTPS://Other.Example/", L"HTTPS://Other.Example/"},
      {L"http://sho.rt/x", L"javascript:alert(1)", L"javascript:alert(1)"},
      {L"http://sho.rt/x", L"/a:b", L"http://sho.rt/a:b"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.resolved, ResolveUrlReference(row.base, row.reference)) << Narrow(row.reference);
  }
  EXPECT_TRUE(HasUrlScheme(L"a+b-c.d:x"));
  EXPECT_FALSE(HasUrlScheme(L"1a:x"));
  EXPECT_FALSE(HasUrlScheme(L":x"));
  EXPECT_FALSE(HasUrlScheme(L"a b:x"));
}

TEST(ResolveUrlReference, LongPathsOfDotSegments) {
  std::wstring reference;
  for (int i = 0; i < 20000; ++i) reference += L"a/../";
  for (int i = 0; i < 20000; ++i) reference += L"./";
  EXPECT_EQ(L"http://h/b/", ResolveUrlReference(L"http://h/b/c", reference));
}

}  // namespace

#include "RatingUrl.h"

#include <climits>
#include <cstddef>

namespace Tessaly {

namespace {

struct SchemeRule {
  const char* prefix;
  size_t length;
  uint32_t scheme;
  uint16_t port;
};

constexpr SchemeRule kSchemes[] = {
    {"https://", 8, kHttps, 443},
    {"http://", 7, kHttp, 80},
    {"ftp://", 6, kFtp, 21},
    {"ftps://", 7, kFtps, 990},
};

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(const std::string& text, const char* prefix, size_t length) {
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (LowerAscii(text[i]) != prefix[i]) return false;
  }
  return true;
}

// atoi's reading: blanks, a sign, decimal digits; saturates where atoi's
// result is undefined.
int ReadDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void StripLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

}  // namespace

RatingUrlParts SplitRatingUrl(const std::string& url) {
  RatingUrlParts parts;
  std::string rest;
  for (const SchemeRule& rule : kSchemes) {
    if (url.size() > rule.length && StartsWithIgnoringCase(url, rule.prefix, rule.length)) {
      parts.known = true;
      parts.scheme = rule.scheme;
      parts.port = rule.port;
      rest = url.substr(rule.length);
      break;
    }
  }
  if (!parts.known) return parts;

  const size_t hash = rest.find('#');
  if (hash != std::string::npos && (hash == 0 || rest[hash - 1] != '/')) rest.insert(hash, 1, '/');

  const size_t slash = rest.find_first_of("\\/");
  if (slash == std::string::npos) {
    parts.host = rest;
    parts.path = "/";
  } else {
    parts.host = rest.substr(0, slash);
    parts.path = rest.substr(slash);
  }
  const size_t colon = parts.host.rfind(':');
  if (colon != std::string::npos && colon + 1 < parts.host.size()) {
    parts.port = static_cast<uint16_t>(static_cast<unsigned>(ReadDecimal(parts.host.substr(colon + 1))));
    parts.host.resize(colon);
  }
  StripLineEnds(parts.host);
  StripLineEnds(parts.path);
  return parts;
}

}  // namespace Tessaly

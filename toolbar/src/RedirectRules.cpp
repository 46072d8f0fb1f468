#include "RedirectRules.h"

#include <cstdint>

namespace Tessaly {

namespace {

constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxParameterBytes = 64;
constexpr size_t kMaxQuotedBytes = 48;  // of an offending text in a problem's reason

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// `text` in double quotes for a problem's reason: cut at kMaxQuotedBytes,
// bytes outside printable ASCII as \xHH, so a log line stays one line.
std::string Quoted(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string quoted = "\"";
  const size_t shown = text.size() < kMaxQuotedBytes ? text.size() : kMaxQuotedBytes;
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      quoted += static_cast<char>(c);
    } else {
      quoted += "\\x";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 0xF];
    }
  }
  if (shown < text.size()) quoted += "...";
  return quoted + "\"";
}

// Splits at runs of blanks; at most `capacity` fields are stored, the count
// is of all of them.
size_t SplitFields(std::string_view line, std::string_view* fields, size_t capacity) {
  size_t count = 0;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at == line.size()) break;
    const size_t start = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    if (count < capacity) fields[count] = line.substr(start, at - start);
    ++count;
  }
  return count;
}

bool ParseHost(std::string_view field, RedirectRule& rule, std::string& reason) {
  std::string_view name = field;
  if (name.size() >= 2 && name[0] == '*' && name[1] == '.') {
    rule.belowHost = true;
    name.remove_prefix(2);
  }
  bool valid = !name.empty() && name.size() <= kMaxHostBytes && name.front() != '.' && name.back() != '.' &&
               name.find("..") == std::string_view::npos;
  for (size_t i = 0; valid && i < name.size(); ++i) {
    const char c = LowerAscii(name[i]);
    valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  if (!valid) {
    reason = "host " + Quoted(field) + " is not a host name or \"*.\" and one";
    return false;
  }
  rule.host.assign(name);
  for (char& c : rule.host) c = LowerAscii(c);
  return true;
}

bool ParsePathPrefix(std::string_view field, RedirectRule& rule, std::string& reason) {
  bool valid = !field.empty() && field.front() == '/';
  for (size_t i = 0; valid && i < field.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    valid = c > 0x20 && c < 0x7F && c != '?' && c != '#';
  }
  if (!valid) {
    reason = "path prefix " + Quoted(field) + " does not start with \"/\" or holds \"?\", \"#\" or bytes outside ASCII";
    return false;
  }
  rule.pathPrefix.assign(field);
  return true;
}

bool ParseParameter(std::string_view field, RedirectRule& rule, std::string& reason) {
  bool valid = !field.empty() && field.size() <= kMaxParameterBytes;
  for (size_t i = 0; valid && i < field.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    valid = c > 0x20 && c < 0x7F && c != '=' && c != '&' && c != '#' && c != '?' && c != '/' && c != '%';
  }
  if (!valid) {
    reason = "parameter " + Quoted(field) + " is not a name of 1 to 64 ASCII characters without = & # ? / %";
    return false;
  }
  rule.parameter.assign(field);
  return true;
}

bool ParseEncoding(std::string_view field, RedirectRule& rule, std::string& reason) {
  if (field == "percent") {
    rule.encoding = RedirectEncoding::kPercent;
  } else if (field == "bing-a1") {
    rule.encoding = RedirectEncoding::kBingA1;
  } else if (field == "path-segment") {
    rule.encoding = RedirectEncoding::kPathSegment;
  } else {
    reason = "encoding " + Quoted(field) + " is none of percent, bing-a1, path-segment";
    return false;
  }
  return true;
}

void Report(RedirectRuleFile& file, size_t line, std::string reason) {
  if (file.problems.size() < kMaxReportedRuleProblems) {
    file.problems.push_back(RedirectRuleProblem{line, std::move(reason)});
  } else {
    ++file.unreportedProblems;
  }
}

// --- Matching -------------------------------------------------------------

// The parts of an http(s) link a rule looks at.
struct LinkParts {
  std::string host;        // lower case, without port
  std::string_view path;   // "/" when the link has none
  std::string_view query;  // after "?", up to "#"
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool SplitLink(std::string_view link, LinkParts& parts) {
  size_t at = 0;
  if (StartsWithIgnoringCase(link, "https://")) {
    at = 8;
  } else if (StartsWithIgnoringCase(link, "http://")) {
    at = 7;
  } else {
    return false;
  }
  size_t authorityEnd = link.find_first_of("/?#\\", at);
  if (authorityEnd == std::string_view::npos) authorityEnd = link.size();
  std::string_view host = link.substr(at, authorityEnd - at);
  // The host is what the browser goes to: "wrapper.example@elsewhere.example"
  // goes to elsewhere.example.
  const size_t userEnd = host.rfind('@');
  if (userEnd != std::string_view::npos) host.remove_prefix(userEnd + 1);
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    for (size_t i = colon + 1; i < host.size(); ++i) {
      if (!IsDigit(host[i])) return false;
    }
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  parts.host.assign(host);
  for (char& c : parts.host) c = LowerAscii(c);

  std::string_view rest = link.substr(authorityEnd);
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (parts.path.empty()) parts.path = "/";
  parts.query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  return true;
}

bool HostMatches(const RedirectRule& rule, const std::string& host) {
  if (!rule.belowHost) return host == rule.host;
  return host.size() > rule.host.size() + 1 &&
         host.compare(host.size() - rule.host.size(), std::string::npos, rule.host) == 0 &&
         host[host.size() - rule.host.size() - 1] == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False for a "%" not followed by two hexadecimal digits.
bool PercentDecode(std::string_view text, std::string& decoded) {
  decoded.clear();
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// base64url with or without "=" padding; false for any other character or a
// length no encoder gives.
bool Base64UrlDecode(std::string_view text, std::string& decoded) {
  size_t padding = 0;
  while (padding < 2 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  if (text.size() % 4 == 1 || (padding > 0 && (text.size() + padding) % 4 != 0)) return false;
  decoded.clear();
  decoded.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = Base64UrlValue(c);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return true;
}

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// An absolute http(s) URL with a host, no blanks, no control characters,
// valid UTF-8.
bool IsHttpTarget(std::string_view target) {
  size_t at = 0;
  if (StartsWithIgnoringCase(target, "https://")) {
    at = 8;
  } else if (StartsWithIgnoringCase(target, "http://")) {
    at = 7;
  } else {
    return false;
  }
  if (at == target.size()) return false;
  const char first = target[at];
  if (first == '/' || first == '\\' || first == '?' || first == '#' || first == '@' || first == ':') return false;
  for (char c : target) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return IsUtf8(target);
}

// A query item's name as a server reads it: percent escapes decoded (a
// malformed one kept as written).
bool NameIs(std::string_view name, const std::string& parameter, std::string& scratch) {
  if (name.find('%') == std::string_view::npos) return EqualIgnoringCase(name, parameter);
  if (!PercentDecode(name, scratch)) return EqualIgnoringCase(name, parameter);
  return EqualIgnoringCase(scratch, parameter);
}

enum class Lookup { kAbsent, kFound, kAmbiguous };

// The value of `parameter` among the "&"-separated items of `query`.
Lookup FindQueryValue(std::string_view query, const std::string& parameter, std::string_view& value) {
  Lookup found = Lookup::kAbsent;
  std::string scratch;
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(at, end - at);
    const size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    if (!name.empty() && NameIs(name, parameter, scratch)) {
      if (found == Lookup::kFound) return Lookup::kAmbiguous;
      found = Lookup::kFound;
      value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    }
    at = end + 1;
  }
  return found;
}

// The value of the path segment "<parameter>=<value>".
Lookup FindPathSegmentValue(std::string_view path, const std::string& parameter, std::string_view& value) {
  Lookup found = Lookup::kAbsent;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (segment.size() > parameter.size() && segment[parameter.size()] == '=' &&
        EqualIgnoringCase(segment.substr(0, parameter.size()), parameter)) {
      if (found == Lookup::kFound) return Lookup::kAmbiguous;
      found = Lookup::kFound;
      value = segment.substr(parameter.size() + 1);
    }
    at = end + 1;
  }
  return found;
}

enum class Applied { kNoRule, kTarget, kAmbiguous, kBadEncoding, kNotHttp };

// One level: the first rule that applies to `parts`, and what its value gives.
Applied ApplyFirstRule(const std::vector<RedirectRule>& rules, const LinkParts& parts, size_t& ruleIndex,
                       std::string& target) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const RedirectRule& rule = rules[i];
    if (!HostMatches(rule, parts.host) || !StartsWithIgnoringCase(parts.path, rule.pathPrefix)) continue;
    std::string_view value;
    const Lookup lookup = rule.encoding == RedirectEncoding::kPathSegment
                              ? FindPathSegmentValue(parts.path, rule.parameter, value)
                              : FindQueryValue(parts.query, rule.parameter, value);
    if (lookup == Lookup::kAbsent) continue;
    ruleIndex = i;
    if (lookup == Lookup::kAmbiguous) return Applied::kAmbiguous;
    std::string decoded;
    if (!PercentDecode(value, decoded)) return Applied::kBadEncoding;
    if (rule.encoding == RedirectEncoding::kBingA1) {
      if (decoded.size() < 2 || decoded[0] != 'a' || decoded[1] != '1') return Applied::kBadEncoding;
      if (!Base64UrlDecode(std::string_view(decoded).substr(2), target)) return Applied::kBadEncoding;
    } else {
      target = std::move(decoded);
    }
    return IsHttpTarget(target) ? Applied::kTarget : Applied::kNotHttp;
  }
  return Applied::kNoRule;
}

}  // namespace

RedirectRuleFile ParseRedirectRules(std::string_view text) {
  RedirectRuleFile file;
  if (text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
    Report(file, 1, "the file is UTF-16; rules files are UTF-8");
    return file;
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t lineNumber = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxRuleLineBytes) {
      Report(file, lineNumber, "longer than " + std::to_string(kMaxRuleLineBytes) + " bytes");
      continue;
    }
    line = Trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;

    std::string_view fields[4];
    const size_t count = SplitFields(line, fields, 4);
    if (count != 4) {
      Report(file, lineNumber,
             "expected 4 fields (host path-prefix parameter encoding), found " + std::to_string(count) + ": " +
                 Quoted(line));
      continue;
    }
    RedirectRule rule;
    std::string reason;
    if (!ParseHost(fields[0], rule, reason) || !ParsePathPrefix(fields[1], rule, reason) ||
        !ParseParameter(fields[2], rule, reason) || !ParseEncoding(fields[3], rule, reason)) {
      Report(file, lineNumber, std::move(reason));
      continue;
    }
    if (file.rules.size() == kMaxRedirectRules) {
      Report(file, lineNumber, "more than " + std::to_string(kMaxRedirectRules) + " rules");
      continue;
    }
    rule.line = lineNumber;
    file.rules.push_back(std::move(rule));
  }
  return file;
}

std::string DescribeRedirectRule(const RedirectRule& rule) {
  static const char* const kEncodings[] = {"percent", "bing-a1", "path-segment"};
  return (rule.belowHost ? "*." : "") + rule.host + " " + rule.pathPrefix + " " + rule.parameter + " " +
         kEncodings[static_cast<int>(rule.encoding)];
}

UnwrapResult UnwrapRedirects(const std::vector<RedirectRule>& rules, std::string_view link) {
  UnwrapResult result;
  result.url.assign(link);
  for (int level = 0;; ++level) {
    if (result.url.size() > kMaxWrappedLinkBytes) {
      result.stop = UnwrapStop::kLinkTooLong;
      return result;
    }
    LinkParts parts;
    if (!SplitLink(result.url, parts)) {
      result.stop = UnwrapStop::kNoWrapper;
      return result;
    }
    size_t ruleIndex = 0;
    std::string target;
    const Applied applied = ApplyFirstRule(rules, parts, ruleIndex, target);
    if (applied == Applied::kNoRule) {
      result.stop = UnwrapStop::kNoWrapper;
      return result;
    }
    if (level == kMaxUnwrapLevels) {
      result.stop = UnwrapStop::kLevelLimit;
      result.stopRule = ruleIndex;
      return result;
    }
    switch (applied) {
      case Applied::kTarget:
        result.steps.push_back(UnwrapStep{ruleIndex, target});
        result.url = std::move(target);
        continue;
      case Applied::kAmbiguous:
        result.stop = UnwrapStop::kAmbiguous;
        break;
      case Applied::kBadEncoding:
        result.stop = UnwrapStop::kBadEncoding;
        break;
      default:
        result.stop = UnwrapStop::kNotHttp;
        break;
    }
    result.stopRule = ruleIndex;
    return result;
  }
}

const char* UnwrapStopText(UnwrapStop stop) {
  switch (stop) {
    case UnwrapStop::kNoWrapper:
      return "no wrapper";
    case UnwrapStop::kLevelLimit:
      return "wrapped more levels deep than are unwrapped";
    case UnwrapStop::kAmbiguous:
      return "its parameter occurs more than once";
    case UnwrapStop::kBadEncoding:
      return "its value is not encoded as the rule says";
    case UnwrapStop::kNotHttp:
      return "its target is not an absolute http(s) URL";
    case UnwrapStop::kLinkTooLong:
      return "the link is too long to look into";
  }
  return "?";
}

}  // namespace Tessaly

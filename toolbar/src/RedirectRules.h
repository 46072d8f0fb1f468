// Redirect wrappers: links of a site that only forwards the browser to
// another URL carried in the link itself (Outlook Safe Links, Facebook's
// l.php, Bing's ck/a, ...). The rating looks through them by the rules of the
// product's redirectrules.ini, without fetching anything, so a wrapped link
// is rated as the site the user goes to rather than as the wrapper.
//
// The links come from web pages, so this is portable code (no windows.h)
// that the native sanitizer build tests and fuzzes.
//
// The rules file: UTF-8 (a byte-order mark at the start is skipped), lines
// ending in LF or CR LF. Blank lines and lines whose first non-blank
// character is ";" or "#" are skipped. Every other line is one rule of four
// fields separated by spaces or tabs:
//
//   <host> <path-prefix> <parameter> <encoding>
//   *.safelinks.protection.outlook.com  /  url  percent
//
//   host         "l.facebook.com": that host only; "*.outlook.com": any host
//                below outlook.com, not outlook.com itself. ASCII letters,
//                digits, "-" and "."; compared ignoring case.
//   path-prefix  "/" (any path) or the text the link's path starts with
//                ("/l.php"), compared ignoring ASCII case; no "?" or "#".
//   parameter    the name of the query parameter that holds the target
//                ("u"); for path-segment, the name before "=" of the path
//                segment that holds it ("RU"). Compared ignoring ASCII case.
//   encoding     percent       the value, percent-decoded once
//                bing-a1       the value percent-decoded, then "a1" followed
//                              by the target in base64url ("=" padding
//                              optional)
//                path-segment  a path segment "<parameter>=<value>" (Yahoo's
//                              /RU=<value>/), the value percent-decoded once
//
// A line that breaks these rules, is longer than kMaxRuleLineBytes, or comes
// after kMaxRedirectRules rules is skipped and reported with its number.
//
// Matching a link (only http and https links are wrappers): the first rule
// in file order whose host and path prefix match the link and whose
// parameter occurs in it decides. Its value is the target when it decodes
// and is an absolute http(s) URL; otherwise (a parameter that occurs more
// than once, in any case or encoding of its name, a malformed encoding, a
// target that is not http(s) or holds a blank, a control character or
// invalid UTF-8) the link is not unwrapped and is rated itself. The link's
// host is the one the browser goes to: user information ("name@") and a port
// are passed over; a port that is not a number makes no wrapper. Targets are
// looked at again, up to kMaxUnwrapLevels levels in all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Tessaly {

// Bounds on what a rules file and a link can make the matcher do: at most
// kMaxUnwrapLevels x kMaxRedirectRules rule tests, each over at most
// kMaxWrappedLinkBytes of link.
constexpr size_t kMaxRedirectRules = 256;
constexpr size_t kMaxRuleLineBytes = 1024;
constexpr size_t kMaxReportedRuleProblems = 64;  // more are only counted
constexpr size_t kMaxWrappedLinkBytes = 16384;   // a longer link is not unwrapped
constexpr int kMaxUnwrapLevels = 3;

enum class RedirectEncoding { kPercent, kBingA1, kPathSegment };

struct RedirectRule {
  std::string host;        // lower case, without the "*."
  bool belowHost = false;  // written "*.<host>": hosts below it, not itself
  std::string pathPrefix;  // starts with "/"
  std::string parameter;
  RedirectEncoding encoding = RedirectEncoding::kPercent;
  size_t line = 0;  // where the rule stands in its file (from 1)
};

struct RedirectRuleProblem {
  size_t line = 0;     // from 1
  std::string reason;  // printable ASCII: the offending text is quoted with its odd bytes escaped
};

struct RedirectRuleFile {
  std::vector<RedirectRule> rules;
  std::vector<RedirectRuleProblem> problems;  // the first kMaxReportedRuleProblems bad lines
  size_t unreportedProblems = 0;              // bad lines after those
};

// Linear in `text`; the result holds at most kMaxRedirectRules rules.
RedirectRuleFile ParseRedirectRules(std::string_view text);

// The rule as a file line would give it, e.g. "*.outlook.com / url percent".
std::string DescribeRedirectRule(const RedirectRule& rule);

// Why unwrapping stopped where it did.
enum class UnwrapStop {
  kNoWrapper,    // no rule applies to the last URL reached
  kLevelLimit,   // kMaxUnwrapLevels unwrapped, and the last target is a wrapper again
  kAmbiguous,    // the rule's parameter occurs more than once
  kBadEncoding,  // the value does not decode by the rule's encoding
  kNotHttp,      // the decoded value is not an absolute http(s) URL (or holds blanks, controls, bad UTF-8)
  kLinkTooLong,  // the URL reached is longer than kMaxWrappedLinkBytes
};

struct UnwrapStep {
  size_t rule = 0;     // index into the rules
  std::string target;  // UTF-8
};

struct UnwrapResult {
  std::string url;                // what to rate: the last target reached, or the link itself
  std::vector<UnwrapStep> steps;  // one per level unwrapped, at most kMaxUnwrapLevels
  UnwrapStop stop = UnwrapStop::kNoWrapper;
  size_t stopRule = 0;  // the rule that refused its value (kAmbiguous, kBadEncoding, kNotHttp)
};

// Looks through the wrappers of `link` (UTF-8) by `rules`. Fetches nothing.
UnwrapResult UnwrapRedirects(const std::vector<RedirectRule>& rules, std::string_view link);

// "no wrapper", "level limit", ... for logs.
const char* UnwrapStopText(UnwrapStop stop);

}  // namespace Tessaly

#include "ShortUrl.h"

#include "Tessaly/Rating.h"

#include <cwctype>

#include "CvCommon/DebugLog.h"
#include "CvCommon/String.h"
#include "CvCommon/Synchronize.h"
#include "Module.h"
#include "PatternEngine/AtlRegExp.h"
#include "RedirectRules.h"
#include "RedirectRulesFile.h"
#include "URLRedirectTranslate.h"

namespace Tessaly {

namespace {

const wchar_t kGoogleMarker[] = L".google.";
const wchar_t kGooglePattern[] = L"https?://(\\w+\\.)google.+[?&]((adurl=)|(url\\?q=)|(url=){https?://[^/]+})";

// The in-process list lock: guards filling g_shortUrlPatterns, which
// g_lShortUrlsFilled then marks as done (after that nobody writes it).
CvCommon::Synchronize::CriticalSection g_shortUrlLock;
std::list<std::wstring> g_shortUrlPatterns;
volatile LONG g_lShortUrlsFilled = 0;

bool ShortUrlsFilled() { return ::InterlockedCompareExchange(&g_lShortUrlsFilled, 0, 0) != 0; }

std::wstring Lowered(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// Matches `pattern` against `text`, both lowered (compiled once per
// process). False for a pattern that does not compile. `group0` (when given)
// gets the text of the first brace group, empty when it took no part.
bool MatchLowered(const std::wstring& pattern, const std::wstring& text, std::wstring* group0) {
  ATL::REParseError error = ATL::REPARSE_ERROR_OK;
  const auto compiled = PatternEngine::GetCompiledPattern(Lowered(pattern), true, &error);
  if (!compiled) return false;
  const std::wstring lowered = Lowered(text);
  ATL::CAtlREMatchContextW context;
  const bool matched = compiled->Match(lowered.c_str(), &context);
  if (!matched && context.LastMatchBudgetExceeded()) {
    CV_LOG_STREAM(kLogModule, kError) << L"Pattern " << pattern << L" gave up on " << text
                                      << L": its back-references need too much work";
  }
  if (!matched) return false;
  if (group0 != nullptr) {
    group0->clear();
    const wchar_t* start = nullptr;
    const wchar_t* end = nullptr;
    if (context.m_uNumGroups > 0) context.GetMatch(0, &start, &end);
    if (start != nullptr && end != nullptr && end >= start) group0->assign(start, end);
  }
  return true;
}

// The Google check: true (and `realUrl` set to the target's scheme and
// host, or empty) when `url` is a Google redirect link.
bool UnwrapGoogleLink(const std::wstring& url, std::wstring& realUrl) {
  if (url.find(kGoogleMarker) == std::wstring::npos) return false;
  std::wstring target;
  if (!MatchLowered(kGooglePattern, url, &target)) return false;
  realUrl = target;
  return true;
}

void LogRealUrl(const wchar_t* which, const std::wstring& realUrl) {
  CV_LOG_STREAM(kLogModule, kInfo) << L"Google pattern matched at the " << which << L" redirection.";
  CV_LOG_STREAM(kLogModule, kInfo) << L"Real URL is: " << realUrl;
}

std::wstring WideFromUtf8(const std::string& text) {
  std::wstring wide;
  if (!text.empty() && !CvCommon::String::Utf8ToWide(text, wide)) wide.clear();
  return wide;
}

// Looks through redirect wrappers by the product's rules file (none without
// the file): true, with `target` the URL they lead to, when `url` is one.
// Each level unwrapped is logged, and so is a wrapper that is not.
bool UnwrapRedirectWrappers(const std::wstring& url, std::wstring& target) {
  const std::shared_ptr<const std::vector<RedirectRule>> rules = CurrentRedirectRules();
  // A UTF-8 text is at least as long as its UTF-16 form.
  if (!rules || url.empty() || url.size() > kMaxWrappedLinkBytes) return false;
  std::string link;
  if (!CvCommon::String::WideToMultiByte(url, CP_UTF8, link)) return false;
  const UnwrapResult result = UnwrapRedirects(*rules, link);
  for (const UnwrapStep& step : result.steps) {
    const RedirectRule& rule = (*rules)[step.rule];
    CV_LOG_STREAM(kLogModule, kInfo) << L"Redirect rule of line " << rule.line << L" ("
                                     << DescribeRedirectRule(rule).c_str() << L") unwrapped: "
                                     << WideFromUtf8(step.target);
  }
  if (result.stop != UnwrapStop::kNoWrapper && result.stop != UnwrapStop::kLinkTooLong) {
    const RedirectRule& rule = (*rules)[result.stopRule];
    CV_LOG_STREAM(kLogModule, kInfo) << L"Redirect rule of line " << rule.line << L" ("
                                     << DescribeRedirectRule(rule).c_str() << L") not followed ("
                                     << UnwrapStopText(result.stop) << L"): rating " << WideFromUtf8(result.url);
  }
  if (result.steps.empty()) return false;
  const std::wstring wide = WideFromUtf8(result.url);
  if (wide.empty()) return false;
  target = wide;
  return true;
}

}  // namespace

void ShortUrlList::FillOnce(const std::list<std::wstring>& patterns) {
  if (ShortUrlsFilled()) return;
  CvCommon::Synchronize::SingleLock guard(&g_shortUrlLock);
  if (ShortUrlsFilled() || patterns.empty()) return;
  g_shortUrlPatterns = patterns;
  ::InterlockedExchange(&g_lShortUrlsFilled, 1);
}

const std::list<std::wstring>& ShortUrlList::Patterns() {
  static const std::list<std::wstring> s_none;
  return ShortUrlsFilled() ? g_shortUrlPatterns : s_none;
}

bool IsValidRedirectUrl(const std::wstring& text) {
  const std::wstring lowered = Lowered(text);
  if ((lowered.size() > 4 && lowered.compare(0, 4, L"http") == 0) ||
      (lowered.size() > 3 && lowered.compare(0, 3, L"ftp") == 0)) {
    return true;
  }
  CV_LOG_STREAM(kLogModule, kError) << text << L" is not Valid URL";
  return false;
}

namespace {

// The short-link part of ExpandShortUrl, for `url` as the wrappers left it.
std::wstring FollowShortLink(const std::wstring& url, const std::list<std::wstring>& patterns, int32_t& flag,
                             int32_t& code) {
  std::wstring realUrl = url;
  if (patterns.empty()) {
    CV_LOG_STREAM(kLogModule, kError) << L"Supported Short URL List is not loaded!!";
    return url;
  }
  bool supported = false;
  for (const std::wstring& pattern : patterns) {
    // An empty pattern would match every URL (a missing element of a
    // broker request reads as one).
    if (!pattern.empty() && MatchLowered(pattern, url, nullptr)) {
      supported = true;
      break;
    }
  }
  if (!supported) return url;

  int firstCode = 0;
  int secondCode = 0;
  std::wstring firstTarget;
  std::wstring secondTarget;

  std::wstring hop = url.substr(0, kRedirectBufferChars);
  firstCode = URLRedirectTranslate(hop);
  code = firstCode;
  bool secondHop = false;
  if (firstCode == kRedirected) {
    firstTarget = hop;
    CV_LOG_STREAM(kLogModule, kInfo) << L"First-tier redirect success: " << firstTarget;
    if (IsValidRedirectUrl(firstTarget)) realUrl = firstTarget;
    if (UnwrapGoogleLink(realUrl, realUrl)) {
      LogRealUrl(L"second", realUrl);
      return realUrl;
    }
    secondHop = true;
  } else if (firstCode != kNotRedirected && firstCode != kRedirectOtherStatus && firstCode != kRedirectUnavailable) {
    CV_LOG_STREAM(kLogModule, kError) << L"Fail to get first-tier shortUrl,ret=" << firstCode
                                      << L"first-tier shortUrl=" << url << L"(" << url.size() << L")";
  }

  if (secondHop) {
    hop = realUrl.substr(0, kRedirectBufferChars);
    secondCode = URLRedirectTranslate(hop);
    code = secondCode;
    if (secondCode == kRedirected) {
      secondTarget = hop;
      CV_LOG_STREAM(kLogModule, kInfo) << L"Second-tier redirect success: " << secondTarget;
      if (IsValidRedirectUrl(secondTarget)) realUrl = secondTarget;
    } else if (secondCode == kRedirectOtherStatus || secondCode == kRedirectUnavailable) {
      flag = 0;
    } else if (secondCode != kNotRedirected) {
      CV_LOG_STREAM(kLogModule, kError) << L"Fail to get second-tier shortUrl,ret=" << secondCode
                                        << L"second-tier shortUrl=" << realUrl << L"(" << realUrl.size() << L")";
    }
  }

  CV_LOG_STREAM(kLogModule, kInfo) << L"FirstRet:[" << firstCode << L"] SecondRet:[" << secondCode << L"]"
                                   << L" Original=[" << url << L"] First-tier=[" << firstTarget
                                   << L"] Second-tier=[" << secondTarget << L"] strReturn=[" << realUrl << L"]";
  return realUrl;
}

}  // namespace

std::wstring ExpandShortUrl(const std::wstring& url, const std::list<std::wstring>& patterns, int32_t& flag,
                            int32_t& code) {
  std::wstring realUrl = url;
  if (UnwrapGoogleLink(url, realUrl)) {
    LogRealUrl(L"first", realUrl);
    return realUrl;
  }
  // Wrappers first, then the short link they may lead to: the wrapper is
  // what the page shows, the short link what the user follows from it.
  std::wstring unwrapped;
  if (UnwrapRedirectWrappers(url, unwrapped)) {
    if (UnwrapGoogleLink(unwrapped, realUrl)) {
      LogRealUrl(L"wrapped", realUrl);
      return realUrl;
    }
    return FollowShortLink(unwrapped, patterns, flag, code);
  }
  return FollowShortLink(url, patterns, flag, code);
}

std::wstring ResolveRealUrl(const std::wstring& url, const std::list<std::wstring>& shortUrlPatterns) {
  int32_t flag = 1;
  int32_t code = 24;
  return ExpandShortUrl(url, shortUrlPatterns, flag, code);
}

}  // namespace Tessaly

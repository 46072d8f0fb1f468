// Fuzzes the redirect rules: the bytes up to the first NUL are a rules file,
// the rest a link looked into by those rules and by a fixed set like the
// shipped one. Nothing is read outside the texts, the limits hold, and every
// target is an http(s) URL shorter than the link it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "RedirectRules.h"

namespace {

const Tessaly::RedirectRuleFile& FixedRules() {
  static const Tessaly::RedirectRuleFile file = Tessaly::ParseRedirectRules(
      "*.safelinks.protection.outlook.com / url percent\n"
      "l.facebook.com /l.php u percent\n"
      "www.bing.com /ck/a u bing-a1\n"
      "r.search.yahoo.com / RU path-segment\n"
      "a / u percent\n"
      "*.a / u bing-a1\n"
      "a / ru path-segment\n");
  return file;
}

// The scheme is kept as the link wrote it.
bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  const size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

void Check(const std::vector<Tessaly::RedirectRule>& rules, std::string_view link) {
  const Tessaly::UnwrapResult result = Tessaly::UnwrapRedirects(rules, link);
  if (result.steps.size() > static_cast<size_t>(Tessaly::kMaxUnwrapLevels)) __builtin_trap();
  size_t previous = link.size();
  for (const Tessaly::UnwrapStep& step : result.steps) {
    if (step.rule >= rules.size() || step.target.size() >= previous) __builtin_trap();
    if (!StartsWithIgnoringCase(step.target, "http://") && !StartsWithIgnoringCase(step.target, "https://")) {
      __builtin_trap();
    }
    previous = step.target.size();
  }
  if (!result.steps.empty() && result.url != result.steps.back().target) __builtin_trap();
  if (result.steps.empty() && result.url != link) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view rulesText = input.substr(0, split);
  const std::string_view link = split == std::string_view::npos ? input : input.substr(split + 1);

  const Tessaly::RedirectRuleFile file = Tessaly::ParseRedirectRules(rulesText);
  if (file.rules.size() > Tessaly::kMaxRedirectRules) __builtin_trap();
  if (file.problems.size() > Tessaly::kMaxReportedRuleProblems) __builtin_trap();
  for (const Tessaly::RedirectRule& rule : file.rules) {
    if (rule.host.empty() || rule.pathPrefix.empty() || rule.pathPrefix[0] != '/' || rule.parameter.empty()) {
      __builtin_trap();
    }
  }
  Check(file.rules, link);
  Check(FixedRules().rules, link);
  return 0;
}

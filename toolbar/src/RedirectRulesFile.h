// The product's redirect rules file, <product>\UIFramework\Toolbar\redirectrules.ini
// (format: RedirectRules.h), as the rating of this process sees it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "RedirectRules.h"

namespace Tessaly {

constexpr const wchar_t kRedirectRulesFileName[] = L"redirectrules.ini";
// A larger file is not read at all (its rules would pass the rule limit).
constexpr size_t kMaxRedirectRulesFileBytes = 64 * 1024;

// The rules of the product's file; null when there is no file (or no
// product folder), it cannot be read or it holds no rule.
//
// The file is read on the first call and again when its path, time or size
// has changed since the last read (one GetFileAttributesEx a call), under
// the rules lock; a file that goes away drops its rules. Each bad line is
// logged once per read. Any thread may call it; the rules handed out stay
// valid as long as the caller holds them, whatever later reads do.
//
// In Tessaly.dll the product folder is the one fixed at process attach (the
// broker's process loads the library too, so its ratings read the same
// file); a program that links the toolbar's code without that attach (the
// host program, tests) works it out from the toolbar key on each call.
std::shared_ptr<const std::vector<RedirectRule>> CurrentRedirectRules();

}  // namespace Tessaly

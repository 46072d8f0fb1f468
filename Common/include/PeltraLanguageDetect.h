// The language map: Windows language identifiers to locale names, from
// "Common\LanguageMap.ini" beside or above the host program.
#pragma once

#include <string>

namespace Frwk {
namespace Utility {

// The language map file: <exe folder>\Common\LanguageMap.ini, else one
// folder up, else the "LanguageMapPath" value of the product key.
std::wstring GetLanguageMapPath();

// The locale name for `languageId` (section "LCID2NAME", then "LanguageMap"
// with "EN-US" as default; the system's own name when the map is missing).
// `mapPath` empty: GetLanguageMapPath(). A relative map path counts from the
// current folder; "/" and "\" both separate. False on a storage failure.
bool GetLocalCode(int languageId, std::wstring& localeName, const std::wstring& mapPath);

}  // namespace Utility
}  // namespace Frwk

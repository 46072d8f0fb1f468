// Log names of the framework utilities.
#pragma once

namespace Frwk {
// The module name written by the framework code's [INFO]/[ERROR] streams.
constexpr const wchar_t kLogModule[] = L"VEDevozur";
// The source names its trace lines carry.
constexpr const char kL10nSource[] = "Frwk_L10nHandler";
constexpr const char kLanguageDetectSource[] = "PeltraLanguageDetect";
}  // namespace Frwk

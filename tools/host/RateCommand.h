// TessalyHost rate: the toolbar's main job from the command line.
#pragma once

#include <string>
#include <vector>

#include "Arguments.h"

namespace Host {

// The options `rate` takes, for the command table.
extern const std::vector<KnownOption> kRateOptions;
// Its option lines, for the usage text.
extern const wchar_t kRateOptionsUsage[];

// Runs "rate" with its arguments; `self` is this program's path and
// `defaultLibrary` the library beside it. Returns the exit code.
int RateCommand(const Arguments& arguments, const std::wstring& self, const std::wstring& defaultLibrary);

}  // namespace Host

// TessalyHost rate: the toolbar's main job from the command line.
#pragma once

#include <string>
#include <vector>

// Runs "rate" with the arguments after it; `self` is this program's path and
// `defaultLibrary` the library beside it. Returns the exit code.
int RateCommand(const std::vector<std::wstring>& arguments, const std::wstring& self,
                const std::wstring& defaultLibrary);

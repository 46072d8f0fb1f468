// The service's own log: one time-stamped line per event (connections and
// who made them, refusals, time-outs, start and stop). In a console the
// lines go to standard output; under the service manager to
// "<data folder>\KoraService.log". Any thread may write.
#pragma once

#include <string>

namespace KoraService {

// Where lines go from now on: standard output, or the file (appended).
void LogToConsole();
void LogToFile(const std::wstring& path);

// One line, printf-style (wide).
void Log(const wchar_t* format, ...);

}  // namespace KoraService

// The service's own log: one time-stamped line per event (connections and
// who made them, refusals, time-outs, start and stop). In a console the
// lines go to standard output; under the service manager to
// "<data folder>\KoraService.log". Any thread may write.
#pragma once

#include <cstdint>
#include <string>

namespace KoraService {

// Where lines go from now on: standard output, or the file (appended).
void LogToConsole();
void LogToFile(const std::wstring& path);

// One line, printf-style (wide).
void Log(const wchar_t* format, ...);

// A line of a kind another process can make the service write at will (a
// connection closed to make room, a refusal): at most kRatedLinesPerSecond
// lines a second of one `kind` about one `processId`, the others counted
// and reported with the next such line written. `kind` is any address that
// stays the same for the kind of line (a string literal).
constexpr unsigned kRatedLinesPerSecond = 10;
void LogRated(const void* kind, uint32_t processId, const wchar_t* format, ...);

}  // namespace KoraService

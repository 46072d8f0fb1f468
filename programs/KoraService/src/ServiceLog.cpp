/*
 * Each line is formatted into a fixed wide buffer, stamped with the local time, converted to UTF-8
 * and written under g_logLock, either to standard output or appended to the file, which is opened
 * anew for every line. LogRated first checks a one-second window kept per kind and process under
 * g_ratesLock. Lines over kRatedLinesPerSecond are dropped and counted, and the count rides on the
 * next line that is written. The two locks are never held together: the rate decision is made and
 * released before formatting and writing.
 */
#include "ServiceLog.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <utility>

#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"

namespace KoraService {

namespace {

// Guards g_file and the writes, so lines never interleave. Taken last:
// callers log under their own locks (the pipe server's, the slow-work
// pool's), and it is held for the write alone.
std::mutex g_logLock;
bool g_console = true;
// Used only while g_console is false, that is, after LogToFile.
std::wstring g_file;

}  // namespace

void LogToConsole() {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_console = true;
}

void LogToFile(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_console = false;
  g_file = path;
}

namespace {

// Guards g_rates. Taken alone (never with g_logLock).
std::mutex g_ratesLock;
// One one-second window: the lines written since windowStart, and the lines dropped since the last
// line written.
struct Rate {
  ULONGLONG windowStart = 0;
  unsigned written = 0;
  unsigned long long leftOut = 0;
};
// By kind and process; entries of processes quiet for a while are dropped
// once there are many.
std::map<std::pair<const void*, uint32_t>, Rate> g_rates;
// Once the map holds this many entries, each entry whose window began more than two seconds ago is
// erased first. The map can stay above this size when every entry is recent.
constexpr size_t kRatesKept = 1024;

void Write(const wchar_t* text);

// The message is cut to 1023 characters, and the left-out note gets only the room that remains
// after it.
void WriteFormatted(const wchar_t* format, va_list arguments, unsigned long long leftOut) {
  wchar_t text[1024];
  _vsnwprintf(text, 1023, format, arguments);
  text[1023] = L'\0';
  if (leftOut > 0) {
    const size_t length = wcslen(text);
    _snwprintf(text + length, 1023 - length, L" (and %llu more like it left out since the last)", leftOut);
    text[1023] = L'\0';
  }
  Write(text);
}

}  // namespace

void Log(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteFormatted(format, arguments, 0);
  va_end(arguments);
}

void LogRated(const void* kind, uint32_t processId, const wchar_t* format, ...) {
  unsigned long long leftOut = 0;
  {
    std::lock_guard<std::mutex> guard(g_ratesLock);
    const ULONGLONG now = ::GetTickCount64();
    if (g_rates.size() >= kRatesKept) {
      for (auto it = g_rates.begin(); it != g_rates.end();) {
        // An erased entry takes its pending left-out count with it.
        it = now - it->second.windowStart > 2000 ? g_rates.erase(it) : std::next(it);
      }
    }
    Rate& rate = g_rates[std::make_pair(kind, processId)];
    // A new entry has windowStart 0, so it opens a window at once. With a limit of 10, an 11th
    // line within 1000 ms is counted and not written. The first line after the window ends carries
    // that count.
    if (now - rate.windowStart >= 1000) {
      rate.windowStart = now;
      rate.written = 0;
    }
    if (rate.written >= kRatedLinesPerSecond) {
      ++rate.leftOut;
      return;
    }
    ++rate.written;
    // The dropped count goes into this line's note and starts again from zero.
    leftOut = rate.leftOut;
    rate.leftOut = 0;
  }
  va_list arguments;
  va_start(arguments, format);
  WriteFormatted(format, arguments, leftOut);
  va_end(arguments);
}

namespace {

void Write(const wchar_t* text) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  wchar_t line[1100];
  _snwprintf(line, 1099, L"%04u-%02u-%02u %02u:%02u:%02u.%03u %ls", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond, now.wMilliseconds, text);
  line[1099] = L'\0';
  std::string utf8;
  CvCommon::String::WideToMultiByte(line, CP_UTF8, utf8);

  // Taken only for the output, after formatting and conversion, so callers holding their own locks
  // wait as little as possible.
  std::lock_guard<std::mutex> guard(g_logLock);
  if (g_console) {
    fwrite(utf8.data(), 1, utf8.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    return;
  }
  utf8 += "\r\n";
  // OPEN_ALWAYS with append access creates a missing file, and the share flags let other readers
  // and writers keep it open. When the open fails, the line is dropped.
  CvCommon::unique_hfile file(::CreateFileW(g_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) ::WriteFile(file.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

}  // namespace KoraService

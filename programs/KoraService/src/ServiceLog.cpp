#include "ServiceLog.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"

namespace KoraService {

namespace {

// Guards g_file and the writes, so lines never interleave.
std::mutex g_logLock;
bool g_console = true;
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

void Log(const wchar_t* format, ...) {
  wchar_t text[1024];
  va_list arguments;
  va_start(arguments, format);
  _vsnwprintf(text, 1023, format, arguments);
  va_end(arguments);
  text[1023] = L'\0';
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  wchar_t line[1100];
  _snwprintf(line, 1099, L"%04u-%02u-%02u %02u:%02u:%02u.%03u %ls", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond, now.wMilliseconds, text);
  line[1099] = L'\0';
  std::string utf8;
  CvCommon::String::WideToMultiByte(line, CP_UTF8, utf8);

  std::lock_guard<std::mutex> guard(g_logLock);
  if (g_console) {
    fwrite(utf8.data(), 1, utf8.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    return;
  }
  utf8 += "\r\n";
  CvCommon::unique_hfile file(::CreateFileW(g_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) ::WriteFile(file.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace KoraService

// RecordLaunch: stands in for a web browser in the tests. The test points the
// prefix's http/https URL handlers at it; it appends the address it was asked
// to open, one line each, to the file named by TESSALY_LAUNCH_LOG.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t logPath[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"TESSALY_LAUNCH_LOG", logPath, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::wstring line = argc > 1 ? argv[1] : L"";
  line += L"\n";
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0,
                                          nullptr, nullptr);
  std::string utf8(bytes, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), &utf8[0], bytes, nullptr, nullptr);
  HANDLE file = ::CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  ::WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  ::CloseHandle(file);
  return 0;
}

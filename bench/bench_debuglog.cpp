// Cost of the debug log.
//   masked:  a Trace whose level the mask excludes, against three uncontended
//            critical-section round trips (what the masked path may cost);
//   enabled: a Trace that formats and writes a line, against writing an
//            already formatted line of the same length with WriteFile.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "CvCommon/DebugLog.h"

using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double NanosecondsPerCall(int calls, F f) {
  // Best of five runs: the figure least disturbed by the rest of the machine.
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
    if (ns < best) best = ns;
  }
  return best;
}

std::wstring TempFolder() {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"tessaly-bench-" + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

std::wstring ExeFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

}  // namespace

int main() {
  const std::wstring folder = TempFolder();
  const std::wstring ini = folder + L"\\cvdbg.ini";
  const std::wstring settings = L"Enable=1\r\nLevel=256\r\nLogFolder=" + folder + L"\r\n";
  ::WritePrivateProfileSectionW(L"InteractiveSession", settings.c_str(), ini.c_str());
  ::WritePrivateProfileSectionW(L"ServiceSession", settings.c_str(), ini.c_str());
  const std::wstring libraryFolder = ExeFolder();
  if (!CvCommon::TheDebugLog().Initialize(L"Bench", CvCommon::Storage::Key::IniFile(folder.c_str(), L"cvdbg.ini"),
                                          libraryFolder.c_str())) {
    std::printf("the debug log could not be started\n");
    return 1;
  }

  constexpr int kCalls = 2000000;
  CRITICAL_SECTION lock;
  ::InitializeCriticalSection(&lock);
  const double threeLocks = NanosecondsPerCall(kCalls, [&](int) {
    for (int k = 0; k < 3; ++k) {
      ::EnterCriticalSection(&lock);
      ::LeaveCriticalSection(&lock);
    }
  });
  ::DeleteCriticalSection(&lock);
  const double masked = NanosecondsPerCall(kCalls, [](int i) {
    CvCommon::TheDebugLog().Trace(__FILE__, __LINE__, CvCommon::LogLevel::kInfo, L"masked %d %s", i, L"text");
  });

  constexpr int kLines = 20000;
  const double enabled = NanosecondsPerCall(kLines, [](int i) {
    CvCommon::TheDebugLog().Trace(__FILE__, __LINE__, CvCommon::LogLevel::kError, L"enabled line %d %s", i,
                                  L"with some payload text");
  });
  CvCommon::TheDebugLog().Uninitialize();

  // The same volume written as ready-made UTF-8 lines with one append each.
  const std::string line =
      "12/12/2026 21:45:58.123 002a:0031 !!! <Bench> enabled line 12345 with some payload text - bench_debuglog.cpp(99)\r\n";
  HANDLE file = ::CreateFileW((folder + L"\\raw.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const double rawWrite = NanosecondsPerCall(kLines, [&](int) {
    DWORD written;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  });
  ::CloseHandle(file);

  std::printf("masked Trace        %8.1f ns/call\n", masked);
  std::printf("3 lock round trips  %8.1f ns\n", threeLocks);
  std::printf("enabled Trace       %8.1f ns/line\n", enabled);
  std::printf("raw WriteFile line  %8.1f ns/line\n", rawWrite);
  std::printf("RATIO debuglog_masked_trace_vs_3_locks %.3f (goal <= 1.5)\n", masked / threeLocks);
  std::printf("RATIO debuglog_enabled_line_vs_raw_write %.3f (goal <= 3.0)\n", enabled / rawWrite);

  ::DeleteFileW((folder + L"\\raw.log").c_str());
  ::DeleteFileW((folder + L"\\pccBench.log").c_str());
  ::DeleteFileW(ini.c_str());
  ::RemoveDirectoryW(folder.c_str());
  return 0;
}

// TessalyInstall: the installation steps the product's installer performs
// for the toolbar library and the platform's service, for the main job and
// the tests.
//
//   TessalyInstall digests FILE...      records each file's SHA-256 digest as
//                                       the binary the product client helper
//                                       may trust (needs administrator rights)
//   TessalyInstall start-service NAME   starts the installed service NAME
//                                       under the service manager and waits
//                                       (at most 30 s) until it runs
//   TessalyInstall stop-service NAME    stops it and waits (at most 30 s)
//                                       until it has stopped
//
// Exit codes: 0 done; 1 bad command line; 2 a digest could not be recorded;
// 3 the service manager refused, or the service did not reach the state in
// time (the line printed says which state it was left in).
#include <windows.h>

#include <cstdio>
#include <string>

#include "CvCommon/UniqueHandle.h"
#include "kora/CodeIntegrity.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitDigest = 2;
constexpr int kExitService = 3;
constexpr ULONGLONG kServiceWaitMs = 30000;

int RecordDigests(int count, wchar_t** files) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    wchar_t full[MAX_PATH] = {};
    const DWORD length = ::GetFullPathNameW(files[i], MAX_PATH, full, nullptr);
    std::wstring digest;
    if (length == 0 || length >= MAX_PATH || !Kora::CodeIntegrity::RecordFile(full) ||
        !Kora::CodeIntegrity::FileDigest(full, digest)) {
      fwprintf(stderr, L"cannot record the digest of %ls (error %lu)\n", files[i], ::GetLastError());
      ++failures;
      continue;
    }
    wprintf(L"%ls  %ls\n", digest.c_str(), full);
  }
  return failures == 0 ? 0 : kExitDigest;
}

// Starts (or stops) the service and waits until it runs (or has stopped).
int ChangeServiceState(const wchar_t* name, bool start) {
  CvCommon::unique_schandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  CvCommon::unique_schandle service(
      manager ? ::OpenServiceW(manager.get(), name, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr);
  if (!service) {
    fwprintf(stderr, L"cannot open the service %ls (error %lu)\n", name, ::GetLastError());
    return kExitService;
  }
  SERVICE_STATUS status = {};
  const BOOL asked = start ? ::StartServiceW(service.get(), 0, nullptr)
                           : ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  const DWORD error = asked ? ERROR_SUCCESS : ::GetLastError();
  if (!asked && error != (start ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_SERVICE_NOT_ACTIVE)) {
    fwprintf(stderr, L"the service manager refused to %ls %ls (error %lu)\n", start ? L"start" : L"stop", name, error);
    return kExitService;
  }
  const DWORD wanted = start ? SERVICE_RUNNING : SERVICE_STOPPED;
  const ULONGLONG end = ::GetTickCount64() + kServiceWaitMs;
  SERVICE_STATUS_PROCESS state = {};
  for (;;) {
    DWORD size = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&state), sizeof(state),
                                &size)) {
      fwprintf(stderr, L"cannot query the service %ls (error %lu)\n", name, ::GetLastError());
      return kExitService;
    }
    // A service that ends while starting does not come back by waiting.
    if (state.dwCurrentState == wanted || (start && state.dwCurrentState == SERVICE_STOPPED)) break;
    if (::GetTickCount64() > end) break;
    ::Sleep(50);
  }
  if (state.dwCurrentState != wanted) {
    fwprintf(stderr, L"the service %ls is in state %lu (exit code %lu, its own %lu)\n", name, state.dwCurrentState,
             state.dwWin32ExitCode, state.dwServiceSpecificExitCode);
    return kExitService;
  }
  if (start) {
    wprintf(L"the service %ls runs (process %lu)\n", name, state.dwProcessId);
  } else {
    wprintf(L"the service %ls has stopped\n", name);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (argc >= 3 && command == L"digests") return RecordDigests(argc - 2, argv + 2);
  if (argc == 3 && (command == L"start-service" || command == L"stop-service")) {
    return ChangeServiceState(argv[2], command == L"start-service");
  }
  fwprintf(stderr, L"usage: TessalyInstall digests FILE... | start-service NAME | stop-service NAME\n");
  return kExitUsage;
}

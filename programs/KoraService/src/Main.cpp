// KoraService.exe: the Kora service.
//
//   KoraService.exe [--console] [options]    run in this console (stop: Ctrl+C); clients trust it
//                                            only where HKLM Software\Corvane\Zelkin
//                                            AllowConsoleService is 1 (development, tests)
//   KoraService.exe --service [options]      run under the service control manager
//   KoraService.exe --install [options]      register as the service "KoraService" with these options
//   KoraService.exe --uninstall
// Options:
//   --pipe NAME            the pipe (default \\.\pipe\KoraService)
//   --data FOLDER          the data folder (default: this program's folder)
//   --test-control         serve the fault-control request and the fixture mail replies (tests only)
//   --idle-timeout MS      close connections idle this long (default 60000)
//   --frame-timeout MS     a started request, and a reply, must be through within this (default 10000)
//   --reload-interval MS   check ratings.ini and urlfilter.ini for changes at most this often (default 0: at
//                          every request that reads them)
//
// It prints "ready <pipe>" once it holds the pipe. Exit codes: 0 stopped;
// 1 bad command line; 2 the service manager refused (install, uninstall,
// dispatcher); 3 the pipe name is taken by another process; 4 the pipe could
// not be created. Under the service manager the last two end the service
// with ERROR_SERVICE_SPECIFIC_ERROR and that code.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>

#include "CvCommon/UniqueHandle.h"
#include "KoraProtocol/Wire.h"
#include "Server.h"
#include "ServiceLog.h"

namespace {

using namespace KoraService;

const wchar_t kServiceName[] = L"KoraService";
constexpr int kExitUsage = 1;
constexpr int kExitManager = 2;
constexpr int kExitPipeTaken = 3;
constexpr int kExitPipeFailed = 4;

struct Options {
  std::wstring mode = L"--console";
  ServerOptions server;
  std::wstring passOn;  // the options again, for --install
};

std::wstring ProgramPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

bool Parse(int argc, wchar_t** argv, Options& options) {
  const std::wstring program = ProgramPath();
  options.server.pipe = KoraProtocol::kDefaultPipe;
  options.server.dataFolder = program.substr(0, program.find_last_of(L'\\'));
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == L"--pipe" && hasValue) {
      options.server.pipe = argv[++i];
    } else if (arg == L"--data" && hasValue) {
      options.server.dataFolder = argv[++i];
    } else if ((arg == L"--idle-timeout" || arg == L"--frame-timeout") && hasValue) {
      wchar_t* end = nullptr;
      const unsigned long value = wcstoul(argv[++i], &end, 10);
      if (*end != L'\0' || value == 0) return false;
      if (arg == L"--idle-timeout") {
        options.server.limits.idleTimeoutMs = value;
      } else {
        options.server.limits.frameTimeoutMs = value;
        options.server.limits.writeTimeoutMs = value;
      }
      options.passOn += L" " + arg + L" " + argv[i];
      continue;
    } else if (arg == L"--reload-interval" && hasValue) {
      wchar_t* end = nullptr;
      const unsigned long value = wcstoul(argv[++i], &end, 10);
      if (*end != L'\0' || argv[i][0] == L'\0' || value > 3600000) return false;
      options.server.reloadIntervalMs = value;
      options.passOn += L" " + arg + L" " + argv[i];
      continue;
    } else if (arg == L"--test-control") {
      options.server.testControl = true;
      options.passOn += L" --test-control";
      continue;
    } else if (arg == L"--console" || arg == L"--service" || arg == L"--install" || arg == L"--uninstall") {
      options.mode = arg;
      continue;
    } else {
      return false;
    }
  }
  options.passOn += L" --pipe \"" + options.server.pipe + L"\" --data \"" + options.server.dataFolder + L"\"";
  return true;
}

int ExitCodeFor(DWORD startError) { return startError == ERROR_PIPE_BUSY ? kExitPipeTaken : kExitPipeFailed; }

void LogStartFailure(const std::wstring& pipe, DWORD error) {
  if (error == ERROR_PIPE_BUSY) {
    Log(L"the pipe %ls is already served by another process", pipe.c_str());
  } else {
    Log(L"the pipe %ls cannot be created (error %lu)", pipe.c_str(), error);
  }
}

// The one server of this process and what stops it.
Options g_options;
CvCommon::unique_handle g_stopRequested;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  ::SetEvent(g_stopRequested.get());
  return TRUE;
}

void ReportStatus(DWORD state, DWORD specificExit = 0) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 3000 : 0;
  if (specificExit != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = specificExit;
  }
  ::SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    ReportStatus(SERVICE_STOP_PENDING);
    ::SetEvent(g_stopRequested.get());
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_statusHandle = ::RegisterServiceCtrlHandlerExW(kServiceName, OnServiceControl, nullptr);
  if (!g_statusHandle) return;
  ReportStatus(SERVICE_START_PENDING);
  DWORD error;
  {
    Server server(g_options.server);
    error = server.Start();
    if (error == ERROR_SUCCESS) {
      // Running only once the pipe is ours.
      Log(L"serving %ls", g_options.server.pipe.c_str());
      ReportStatus(SERVICE_RUNNING);
      ::WaitForSingleObject(g_stopRequested.get(), INFINITE);
      server.Stop();
      Log(L"stopped");
    } else {
      LogStartFailure(g_options.server.pipe, error);
    }
  }
  ReportStatus(SERVICE_STOPPED, error == ERROR_SUCCESS ? 0 : ExitCodeFor(error));
}

int Install(const Options& options) {
  CvCommon::unique_schandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT));
  if (!manager) return kExitManager;
  if (options.mode == L"--uninstall") {
    CvCommon::unique_schandle service(::OpenServiceW(manager.get(), kServiceName, DELETE));
    return service && ::DeleteService(service.get()) ? 0 : kExitManager;
  }
  const std::wstring command = L"\"" + ProgramPath() + L"\" --service" + options.passOn;
  CvCommon::unique_schandle service(::CreateServiceW(manager.get(), kServiceName, L"Kora service",
                                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr));
  return service ? 0 : kExitManager;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (!Parse(argc, argv, g_options)) {
    fwprintf(stderr,
             L"usage: KoraService [--console|--service|--install|--uninstall] [--pipe NAME] [--data FOLDER]"
             L" [--test-control] [--idle-timeout MS] [--frame-timeout MS]\n"
             L"       [--reload-interval MS]\n");
    return kExitUsage;
  }
  if (g_options.mode == L"--install" || g_options.mode == L"--uninstall") return Install(g_options);
  g_stopRequested.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (g_options.mode == L"--service") {
    LogToFile(g_options.server.dataFolder + L"\\KoraService.log");
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : kExitManager;
  }
  LogToConsole();
  Server server(g_options.server);
  const DWORD error = server.Start();
  if (error != ERROR_SUCCESS) {
    LogStartFailure(g_options.server.pipe, error);
    return ExitCodeFor(error);
  }
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  wprintf(L"ready %ls\n", g_options.server.pipe.c_str());
  fflush(stdout);
  ::WaitForSingleObject(g_stopRequested.get(), INFINITE);
  server.Stop();
  Log(L"stopped");
  return 0;
}

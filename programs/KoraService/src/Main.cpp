// KoraService.exe: the Kora service.
//
//   KoraService.exe [--console] [--pipe NAME] [--data FOLDER]   run in this console
//   KoraService.exe --service [--pipe NAME] [--data FOLDER]     run under the service control manager
//   KoraService.exe --install [--pipe NAME] [--data FOLDER]     register as the service "KoraService"
//   KoraService.exe --uninstall
// The pipe defaults to \\.\pipe\KoraService and the data folder to the
// folder of this program. It prints "ready" once it serves.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "CvCommon/UniqueHandle.h"
#include "KoraProtocol/Pipe.h"
#include "Server.h"

namespace {

const wchar_t kServiceName[] = L"KoraService";

struct Options {
  std::wstring mode = L"--console";
  std::wstring pipe = KoraProtocol::kDefaultPipe;
  std::wstring data;
};

std::wstring ProgramPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

Options Parse(int argc, wchar_t** argv) {
  Options options;
  const std::wstring program = ProgramPath();
  options.data = program.substr(0, program.find_last_of(L'\\'));
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if ((arg == L"--pipe" || arg == L"--data") && i + 1 < argc) {
      (arg == L"--pipe" ? options.pipe : options.data) = argv[++i];
    } else {
      options.mode = arg;
    }
  }
  return options;
}

// The one server of this process (console or service).
std::unique_ptr<KoraService::Server> g_server;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
Options g_options;

BOOL WINAPI OnConsoleControl(DWORD) {
  if (g_server) g_server->Stop();
  return TRUE;
}

void ReportStatus(DWORD state) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP && g_server) {
    ReportStatus(SERVICE_STOP_PENDING);
    g_server->Stop();
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_statusHandle = ::RegisterServiceCtrlHandlerExW(kServiceName, OnServiceControl, nullptr);
  if (!g_statusHandle) return;
  g_server.reset(new KoraService::Server(g_options.pipe, g_options.data));
  ReportStatus(SERVICE_RUNNING);
  g_server->Run();
  g_server.reset();
  ReportStatus(SERVICE_STOPPED);
}

int Install(const Options& options) {
  using ScHandle = CvCommon::unique_any<CvCommon::handle_traits::simple<SC_HANDLE, nullptr, ::CloseServiceHandle>>;
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT));
  if (!manager) return 2;
  if (options.mode == L"--uninstall") {
    ScHandle service(::OpenServiceW(manager.get(), kServiceName, DELETE));
    return service && ::DeleteService(service.get()) ? 0 : 2;
  }
  const std::wstring command = L"\"" + ProgramPath() + L"\" --service --pipe \"" + options.pipe + L"\" --data \"" +
                               options.data + L"\"";
  ScHandle service(::CreateServiceW(manager.get(), kServiceName, L"Kora service", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  return service ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  g_options = Parse(argc, argv);
  if (g_options.mode == L"--install" || g_options.mode == L"--uninstall") return Install(g_options);
  if (g_options.mode == L"--service") {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 2;
  }
  if (g_options.mode != L"--console") {
    fwprintf(stderr, L"usage: KoraService [--console|--service|--install|--uninstall] [--pipe NAME] [--data FOLDER]\n");
    return 1;
  }
  g_server.reset(new KoraService::Server(g_options.pipe, g_options.data));
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  wprintf(L"ready %ls\n", g_options.pipe.c_str());
  fflush(stdout);
  const bool served = g_server->Run();
  g_server.reset();
  if (!served) {
    fwprintf(stderr, L"the pipe %ls is already served\n", g_options.pipe.c_str());
    return 3;
  }
  return 0;
}

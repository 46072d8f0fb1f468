// TessalyBroker.exe: the broker's COM local server.
//
//   TessalyBroker.exe [-Embedding] [/IdleTimeout:MS]   serve (COM starts it so)
//   TessalyBroker.exe /RegServer [/IdleTimeout:MS]     register (the installation step)
//   TessalyBroker.exe /UnregServer                     unregister
//
// It is installed in the product's UIFramework folder beside Tessaly.dll and
// runs that library only. Serving, it stops by itself once no client object
// has lived for the idle time (default 10 s; /RegServer writes a given
// /IdleTimeout into the command line COM starts it with).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "BrokerLog.h"
#include "BrokerServer.h"
#include "CvCommon/UniqueHandle.h"
#include "Dispatcher.h"
#include "Registration.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;

constexpr DWORD kDefaultIdleMs = 10000;
constexpr DWORD kMaxIdleMs = 24u * 60 * 60 * 1000;

enum class Command { kServe, kRegister, kUnregister };

bool IsSwitch(const wchar_t* argument, const wchar_t* name) {
  return (argument[0] == L'/' || argument[0] == L'-') && ::_wcsicmp(argument + 1, name) == 0;
}

// "/IdleTimeout:MS" → MS; false when `argument` is not that switch or MS is bad.
bool ParseIdle(const wchar_t* argument, DWORD* idleMs) {
  const wchar_t kName[] = L"IdleTimeout:";
  const size_t nameLength = wcslen(kName);
  if ((argument[0] != L'/' && argument[0] != L'-') || ::_wcsnicmp(argument + 1, kName, nameLength) != 0) return false;
  const wchar_t* digits = argument + 1 + nameLength;
  wchar_t* end = nullptr;
  const unsigned long value = wcstoul(digits, &end, 10);
  if (end == digits || *end != L'\0' || value == 0 || value > kMaxIdleMs) return false;
  *idleMs = static_cast<DWORD>(value);
  return true;
}

// A server started by COM inherits the std handles of the client that
// started it; holding them would keep the client's output pipe open for as
// long as the server lives.
void DetachStdHandles() {
  HANDLE closed[3] = {};
  int count = 0;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = ::GetStdHandle(which);
    ::SetStdHandle(which, nullptr);
    if (!handle || handle == INVALID_HANDLE_VALUE) continue;
    bool bSeen = false;
    for (int i = 0; i < count; ++i) bSeen = bSeen || closed[i] == handle;
    if (bSeen) continue;
    closed[count++] = handle;
    CvCommon::unique_handle owner(handle);
  }
}

void Usage() {
  fwprintf(stderr,
           L"usage: TessalyBroker.exe [-Embedding] [/IdleTimeout:MS]\n"
           L"       TessalyBroker.exe /RegServer [/IdleTimeout:MS]\n"
           L"       TessalyBroker.exe /UnregServer\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Command command = Command::kServe;
  DWORD idleMs = kDefaultIdleMs;
  std::wstring idleArgument;
  for (int i = 1; i < argc; ++i) {
    if (IsSwitch(argv[i], L"RegServer")) {
      command = Command::kRegister;
    } else if (IsSwitch(argv[i], L"UnregServer")) {
      command = Command::kUnregister;
    } else if (IsSwitch(argv[i], L"Embedding")) {
      // Started by COM: serve.
    } else if (ParseIdle(argv[i], &idleMs)) {
      idleArgument = argv[i];
    } else {
      Usage();
      return kExitUsage;
    }
  }

  const std::wstring program = Broker::ProgramPath();
  const std::wstring library = Broker::InstalledLibraryPath();
  if (program.empty() || library.empty()) return kExitFailed;
  const std::wstring folder = library.substr(0, library.find_last_of(L'\\'));
  CvCommon::RunLoadTimeLogSetup(folder + L"\\Toolbar", folder + L"\\Toolbar\\components", Broker::kLogModule);

  int exitCode = kExitOk;
  if (command == Command::kRegister) {
    const HRESULT hr = Broker::RegisterServer(program, idleArgument);
    if (FAILED(hr)) {
      fwprintf(stderr, L"registration failed: 0x%08lX\n", static_cast<unsigned long>(hr));
      exitCode = kExitFailed;
    } else {
      wprintf(L"registered %ls\n", program.c_str());
    }
  } else if (command == Command::kUnregister) {
    const HRESULT hr = Broker::UnregisterServer();
    if (FAILED(hr)) {
      fwprintf(stderr, L"unregistration failed: 0x%08lX\n", static_cast<unsigned long>(hr));
      exitCode = kExitFailed;
    } else {
      wprintf(L"unregistered\n");
    }
  } else {
    DetachStdHandles();
    Broker::Dispatcher dispatcher(library);
    if (FAILED(Broker::Serve(dispatcher, idleMs))) exitCode = kExitFailed;
  }
  CvCommon::TheDebugLog().Uninitialize();
  return exitCode;
}

// Runs KoraService.exe (from the test's own folder) for a test: on a pipe of
// its own, with a data folder of its own, with its test control on, and
// points this process's client library at it. As an installation would, it
// records the service's folder as the platform's installation folder (HKLM
// "Software\Corvane\Zelkin" "InstallPath"), and, as on a development
// machine, allows the client library to trust a console service from there
// ("AllowConsoleService" = 1; without it only the service manager's service
// is trusted); the previous values are put back at the end.
//
// The service's output (its "ready" line and its log) is collected all the
// time (ChildProcess), so the service never waits on a full pipe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KoraProtocol/Wire.h"
#include "TestSupport/ChildProcess.h"

namespace TestSupport {

// The control requests and the operations they hit, for tests outside the
// service that name them (the service's wire vocabulary stays private).
namespace ServiceControl {
using KoraProtocol::kControlBusy;
using KoraProtocol::kControlDrop;
using KoraProtocol::kControlNotRegistered;
using KoraProtocol::kControlReset;
using KoraProtocol::kOpCreateContext;
using KoraProtocol::kOpExecuteCommand;
using KoraProtocol::kOpGetConfig;
}  // namespace ServiceControl

class ServiceProcess {
 public:
  // `extraArguments` are added to the service's command line; "--test-control"
  // is there unless `testControl` is false.
  explicit ServiceProcess(const std::wstring& dataFolder, std::wstring pipe = std::wstring(),
                          std::wstring extraArguments = std::wstring(), bool testControl = true);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the process and waits (at most 20 s) for its "ready" line.
  void Start();
  // Ends the process at once, as a crash would.
  void Kill();
  // Waits up to `timeoutMs` for the process to end; true with its exit code.
  bool WaitForExit(DWORD timeoutMs, DWORD& exitCode);

  bool Ready() const { return m_ready; }
  const std::wstring& Pipe() const { return m_pipe; }
  HANDLE Process() const { return m_child ? m_child->Process() : nullptr; }
  DWORD ProcessId() const { return m_child ? m_child->ProcessId() : 0; }
  // Everything the service printed so far.
  std::string Output();
  // The service process's working set, in bytes (0 when unknown).
  size_t WorkingSetBytes() const;

  // Sends a control request (fault injection, reset) straight to the
  // service, without a handshake; the reply's status, or -1 when there was
  // none.
  int32_t Control(uint32_t kind, uint32_t count = 0, uint32_t operation = 0, uint32_t milliseconds = 0);

 private:
  std::wstring m_data;
  std::wstring m_pipe;
  std::wstring m_arguments;
  std::unique_ptr<ChildProcess> m_child;
  bool m_ready = false;
  // The platform values this fixture set, as they were before.
  struct Saved {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
    bool present;
  };
  std::vector<Saved> m_saved;
};

}  // namespace TestSupport

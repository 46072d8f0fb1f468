// Runs KoraService.exe (from the test's own folder) on a pipe of its own with
// a data folder of its own, and points this process's client library at it.
#pragma once

#include <windows.h>

#include <string>

#include "CvCommon/UniqueHandle.h"
#include "KoraProtocol/Pipe.h"
#include "TestSupport/TestSupport.h"

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::wstring& dataFolder, std::wstring pipe = std::wstring()) : m_data(dataFolder) {
    static LONG s_counter = 0;
    m_pipe = pipe.empty() ? L"\\\\.\\pipe\\KoraTest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(::InterlockedIncrement(&s_counter))
                          : pipe;
    ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", m_pipe.c_str());
    Start();
  }
  ~ServiceProcess() { Stop(); }

  void Start() {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ::CreatePipe(&readEnd, &writeEnd, &inherit, 0);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    const std::wstring exe = TestSupport::ExeFolder() + L"KoraService.exe";
    std::wstring command = L"\"" + exe + L"\" --console --pipe \"" + m_pipe + L"\" --data \"" + m_data + L"\"";
    ::CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    ::CloseHandle(writeEnd);
    m_process.reset(process.hProcess);
    ::CloseHandle(process.hThread);
    m_output.reset(readEnd);
    // Wait for its "ready" line.
    std::string seen;
    char c;
    DWORD read = 0;
    while (seen.find('\n') == std::string::npos && ::ReadFile(m_output.get(), &c, 1, &read, nullptr) && read == 1) {
      seen.push_back(c);
    }
    m_ready = seen.compare(0, 5, "ready") == 0;
  }

  void Stop() {
    if (!m_process) return;
    ::TerminateProcess(m_process.get(), 0);
    ::WaitForSingleObject(m_process.get(), 10000);
    m_process.reset();
    m_output.reset();
  }

  bool Ready() const { return m_ready; }
  const std::wstring& Pipe() const { return m_pipe; }

  // Sends a control request (fault injection, reset) straight to the service.
  int32_t Control(uint32_t kind, uint32_t count = 0, uint32_t operation = 0) {
    using namespace KoraProtocol;
    CvCommon::unique_hfile pipe(
        ::CreateFileW(m_pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!pipe) return -1;
    KORA_DATA_HANDLE request = {}, reply = {};
    KORA_Msg_CreateDataHandle(kOpControl, &request);
    KORA_Msg_PutUInt32(request, Name::kFaultKind, kind);
    KORA_Msg_PutUInt32(request, Name::kFaultCount, count);
    KORA_Msg_PutUInt32(request, Name::kFaultOperation, operation);
    int32_t status = -1;
    if (WriteMessage(pipe.get(), request) && ReadMessage(pipe.get(), &reply)) {
      KORA_Msg_GetInt32At(reply, Name::kStatus, 0, &status);
    }
    KORA_Msg_DestroyDataHandle(&request);
    KORA_Msg_DestroyDataHandle(&reply);
    return status;
  }

 private:
  std::wstring m_data;
  std::wstring m_pipe;
  CvCommon::unique_handle m_process;
  CvCommon::unique_hfile m_output;
  bool m_ready = false;
};

#include "TestSupport/ChildProcess.h"

#include <chrono>

#include "TestSupport/TestSupport.h"

namespace TestSupport {

ChildProcess::ChildProcess(const std::wstring& exe, const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  CvCommon::unique_hfile readEnd;
  CvCommon::unique_hfile writeEnd;
  if (!::CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0)) {
    m_startError = ::GetLastError();
    return;
  }
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd.get();
  startup.hStdError = writeEnd.get();
  PROCESS_INFORMATION process = {};
  const bool started = StartProcess(exe, L"\"" + exe + L"\" " + arguments, startup, process);
  if (!started) m_startError = ::GetLastError();
  CvCommon::unique_handle childThread(process.hThread);  // not needed
  writeEnd.reset();
  m_output = std::move(readEnd);
  if (!started) {
    m_done = true;
    return;
  }
  m_process.reset(process.hProcess);
  m_processId = process.dwProcessId;
  m_reader = std::thread([this] { ReadOutput(); });
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::ReadOutput() {
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(m_output.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_text.append(buffer, read);
    m_changed.notify_all();
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_done = true;
  m_changed.notify_all();
}

bool ChildProcess::WaitForLine(const std::string& text, DWORD timeoutMs) {
  auto found = [&] {
    for (size_t at = m_text.find(text); at != std::string::npos; at = m_text.find(text, at + 1)) {
      if (at == 0 || m_text[at - 1] == '\n') return true;
    }
    return false;
  };
  std::unique_lock<std::mutex> guard(m_lock);
  m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return found() || m_done; });
  return found();
}

bool ChildProcess::WaitForExit(DWORD timeoutMs, DWORD& exitCode) {
  if (!m_process || ::WaitForSingleObject(m_process.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  ::GetExitCodeProcess(m_process.get(), &exitCode);
  // Its last output may still be on the way.
  std::unique_lock<std::mutex> guard(m_lock);
  m_changed.wait_for(guard, std::chrono::seconds(5), [this] { return m_done; });
  return true;
}

std::string ChildProcess::Output() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_text;
}

void ChildProcess::Kill() {
  if (m_process) {
    ::TerminateProcess(m_process.get(), 0);
    ::WaitForSingleObject(m_process.get(), 10000);
  }
  if (m_reader.joinable()) m_reader.join();
}

}  // namespace TestSupport

// A program a test runs alongside itself (the Kora service, the attacker
// program): started with a command line, its output (stdout and stderr)
// read all the time on a thread of its own so the child never waits on a
// full pipe, and ended with the object unless it ended before.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "CvCommon/UniqueHandle.h"

namespace TestSupport {

class ChildProcess {
 public:
  // Starts `exe` with `arguments` (a command line tail). Started() tells
  // whether that worked; StartError() why not (the Win32 error).
  ChildProcess(const std::wstring& exe, const std::wstring& arguments);
  ~ChildProcess();  // Kill()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return static_cast<bool>(m_process); }
  DWORD StartError() const { return m_startError; }
  HANDLE Process() const { return m_process.get(); }
  DWORD ProcessId() const { return m_processId; }

  // Waits until the output holds `text` at the start of a line; false when
  // the child ended or `timeoutMs` passed first.
  bool WaitForLine(const std::string& text, DWORD timeoutMs);
  // Waits for the child to end (and its output to be read); true with its
  // exit code.
  bool WaitForExit(DWORD timeoutMs, DWORD& exitCode);
  // Everything it printed so far.
  std::string Output();
  // Ends it at once (as a crash would) and waits for its output to close.
  void Kill();

 private:
  void ReadOutput();

  CvCommon::unique_handle m_process;
  DWORD m_processId = 0;
  DWORD m_startError = ERROR_SUCCESS;
  CvCommon::unique_hfile m_output;
  std::thread m_reader;
  std::mutex m_lock;  // guards m_text and m_done
  std::condition_variable m_changed;
  std::string m_text;
  bool m_done = false;
};

}  // namespace TestSupport

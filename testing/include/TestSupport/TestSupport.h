// Fixtures for tests that run under Wine against the real system: temporary
// folders, registry keys, files and child processes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CvCommon/UniqueHandle.h"

namespace TestSupport {

// The folder of the running test executable (build/bin), with a trailing "\".
std::wstring ExeFolder();

// A fresh, empty folder under %TEMP%; removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // The folder path, without a trailing "\".
  const std::wstring& Path() const { return m_path; }
  // Path() + "\" + relative.
  std::wstring operator/(const std::wstring& relative) const { return m_path + L"\\" + relative; }

 private:
  std::wstring m_path;
};

// Creates every folder of `path`.
void MakeFolders(const std::wstring& path);
void RemoveTree(const std::wstring& path);

// Writes bytes (creating folders as needed) / reads a whole file; empty when absent.
void WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);
bool FileExists(const std::wstring& path);

// A registry key created for one test and deleted with its whole tree.
class ScopedRegKey {
 public:
  ScopedRegKey(HKEY root, const std::wstring& path, REGSAM view = KEY_WOW64_64KEY);
  ~ScopedRegKey();
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;

  HKEY Handle() const { return m_key.get(); }
  void SetDword(const wchar_t* name, DWORD value);
  void SetString(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ);
  void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size);

 private:
  HKEY m_root;
  std::wstring m_path;
  REGSAM m_view;
  CvCommon::unique_hkey m_key;
};

// Deletes a registry key and everything below it (no error when absent).
void DeleteRegTree(HKEY root, const std::wstring& path, REGSAM view = KEY_WOW64_64KEY);

// Makes this process a user of the desktop, starting it when it is not there.
// Under Wine the desktop is a process of its own (explorer.exe /desktop),
// started by the first process that needs a window and handed that
// process's stderr; it ends once no process uses the desktop. A test that
// runs children which make windows (a COM single-threaded apartment does)
// calls this first, so the desktop holds this process's stderr, not the pipe
// RunProcess reads a child's output from (which would then never end).
void AttachToDesktop();

// CreateProcessW with the handles in `startup` inherited. Under load Wine
// now and then fails a start whose child dies while it is being set up; such
// a start is tried once more, and the first error is printed to stderr so a
// run shows it. False (last error set) when both fail.
bool StartProcess(const std::wstring& exe, std::wstring commandLine, STARTUPINFOW& startup,
                  PROCESS_INFORMATION& process);

struct ProcessResult {
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;  // stdout and stderr together
};
// Runs `exe` with `arguments` (a command line tail) and waits for it.
ProcessResult RunProcess(const std::wstring& exe, const std::wstring& arguments);


// The ids of the running processes whose image is named `imageName` (any case).
std::vector<DWORD> ProcessesNamed(const wchar_t* imageName);

// Waits up to `timeoutMs` for each process named `imageName` to end by
// itself. True when all ended with exit code 0; otherwise `report` (when
// given) names the ones that did not.
bool WaitForProcessesToEnd(const wchar_t* imageName, DWORD timeoutMs, std::string* report = nullptr);

// Copies the host program (TessalyHost.exe of the test's folder) into
// `folder` under `imageName`, with the DLLs of ours it imports; returns the
// new program's path.
std::wstring CopyHostProgram(const std::wstring& folder, const std::wstring& imageName);

// Wide <-> UTF-8 for assertions.
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

// Splits text into lines ending in "\r\n" (the terminators are kept).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace TestSupport

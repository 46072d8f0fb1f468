#include "TestSupport/TestSupport.h"

#include <shlwapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "CvCommon/UniqueHandle.h"

namespace TestSupport {

std::wstring ExeFolder() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  ::PathRemoveFileSpecW(path);
  return std::wstring(path) + L"\\";
}

TempFolder::TempFolder() {
  static std::atomic<unsigned> s_counter{0};
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  m_path = std::wstring(temp) + L"tessaly-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(s_counter++);
  RemoveTree(m_path);
  MakeFolders(m_path);
}

TempFolder::~TempFolder() { RemoveTree(m_path); }

void MakeFolders(const std::wstring& path) {
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == L'\\') {
      const std::wstring prefix = path.substr(0, i);
      if (prefix.size() > 2) ::CreateDirectoryW(prefix.c_str(), nullptr);
    }
  }
}

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  CvCommon::unique_hfind find(::FindFirstFileW((path + L"\\*").c_str(), &data));
  if (find) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find.get(), &data));
    find.reset();  // before the folder is removed
  }
  ::RemoveDirectoryW(path.c_str());
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  const size_t slash = path.find_last_of(L'\\');
  if (slash != std::wstring::npos) MakeFolders(path.substr(0, slash));
  CvCommon::unique_hfile file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw std::runtime_error("cannot create " + Narrow(path));
  DWORD written = 0;
  ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string ReadFileBytes(const std::wstring& path) {
  CvCommon::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::string();
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
  return bytes;
}

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

ScopedRegKey::ScopedRegKey(HKEY root, const std::wstring& path, REGSAM view)
    : m_root(root), m_path(path), m_view(view) {
  DeleteRegTree(root, path, view);
  if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, m_key.put(), nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create key " + Narrow(path));
  }
}

ScopedRegKey::~ScopedRegKey() {
  m_key.reset();  // before the key is deleted
  DeleteRegTree(m_root, m_path, m_view);
}

void ScopedRegKey::SetDword(const wchar_t* name, DWORD value) { SetRaw(name, REG_DWORD, &value, sizeof(value)); }

void ScopedRegKey::SetString(const wchar_t* name, const std::wstring& value, DWORD type) {
  SetRaw(name, type, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void ScopedRegKey::SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  if (::RegSetValueExW(m_key.get(), name, 0, type, static_cast<const BYTE*>(data), size) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot set value");
  }
}

void DeleteRegTree(HKEY root, const std::wstring& path, REGSAM view) {
  CvCommon::unique_hkey key;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | view, key.put()) != ERROR_SUCCESS) return;
  for (;;) {
    wchar_t name[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DeleteRegTree(root, path + L"\\" + name, view);
  }
  key.reset();
  ::RegDeleteKeyExW(root, path.c_str(), view, 0);
}

bool StartProcess(const std::wstring& exe, std::wstring commandLine, STARTUPINFOW& startup,
                  PROCESS_INFORMATION& process) {
  for (int attempt = 0;; ++attempt) {
    std::wstring writable = commandLine;  // CreateProcessW may write into it
    if (::CreateProcessW(exe.c_str(), &writable[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &process)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (attempt == 1 || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      ::SetLastError(error);
      return false;
    }
    std::fprintf(stderr, "StartProcess: %s did not start (error %lu); starting it once more\n", Narrow(exe).c_str(),
                 error);
    ::Sleep(200);
  }
}

ProcessResult RunProcess(const std::wstring& exe, const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  CvCommon::unique_hfile readEnd;
  CvCommon::unique_hfile writeEnd;
  if (!::CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0)) throw std::runtime_error("CreatePipe");
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd.get();
  startup.hStdError = writeEnd.get();
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process = {};
  const bool started = StartProcess(exe, L"\"" + exe + L"\" " + arguments, startup, process);
  const DWORD error = ::GetLastError();
  writeEnd.reset();  // the child holds the only write end now: the reads below end when it exits
  if (!started) throw std::runtime_error("CreateProcess " + Narrow(exe) + ": error " + std::to_string(error));
  CvCommon::unique_handle child(process.hProcess);
  CvCommon::unique_handle childThread(process.hThread);
  ProcessResult result;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(readEnd.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    result.output.append(buffer, read);
  }
  readEnd.reset();
  ::WaitForSingleObject(child.get(), INFINITE);
  ::GetExitCodeProcess(child.get(), &result.exitCode);
  return result;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size, nullptr, nullptr);
  return result;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
  return result;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 2 - start));
    start = end + 2;
  }
  return lines;
}

void AttachToDesktop() { ::GetDesktopWindow(); }

std::vector<DWORD> ProcessesNamed(const wchar_t* imageName) {
  std::vector<DWORD> ids;
  CvCommon::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return ids;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (::_wcsicmp(entry.szExeFile, imageName) == 0) ids.push_back(entry.th32ProcessID);
  }
  return ids;
}

bool WaitForProcessesToEnd(const wchar_t* imageName, DWORD timeoutMs, std::string* report) {
  bool bAllClean = true;
  for (DWORD id : ProcessesNamed(imageName)) {
    CvCommon::unique_handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) continue;  // ended meanwhile
    const bool bEnded = ::WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0;
    DWORD exitCode = STILL_ACTIVE;
    ::GetExitCodeProcess(process.get(), &exitCode);
    if (!bEnded || exitCode != 0) {
      bAllClean = false;
      if (report) {
        *report += Narrow(imageName) + " " + std::to_string(id) +
                   (bEnded ? " ended with " + std::to_string(exitCode) : " still running") + "\n";
      }
    }
  }
  return bAllClean;
}

std::wstring CopyHostProgram(const std::wstring& folder, const std::wstring& imageName) {
  MakeFolders(folder);
  const std::wstring exe = folder + L"\\" + imageName;
  ::CopyFileW((ExeFolder() + L"TessalyHost.exe").c_str(), exe.c_str(), FALSE);
  for (const wchar_t* dll : {L"KoraCli.dll", L"KoraMsg.dll", L"KoraJson.dll", L"KoraLog.dll"}) {
    ::CopyFileW((ExeFolder() + dll).c_str(), (folder + L"\\" + dll).c_str(), FALSE);
  }
  return exe;
}

}  // namespace TestSupport

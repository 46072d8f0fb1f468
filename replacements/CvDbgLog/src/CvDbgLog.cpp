// CvDbgLog.dll: the debug trace library. Each session appends the lines it is
// given, as UTF-8, to one file:
//   <LogFolder>\<LogPrefix><LogFile or module name>[_<pid>].<LogExtension>
// where "_<pid>" is added when LogProcess is non-zero and an empty LogFolder
// means the folder of this DLL; missing folders of LogFolder are created.
// Each line is written with a single append, so lines from many threads and
// processes never interleave. A session that cannot start fails with the
// system error of the step that failed, and says so once to the debugger
// (OutputDebugString).
#include <windows.h>

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CvDbgTrace.h"
#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"

namespace {

HMODULE g_hThisModule = nullptr;

struct Session {
  CvCommon::unique_hfile file;
  std::mutex writeLock;  // one WriteFile at a time per session
};

// Sessions by handle. Handles are never reused, so a stale or forged handle
// finds nothing instead of another session's file.
std::mutex g_sessionsLock;
std::map<CVDBG_SESSION, std::shared_ptr<Session>> g_sessions;
CVDBG_SESSION g_nextSession = 1;

// A field of the record as text, safe when the field lacks its terminator.
template <size_t N>
std::wstring FieldText(const wchar_t (&field)[N]) {
  return std::wstring(field, wcsnlen(field, N));
}

std::wstring ThisModuleFolder() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(g_hThisModule, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  std::wstring folder(path, length);
  const size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

std::wstring LogFilePath(const CvDbgInitRecord& record) {
  std::wstring folder = FieldText(record.wszLogFolder);
  if (folder.empty()) folder = ThisModuleFolder();
  std::wstring name = FieldText(record.wszLogPrefix);
  const std::wstring file = FieldText(record.wszLogFile);
  name += file.empty() ? FieldText(record.wszModule) : file;
  if (record.uiLogProcess != 0) name += L"_" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring extension = FieldText(record.wszLogExtension);
  if (!extension.empty()) name += L"." + extension;
  // Keep the name a single path component.
  for (wchar_t& c : name) {
    if (c == L'\\' || c == L'/' || c == L':') c = L'_';
  }
  CvCommon::Path::AppendBackslash(folder);
  return folder + name;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `folder` with every missing folder above it (either separator).
// A level that cannot be made is passed over (a drive, a server name); what
// counts is the folder itself. 0, or the error of the last level that could
// not be made (the folder's own when it is the one).
DWORD CreateFolderChain(const std::wstring& folder) {
  if (folder.empty() || IsFolder(folder)) return ERROR_SUCCESS;
  DWORD error = ERROR_PATH_NOT_FOUND;
  for (size_t end = 0; end != std::wstring::npos;) {
    end = folder.find_first_of(L"\\/", end + 1);
    const std::wstring level = folder.substr(0, end);
    if (level.back() == L':' || IsFolder(level)) continue;
    if (!::CreateDirectoryW(level.c_str(), nullptr)) error = ::GetLastError();
  }
  return IsFolder(folder) ? ERROR_SUCCESS : error;
}

// The one line that says why a session could not start: there is no log to
// write it to, so it goes to the debugger.
void ReportFailure(const wchar_t* what, const std::wstring& path, DWORD error) {
  const std::wstring line = L"CvDbgLog: cannot " + std::wstring(what) + L" " + path + L" (error " +
                            std::to_wstring(error) + L")\n";
  ::OutputDebugStringW(line.c_str());
}

std::shared_ptr<Session> FindSession(CVDBG_SESSION handle) {
  std::lock_guard<std::mutex> guard(g_sessionsLock);
  auto it = g_sessions.find(handle);
  return it == g_sessions.end() ? nullptr : it->second;
}

}  // namespace

extern "C" DWORD WINAPI CvDbgInitialize(CVDBG_SESSION* session, const CvDbgInitRecord* record) {
  if (session == nullptr || record == nullptr) return ERROR_INVALID_PARAMETER;
  *session = 0;
  try {
    const std::wstring path = LogFilePath(*record);
    const size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos) {
      const std::wstring folder = path.substr(0, slash);
      const DWORD error = CreateFolderChain(folder);
      if (error != ERROR_SUCCESS) {
        ReportFailure(L"create the log folder", folder, error);
        return error;
      }
    }

    auto opened = std::make_shared<Session>();
    opened->file.reset(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened->file) {
      const DWORD error = ::GetLastError();
      ReportFailure(L"open the log file", path, error);
      return error;
    }

    std::lock_guard<std::mutex> guard(g_sessionsLock);
    const CVDBG_SESSION handle = g_nextSession++;
    g_sessions.emplace(handle, std::move(opened));
    *session = handle;
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

extern "C" DWORD WINAPI CvDbgUninitialize(CVDBG_SESSION session) {
  try {
    std::shared_ptr<Session> closing;
    {
      std::lock_guard<std::mutex> guard(g_sessionsLock);
      auto it = g_sessions.find(session);
      if (it == g_sessions.end()) return ERROR_INVALID_HANDLE;
      closing = std::move(it->second);
      g_sessions.erase(it);
    }
    return ERROR_SUCCESS;  // the file closes with the last writer's reference
  } catch (...) {
    return ERROR_INVALID_HANDLE;
  }
}

extern "C" DWORD WINAPI CvDbgTrace(CVDBG_SESSION session, const SYSTEMTIME* /*time*/, const wchar_t* line) {
  if (line == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    std::shared_ptr<Session> target = FindSession(session);
    if (!target) return ERROR_INVALID_HANDLE;
    std::string bytes;
    uint32_t error = 0;
    if (!CvCommon::String::WideToMultiByte(line, wcslen(line), CP_UTF8, bytes, &error)) return error;
    if (bytes.size() > MAXDWORD) return ERROR_INVALID_PARAMETER;

    std::lock_guard<std::mutex> guard(target->writeLock);
    DWORD written = 0;
    if (!::WriteFile(target->file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return ::GetLastError();
    }
    return written == bytes.size() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_hThisModule = instance;
    ::DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

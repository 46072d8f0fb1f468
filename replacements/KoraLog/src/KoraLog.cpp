#include "KoraLog.h"

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"

namespace {

struct LogServer {
  std::wstring installedFolder;
  uint32_t defaultLevel = 0;
  std::map<std::wstring, uint32_t> levels;  // by module name
  CvCommon::unique_hfile file;
};

// Guards g_server (its contents included).
std::mutex g_lock;
std::unique_ptr<LogServer> g_server;

KORA_LOG_HANDLE HandleOf(const LogServer* server) {
  return const_cast<KORA_LOG_HANDLE>(static_cast<const void*>(server));
}

void ReadLevels(LogServer& server) {
  const std::wstring ini = server.installedFolder + L"\\KoraLog.ini";
  server.defaultLevel = ::GetPrivateProfileIntW(L"Levels", L"Default", 0, ini.c_str());
  wchar_t section[8192] = {};
  const DWORD length = ::GetPrivateProfileSectionW(L"Levels", section, 8192, ini.c_str());
  for (const wchar_t* entry = section; entry < section + length && *entry; entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    const size_t equals = text.find(L'=');
    if (equals == std::wstring::npos) continue;
    server.levels[text.substr(0, equals)] = static_cast<uint32_t>(wcstoul(text.c_str() + equals + 1, nullptr, 0));
  }
}

}  // namespace

extern "C" int32_t Log_ConstructServer(const wchar_t* installedFolder) {
  if (installedFolder == nullptr) return KORA_LOG_E_ARGUMENT;
  try {
    auto server = std::make_unique<LogServer>();
    server->installedFolder = installedFolder;
    CvCommon::Path::RemoveTrailingBackslash(server->installedFolder);
    ReadLevels(*server);
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_server) g_server = std::move(server);
    return KORA_LOG_OK;
  } catch (...) {
    return KORA_LOG_E_FAIL;
  }
}

extern "C" int32_t Log_SetLogFilePath(KORA_LOG_HANDLE handle, const wchar_t*, const wchar_t* folder,
                                      const wchar_t* prefix) {
  if (folder == nullptr || prefix == nullptr || *prefix == L'\0') return KORA_LOG_E_ARGUMENT;
  try {
    std::wstring path = folder;
    CvCommon::Path::AppendBackslash(path);
    ::CreateDirectoryW(path.c_str(), nullptr);
    path += prefix;
    path += L".log";
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_server || HandleOf(g_server.get()) != handle) return KORA_LOG_E_NO_SERVER;
    g_server->file.reset(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return g_server->file ? KORA_LOG_OK : KORA_LOG_E_FAIL;
  } catch (...) {
    return KORA_LOG_E_FAIL;
  }
}

extern "C" int32_t Log_Destroy(KORA_LOG_HANDLE handle) {
  std::unique_ptr<LogServer> gone;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_server || HandleOf(g_server.get()) != handle) return KORA_LOG_E_NO_SERVER;
  gone = std::move(g_server);
  return KORA_LOG_OK;
}

extern "C" KORA_LOG_HANDLE Log_GetDefaultHandle(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_server ? HandleOf(g_server.get()) : nullptr;
}

extern "C" uint32_t Log_GetLogLevel(KORA_LOG_HANDLE handle, const wchar_t* module) {
  try {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_server || HandleOf(g_server.get()) != handle) return 0;
    if (module != nullptr) {
      const auto found = g_server->levels.find(module);
      if (found != g_server->levels.end()) return found->second;
    }
    return g_server->defaultLevel;
  } catch (...) {
    return 0;
  }
}

extern "C" int32_t Log_Flush(KORA_LOG_HANDLE handle, const wchar_t* module, uint32_t severity, const wchar_t* file,
                             uint32_t line, const void* text, uint32_t lengthBytes) {
  if (text == nullptr && lengthBytes != 0) return KORA_LOG_E_ARGUMENT;
  try {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    std::wstring message = CvCommon::String::Format(
        L"%02d/%02d/%04d %02d:%02d:%02d.%03d %04x:%04x [%s] S%u ", now.wDay, now.wMonth, now.wYear, now.wHour,
        now.wMinute, now.wSecond, now.wMilliseconds, ::GetCurrentProcessId(), ::GetCurrentThreadId(),
        module ? module : L"", severity);
    message.append(static_cast<const wchar_t*>(text), lengthBytes / sizeof(wchar_t));
    message += CvCommon::String::Format(L" - %s(%u)\r\n", file ? file : L"", line);
    std::string bytes;
    if (!CvCommon::String::WideToMultiByte(message, CP_UTF8, bytes)) return KORA_LOG_E_FAIL;

    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_server || HandleOf(g_server.get()) != handle) return KORA_LOG_E_NO_SERVER;
    if (!g_server->file) return KORA_LOG_E_FAIL;
    DWORD written = 0;
    return ::WriteFile(g_server->file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
               ? KORA_LOG_OK
               : KORA_LOG_E_FAIL;
  } catch (...) {
    return KORA_LOG_E_FAIL;
  }
}

#include "Module.h"

#include <shlwapi.h>

#include "CvCommon/DebugLog.h"
#include "CvCommon/OwnLibraries.h"
#include "CvCommon/Storage.h"
#include "CvCommon/String.h"
#include "ToolbarRegistry.h"
#include "URLRating.h"

namespace Tessaly {

namespace {

Folders g_folders;
volatile LONG g_lInstanceCount = 0;

// A TLS slot of its own for the broker's caller of this thread's request:
// a number, so nothing is left to free when a thread ends or the library
// goes. Without a slot (none left in the process) no caller is ever named.
class CallerSlot {
 public:
  CallerSlot() : m_dwIndex(::TlsAlloc()) {}
  ~CallerSlot() {
    if (m_dwIndex != TLS_OUT_OF_INDEXES) ::TlsFree(m_dwIndex);
  }
  CallerSlot(const CallerSlot&) = delete;
  CallerSlot& operator=(const CallerSlot&) = delete;

  uint32_t Get() const {
    if (m_dwIndex == TLS_OUT_OF_INDEXES) return 0;
    const DWORD lastError = ::GetLastError();  // TlsGetValue clears it
    const uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(::TlsGetValue(m_dwIndex)));
    ::SetLastError(lastError);
    return value;
  }
  void Set(uint32_t value) {
    if (m_dwIndex != TLS_OUT_OF_INDEXES) ::TlsSetValue(m_dwIndex, reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
  }

 private:
  const DWORD m_dwIndex;
};

CallerSlot g_brokerCaller;

// The full path of `module` (null: the process image), or empty.
std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return std::wstring(path, length);
}

bool IsExplorerHost() {
  const std::wstring image = ModulePath(nullptr);
  return !image.empty() && ::_wcsicmp(::PathFindFileNameW(image.c_str()), L"explorer.exe") == 0;
}

std::wstring ReadProductFolder() {
  std::wstring key = ReadToolbarString(L"productpath_key", L"");
  if (key.empty()) key = L"SOFTWARE\\Corvane\\Peltra";
  std::wstring name = ReadToolbarString(L"productpath_name", L"");
  if (name.empty()) name = L"productPath";
  std::wstring folder = CvCommon::Storage::RegReadString(key.c_str(), name.c_str(), L"", NativeRegistryView());
  CvCommon::Path::RemoveTrailingBackslash(folder);
  return folder;
}

}  // namespace

const Folders& ModuleFolders() { return g_folders; }

Folders ResolveFolders(HMODULE module) {
  Folders folders;
  wchar_t modulePath[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(module, modulePath, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    ::PathRemoveFileSpecW(modulePath);
  } else {
    modulePath[0] = L'\0';
  }
  folders.module = modulePath;
  folders.product = ReadProductFolder();
  folders.uiFramework = folders.product + L"\\UIFramework";
  folders.libraryPath = folders.uiFramework + L"\\Tessaly.dll";
  folders.toolbar = folders.uiFramework + L"\\Toolbar";
  folders.components = folders.toolbar + L"\\components";
  return folders;
}

bool OnProcessAttach(HMODULE module) {
  if (IsExplorerHost()) return false;
  ::DisableThreadLibraryCalls(module);

  try {
    g_folders = ResolveFolders(module);
    CvCommon::RunLoadTimeLogSetup(g_folders.toolbar, g_folders.components, kLogModule);
  } catch (...) {
    // Out of memory while building folder texts: load with what we have.
  }
  return true;
}

void OnProcessDetach(bool processTerminating) {
  // Before the debug log goes: the release logs.
  ReleaseRatingReportAtUnload(processTerminating);
  if (processTerminating) {
    CvCommon::TheDebugLog().AbandonAtProcessExit();
  } else {
    CvCommon::TheDebugLog().Uninitialize();
    // Last: the release above may still have called the client library. The
    // platform libraries go with this module, as imported ones would.
    CvCommon::OwnLibraries::ReleaseDelayLoaded();
  }
}

uint32_t BrokerCallerProcess() { return g_brokerCaller.Get(); }
void SetBrokerCallerProcess(uint32_t processId) { g_brokerCaller.Set(processId); }
uint32_t MailOwnerProcess() {
  const uint32_t caller = g_brokerCaller.Get();
  return caller != 0 ? caller : ::GetCurrentProcessId();
}

LONG IncrementInstanceCount() { return ::InterlockedIncrement(&g_lInstanceCount); }
LONG DecrementInstanceCount() { return ::InterlockedDecrement(&g_lInstanceCount); }
LONG InstanceCount() { return ::InterlockedCompareExchange(&g_lInstanceCount, 0, 0); }

}  // namespace Tessaly

// A dispatcher for the broker's tests, installed under the name Tessaly.dll.
//
//   "noreply"      handled, no reply
//   "fail:TEXT"    not handled (0), reply TEXT
//   "outstanding"  the number of replies handed out and not yet released
//   "sleep:MS"     handled after MS milliseconds, reply "slept"
//   "peak"         the most requests that were inside the dispatcher at once
//   "caller"       the process the broker named for this request
//                  (CvBrowserProxy_SetCallerProcess), in decimal
//   anything else  handled, the request itself as the reply
//
// Each load appends the process id to "loaded.txt" beside the library, so a
// test sees how often, and by which process, it was loaded.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <string>

namespace {

volatile LONG g_lOutstanding = 0;
volatile LONG g_lInside = 0;
volatile LONG g_lPeak = 0;
// The caller the broker named on each thread.
thread_local uint32_t t_uiCaller = 0;

// Counts the requests inside the dispatcher and keeps the peak.
class Inside {
 public:
  Inside() {
    const LONG inside = ::InterlockedIncrement(&g_lInside);
    for (LONG peak = g_lPeak; inside > peak; peak = g_lPeak) ::InterlockedCompareExchange(&g_lPeak, inside, peak);
  }
  ~Inside() { ::InterlockedDecrement(&g_lInside); }
};

wchar_t* Reply(const std::wstring& text) {
  wchar_t* reply = new wchar_t[text.size() + 1];
  wmemcpy(reply, text.c_str(), text.size() + 1);
  ::InterlockedIncrement(&g_lOutstanding);
  return reply;
}

void RecordLoad(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  std::wstring file(path, length);
  file.resize(file.find_last_of(L'\\') + 1);
  file += L"loaded.txt";
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  char line[32];
  const int size = snprintf(line, sizeof(line), "%lu\r\n", ::GetCurrentProcessId());
  DWORD written = 0;
  ::WriteFile(handle, line, static_cast<DWORD>(size), &written, nullptr);
  ::CloseHandle(handle);
}

}  // namespace

extern "C" int CvBrowserProxy_DispatchMsg(const wchar_t* request, wchar_t** reply) {
  if (!request || !reply) return 0;
  Inside inside;
  const std::wstring text(request);
  if (text == L"noreply") return 1;
  if (text.compare(0, 5, L"fail:") == 0) {
    *reply = Reply(text.substr(5));
    return 0;
  }
  if (text.compare(0, 6, L"sleep:") == 0) {
    ::Sleep(wcstoul(text.c_str() + 6, nullptr, 10));
    *reply = Reply(L"slept");
    return 1;
  }
  if (text == L"peak") {
    *reply = Reply(std::to_wstring(::InterlockedCompareExchange(&g_lPeak, 0, 0)));
    return 1;
  }
  if (text == L"caller") {
    *reply = Reply(std::to_wstring(t_uiCaller));
    return 1;
  }
  if (text == L"outstanding") {
    *reply = Reply(std::to_wstring(::InterlockedCompareExchange(&g_lOutstanding, 0, 0)));
    return 1;
  }
  *reply = Reply(text);
  return 1;
}

extern "C" void CvBrowserProxy_SetCallerProcess(uint32_t processId) { t_uiCaller = processId; }

extern "C" bool CvBrowserProxy_ReleaseMem(wchar_t* reply) {
  if (!reply) return false;
  delete[] reply;
  ::InterlockedDecrement(&g_lOutstanding);
  return true;
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) RecordLoad(module);
  return TRUE;
}

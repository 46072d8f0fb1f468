// trace_recorder.dll: stands in for CvDbgLog.dll in the module tests. It
// records, one line each, its own attach and detach and every call it gets,
// in "calls.txt" beside itself, so a test can see in which order the library
// calls it and whether any call comes after it was detached.
#include <windows.h>

#include <cstring>
#include <string>

#include "CvDbgTrace.h"

namespace {

wchar_t g_record[MAX_PATH + 16] = {};

void Record(const char* event) {
  HANDLE file = ::CreateFileW(g_record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string line = std::string(event) + "\r\n";
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI CvDbgInitialize(CVDBG_SESSION* session, const CvDbgInitRecord*) {
  Record("CvDbgInitialize");
  *session = 1;
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) DWORD WINAPI CvDbgUninitialize(CVDBG_SESSION) {
  Record("CvDbgUninitialize");
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) DWORD WINAPI CvDbgTrace(CVDBG_SESSION, const SYSTEMTIME*, const wchar_t*) {
  Record("CvDbgTrace");
  return ERROR_SUCCESS;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    const DWORD length = ::GetModuleFileNameW(instance, g_record, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return FALSE;
    wchar_t* slash = wcsrchr(g_record, L'\\');
    if (slash == nullptr) return FALSE;
    wcscpy(slash + 1, L"calls.txt");
    Record("attach");
  } else if (reason == DLL_PROCESS_DETACH) {
    Record(reserved != nullptr ? "detach at process exit" : "detach on FreeLibrary");
  }
  return TRUE;
}

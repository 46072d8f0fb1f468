// load_recorder.dll: planted under the platform libraries' names where no
// library of ours may ever be loaded from (a host's current folder, a folder
// on PATH). Loading it runs its DllMain, which records the load in
// "<its own path>.loaded" (the loading process's image, one line each), so a
// test sees every load however short-lived. Its exports carry the client
// library's names (LoadRecorder.def), so a loader that resolves them against
// it would also succeed; each one answers "not running".
#include <windows.h>

#include <cstdint>

extern "C" int32_t RecordedCall() { return static_cast<int32_t>(0xE0FF0021); }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t record[MAX_PATH + 8] = {};
  const DWORD length = ::GetModuleFileNameW(instance, record, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  lstrcatW(record, L".loaded");
  char image[MAX_PATH + 2] = {};
  const DWORD imageLength = ::GetModuleFileNameA(nullptr, image, MAX_PATH);
  image[imageLength] = '\n';
  HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteFile(file, image, imageLength + 1, &written, nullptr);
    ::CloseHandle(file);
  }
  return TRUE;
}

/* The service platform's debug log library (Log_*).
 *
 * One process-wide default log server: Log_ConstructServer makes it (with
 * the platform's installed folder, where "KoraLog.ini" holds the per-module
 * levels), Log_SetLogFilePath points it at a folder and file prefix, and
 * Log_Flush appends one message. A message of severity s for module m is
 * meant to be written only when Log_GetLogLevel(handle, m) returns L with
 * 1 <= L <= s; callers check that before building the message.
 *
 * Level settings ("<installed folder>\KoraLog.ini"):
 *   [Levels]
 *   Default=0                  ; modules not listed (0: off)
 *   ZKOuterClientLibrary=2     ; severities 2 and up
 * Lines go, UTF-8 encoded, one append each, to "<folder>\<prefix>.log".
 * All functions are safe to call from any thread.
 */
#pragma once

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* KORA_LOG_HANDLE;

/* Statuses: 0x20FF0000 success; 0xE0FF0007 bad argument; 0xE0FF0001 failure
 * (for example the file cannot be opened); 0xE0FF0005 no log server. */
#define KORA_LOG_OK ((int32_t)0x20FF0000)
#define KORA_LOG_E_ARGUMENT ((int32_t)0xE0FF0007)
#define KORA_LOG_E_FAIL ((int32_t)0xE0FF0001)
#define KORA_LOG_E_NO_SERVER ((int32_t)0xE0FF0005)

int32_t Log_ConstructServer(const wchar_t* installedFolder);
int32_t Log_SetLogFilePath(KORA_LOG_HANDLE handle, const wchar_t* reserved, const wchar_t* folder,
                           const wchar_t* prefix);
int32_t Log_Destroy(KORA_LOG_HANDLE handle);
/* `text` is UTF-16 of `lengthBytes` bytes (null and 0 for an empty message). */
int32_t Log_Flush(KORA_LOG_HANDLE handle, const wchar_t* module, uint32_t severity, const wchar_t* file,
                  uint32_t line, const void* text, uint32_t lengthBytes);
/* 0 while no server exists. */
KORA_LOG_HANDLE Log_GetDefaultHandle(void);
/* The module's level (0 when unknown handle or logging is off). */
uint32_t Log_GetLogLevel(KORA_LOG_HANDLE handle, const wchar_t* module);

#ifdef __cplusplus
}
#endif

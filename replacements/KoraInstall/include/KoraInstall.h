/* The service platform's installation library (KoraInstall.dll) and
 * installer library (KoraInstaller.dll).
 *
 * Both read the platform's installation record from the registry:
 * HKLM "Software\Corvane\Zelkin" (64-bit view), value "InstallPath" (text). */
#pragma once

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORA_INST_OK ((int32_t)0x20FF0000)
#define KORA_INST_BUFFER_TOO_SHORT ((int32_t)0x60FF001A) /* *length: the characters needed, NUL included */
#define KORA_INST_E_NOT_INSTALLED ((int32_t)0xE012000C)
#define KORA_INST_E_ARGUMENT ((int32_t)0xE0FF0007)

/* KoraInstall.dll: the installed folder into `buffer` of *length characters. */
int32_t GetInstalledFolderW(wchar_t* buffer, uint32_t* length);
typedef int32_t (*PFN_GetInstalledFolderW)(wchar_t* buffer, uint32_t* length);

/* KoraInstaller.dll: non-zero when an installation is recorded and its folder exists. */
int KORA_INST_IsPreviousKoraExist(void);
typedef int (*PFN_KORA_INST_IsPreviousKoraExist)(void);

#ifdef __cplusplus
}
#endif

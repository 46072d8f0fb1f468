/* KoraCli.h: the service platform's client library (KoraCli.dll).
 *
 * Every call is one request to the Kora service and its reply, over the
 * service's named pipe. The pipe is "\\.\pipe\KoraService" unless the
 * environment variable KORA_SERVICE_PIPE or the registry value "ServicePipe"
 * of HKLM "Software\Corvane\Zelkin" names another (in that order). The
 * client never lets the server act as it (identification-level impersonation
 * only), and the service accepts a client only after it has proven that it
 * knows the platform's data protection password (through the encrypt
 * callback given to KORA_CLI_InitWithPrepare).
 *
 * Statuses: 0x20FF0000 success; 0xE0FF0001 failure; 0xE0FF0005 not
 * initialised; 0xE0FF0007 bad argument; 0xE0FF0021 the service is not
 * running (or the connection broke); 0xE0FF0031 busy, try again;
 * 0xE012003D product not registered; 0xE0190016 out of memory;
 * 0xE0FF0022 the service refused this client.
 * KORA_CLI_InitWithPrepare and KORA_CLI_UnInit are counted: the users of one
 * process share one client identity, made by the first successful Init and
 * ended by the UnInit that balances the last one.
 * All functions are safe to call from any thread.
 */
#ifndef KORA_CLI_H
#define KORA_CLI_H

#include <stdint.h>
#include <wchar.h>

#include "KoraMsg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORA_CLI_E_REFUSED ((int32_t)0xE0FF0022)

#pragma pack(push, 1)
/* A context as commands carry it (916 bytes). */
typedef struct KORA_Context {
  char szContextKey[40];  /* 36 characters, NUL, zero padding */
  char szProductId[37];   /* bytes 40-76 */
  char szTrackingId[37];  /* bytes 77-113 */
  uint8_t reserved[916 - 114];
} KORA_Context;

/* What KORA_CLI_RegisterProductInfo registers (276 bytes). */
typedef struct KORA_PRODUCT_INFO {
  wchar_t wszName[128]; /* the last unit always NUL */
  uint32_t uiNumber;
  uint32_t uiValue5;
  uint32_t uiReserved1;
  uint32_t uiValue1277;
  uint32_t uiReserved2;
} KORA_PRODUCT_INFO;

/* The product registration record (876 bytes): the product ID that
 * registration fills, then the registering helper's tracking ID. */
typedef struct KORA_PRODUCT_REGISTRATION {
  char szProductId[37];
  char szTrackingId[37];
  uint8_t reserved[876 - 74];
} KORA_PRODUCT_REGISTRATION;

/* A command (992 bytes). */
typedef struct KORA_COMMAND {
  KORA_Context context;    /* 0-915 */
  uint32_t uiCommand;      /* 916 */
  uint32_t uiValue;        /* 920 */
  char szTrackingId[37];   /* 924-960 */
  uint8_t reserved1[7];
  KORA_DATA_HANDLE hData;  /* 968-983 */
  uint8_t reserved2[8];
} KORA_COMMAND;

/* A command's result (80 bytes); hData receives the reply. */
typedef struct KORA_COMMAND_RESULT {
  uint8_t reserved1[56];
  KORA_DATA_HANDLE hData;  /* 56-71 */
  uint8_t reserved2[8];
} KORA_COMMAND_RESULT;
#pragma pack(pop)

typedef void (*KORA_FILL_CALLBACK)(char* buffer, uint32_t size);
typedef int32_t (*KORA_ENCRYPT_CALLBACK)(const char* password, const uint8_t* data, uint32_t length,
                                         uint8_t* output, uint32_t capacity, uint32_t* outputLength);

#if defined(_WIN32) && !defined(KORA_CLI_BUILDING)
#define KORA_CLI_API __declspec(dllimport)
#else
#define KORA_CLI_API
#endif

KORA_CLI_API int32_t KORA_CLI_GetClientPath(wchar_t* buffer, uint32_t capacity);
KORA_CLI_API int32_t KORA_CLI_InitWithPrepare(KORA_FILL_CALLBACK fill, KORA_ENCRYPT_CALLBACK encrypt,
                                              uint32_t reserved, uint32_t flags);
KORA_CLI_API int32_t KORA_CLI_GenerateTrackingID(char* buffer, uint32_t capacity);
KORA_CLI_API int32_t KORA_CLI_RegisterProductInfo(const KORA_PRODUCT_INFO* product,
                                                  KORA_PRODUCT_REGISTRATION* registration);
KORA_CLI_API int32_t KORA_CLI_CreateContext(const char* productId, KORA_Context* context);
KORA_CLI_API int32_t KORA_CLI_CreateContextWithContextKey(const char* productId, const char* contextKey,
                                                          KORA_Context* context);
KORA_CLI_API int32_t KORA_CLI_ExecuteCommand(KORA_COMMAND* command, uint32_t reserved, KORA_COMMAND_RESULT* result);
KORA_CLI_API int32_t KORA_CLI_CreateDataHandle(uint32_t nameId, KORA_DATA_HANDLE* handle);
/* `reply` (a live handle) receives the answering batch. */
KORA_CLI_API int32_t KORA_CLI_GetConfig(const KORA_Context* context, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply);
KORA_CLI_API int32_t KORA_CLI_DestroyDataHandle(KORA_DATA_HANDLE* handle);
KORA_CLI_API int32_t KORA_CLI_DestroyContext(const KORA_Context* context);
KORA_CLI_API int32_t KORA_CLI_ProductLogOff(const char* productId);
KORA_CLI_API int32_t KORA_CLI_DestroyTrackingID(const char* trackingId);
/* Waits until the requests under way that carry trackingId (a command's, or
   the one being destroyed) have finished; a null ID waits for every request
   of this process. The last KORA_CLI_UnInit waits for every request under
   way before it ends the client. */
KORA_CLI_API int32_t KORA_CLI_ClientWaitEnding(const char* trackingId);
KORA_CLI_API int32_t KORA_CLI_UnInit(void);

#ifdef __cplusplus
}
static_assert(sizeof(KORA_Context) == 916, "context layout");
#if WCHAR_MAX == 0xFFFF /* the records as Windows lays them out (portable code uses only the context) */
static_assert(sizeof(KORA_PRODUCT_INFO) == 276, "product record layout");
static_assert(sizeof(KORA_PRODUCT_REGISTRATION) == 876, "registration layout");
static_assert(sizeof(KORA_COMMAND) == 992, "command layout");
static_assert(sizeof(KORA_COMMAND_RESULT) == 80, "result layout");
#endif
#endif

#endif /* KORA_CLI_H */

// KoraCli.dll: the client library. A pool of pipe connections to the
// service; each call borrows one for one request and its reply.
#define KORA_CLI_BUILDING
#include "KoraCli.h"

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CvCommon/Storage.h"
#include "CvCommon/UniqueHandle.h"
#include "KoraProtocol/Pipe.h"

namespace {

using namespace KoraProtocol;

constexpr int32_t kOk = static_cast<int32_t>(0x20FF0000);
constexpr int32_t kFail = static_cast<int32_t>(0xE0FF0001);
constexpr int32_t kNotInitialized = static_cast<int32_t>(0xE0FF0005);
constexpr int32_t kBadArgument = static_cast<int32_t>(0xE0FF0007);
constexpr int32_t kNotRunning = static_cast<int32_t>(0xE0FF0021);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0xE0190016);
constexpr size_t kIdLength = 36;
constexpr uint32_t kMaxIdleConnections = 16;

HMODULE g_hThisModule = nullptr;

// Owns one data handle.
struct Handle {
  KORA_DATA_HANDLE h = {};
  Handle() = default;
  explicit Handle(uint32_t name) { KORA_Msg_CreateDataHandle(name, &h); }
  ~Handle() { KORA_Msg_DestroyDataHandle(&h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Guards g_clientId, g_idle; g_inFlight is waited on with g_drained.
std::mutex g_lock;
std::condition_variable g_drained;
std::string g_clientId;
KORA_FILL_CALLBACK g_fill = nullptr;
KORA_ENCRYPT_CALLBACK g_encrypt = nullptr;
std::vector<HANDLE> g_idle;
uint32_t g_inFlight = 0;

std::wstring PipeName() {
  wchar_t fromEnvironment[256] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"KORA_SERVICE_PIPE", fromEnvironment, 256);
  if (length > 0 && length < 256) return fromEnvironment;
  const std::wstring configured =
      CvCommon::Storage::RegReadString(L"Software\\Corvane\\Zelkin", L"ServicePipe", L"", CvCommon::Storage::kView64);
  return configured.empty() ? kDefaultPipe : configured;
}

HANDLE Connect() {
  const std::wstring name = PipeName();
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Identification only: the server may learn who we are, never act as us.
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeW(name.c_str(), 100)) break;
  }
  return INVALID_HANDLE_VALUE;
}

struct InFlight {
  InFlight() {
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_inFlight;
  }
  ~InFlight() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (--g_inFlight == 0) g_drained.notify_all();
  }
};

int32_t Handshake();

// Sends `request` and reads the reply into `reply`; the reply's status (or
// the transport's failure) is returned. A pooled connection that turns out
// dead (the service restarted) is replaced once.
int32_t Exchange(Handle& request, Handle& reply) {
  InFlight counted;
  for (int attempt = 0; attempt < 2; ++attempt) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    bool pooled = false;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (!g_idle.empty()) {
        pipe = g_idle.back();
        g_idle.pop_back();
        pooled = true;
      }
    }
    if (pipe == INVALID_HANDLE_VALUE) pipe = Connect();
    if (pipe == INVALID_HANDLE_VALUE) return kNotRunning;
    CvCommon::unique_hfile connection(pipe);
    // A pooled connection the service has closed (it restarted) fails the
    // write: the request never arrived and goes again on a fresh connection.
    // Once written, a request is never sent twice.
    if (!WriteMessage(connection.get(), request.h)) {
      if (pooled) continue;
      return kNotRunning;
    }
    KORA_DATA_HANDLE answer = {};
    if (!ReadMessage(connection.get(), &answer)) return kNotRunning;
    KORA_Msg_DestroyDataHandle(&reply.h);
    reply.h = answer;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (g_idle.size() < kMaxIdleConnections) g_idle.push_back(connection.release());
    }
    int32_t status = kFail;
    KORA_Msg_GetInt32At(reply.h, Name::kStatus, 0, &status);
    return status;
  }
  return kNotRunning;
}

// Exchange with this client's ID. A service that no longer knows the client
// (it restarted) gets the handshake again and the request once more.
int32_t Call(Handle& request, Handle& reply, bool withClientId = true) {
  if (!withClientId) return Exchange(request, reply);
  for (int attempt = 0;; ++attempt) {
    std::string clientId;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      clientId = g_clientId;
    }
    if (clientId.empty()) return kNotInitialized;
    Handle sent;
    if (KORA_Msg_DuplicateDataHandle(request.h, &sent.h) < 0) return kOutOfMemory;
    KORA_Msg_PutString(sent.h, Name::kClientId, clientId.c_str(), static_cast<uint32_t>(clientId.size()));
    const int32_t status = Exchange(sent, reply);
    if (status != kNotInitialized || attempt > 0) return status;
    const int32_t again = Handshake();
    if (again < 0) return again;
  }
}

bool ReadText(KORA_DATA_HANDLE h, uint32_t name, char* buffer, uint32_t capacity) {
  uint32_t length = 0;
  return KORA_Msg_GetStringAt(h, name, 0, buffer, capacity, &length) >= 0;
}

bool IsId(const char* text) { return text != nullptr && strnlen(text, kIdLength + 1) == kIdLength; }

void CloseIdleConnections() {
  std::vector<HANDLE> idle;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    idle.swap(g_idle);
  }
  for (HANDLE pipe : idle) CvCommon::unique_hfile closing(pipe);
}

template <typename F>
int32_t Guarded(F f) {
  try {
    return f();
  } catch (...) {
    return kOutOfMemory;
  }
}

}  // namespace

extern "C" int32_t KORA_CLI_GetClientPath(wchar_t* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return kBadArgument;
  const DWORD length = ::GetModuleFileNameW(g_hThisModule, buffer, capacity);
  return length == 0 || length >= capacity ? kBadArgument : kOk;
}

namespace {
// Proves to the service that this client knows the platform password: a
// fresh nonce, and the nonce protected by the caller's encryption.
int32_t Handshake() {
  KORA_FILL_CALLBACK fill;
  KORA_ENCRYPT_CALLBACK encrypt;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    fill = g_fill;
    encrypt = g_encrypt;
  }
  if (fill == nullptr || encrypt == nullptr) return kNotInitialized;
  char nonce[64] = {};
  fill(nonce, sizeof(nonce));
  const uint32_t nonceLength = static_cast<uint32_t>(strnlen(nonce, sizeof(nonce)));
  uint8_t proof[sizeof(nonce) + 64] = {};
  uint32_t proofLength = 0;
  if (nonceLength == 0 ||
      encrypt(nullptr, reinterpret_cast<const uint8_t*>(nonce), nonceLength, proof, sizeof(proof), &proofLength) < 0) {
    return kFail;
  }
  Handle request(kOpInit), reply;
  KORA_Msg_PutBinary(request.h, Name::kNonce, nonce, nonceLength);
  KORA_Msg_PutBinary(request.h, Name::kProof, proof, proofLength);
  const int32_t status = Exchange(request, reply);
  if (status < 0) return status;
  char clientId[kIdLength + 1] = {};
  if (!ReadText(reply.h, Name::kClientId, clientId, sizeof(clientId))) return kFail;
  std::lock_guard<std::mutex> guard(g_lock);
  g_clientId = clientId;
  return status;
}
}  // namespace

extern "C" int32_t KORA_CLI_InitWithPrepare(KORA_FILL_CALLBACK fill, KORA_ENCRYPT_CALLBACK encrypt, uint32_t,
                                            uint32_t) {
  if (fill == nullptr || encrypt == nullptr) return kBadArgument;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_fill = fill;
    g_encrypt = encrypt;
  }
  return Guarded(Handshake);
}

extern "C" int32_t KORA_CLI_GenerateTrackingID(char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity < kIdLength + 1) return kBadArgument;
  return Guarded([&] {
    Handle request(kOpGenerateTrackingId), reply;
    const int32_t status = Call(request, reply);
    if (status >= 0 && !ReadText(reply.h, Name::kTrackingId, buffer, capacity)) return kFail;
    return status;
  });
}

extern "C" int32_t KORA_CLI_RegisterProductInfo(const KORA_PRODUCT_INFO* product,
                                                KORA_PRODUCT_REGISTRATION* registration) {
  if (product == nullptr || registration == nullptr) return kBadArgument;
  return Guarded([&] {
    Handle request(kOpRegisterProduct), reply;
    KORA_Msg_PutBinary(request.h, Name::kProduct, product, sizeof(*product));
    const int32_t status = Call(request, reply);
    if (status >= 0 && !ReadText(reply.h, Name::kProductId, registration->szProductId,
                                 sizeof(registration->szProductId))) {
      return kFail;
    }
    return status;
  });
}

extern "C" int32_t KORA_CLI_CreateContextWithContextKey(const char* productId, const char* contextKey,
                                                        KORA_Context* context) {
  if (!IsId(productId) || context == nullptr || (contextKey != nullptr && !IsId(contextKey))) return kBadArgument;
  return Guarded([&] {
    Handle request(kOpCreateContext), reply;
    KORA_Msg_PutString(request.h, Name::kProductId, productId, kIdLength);
    if (contextKey != nullptr) KORA_Msg_PutString(request.h, Name::kContextKey, contextKey, kIdLength);
    const int32_t status = Call(request, reply);
    if (status < 0) return status;
    KORA_Context filled = {};
    uint32_t length = 0;
    if (KORA_Msg_GetBinaryAt(reply.h, Name::kContext, 0, &filled, sizeof(filled), &length) < 0 ||
        length != sizeof(filled)) {
      return kFail;
    }
    *context = filled;
    return status;
  });
}

extern "C" int32_t KORA_CLI_CreateContext(const char* productId, KORA_Context* context) {
  return KORA_CLI_CreateContextWithContextKey(productId, nullptr, context);
}

extern "C" int32_t KORA_CLI_ExecuteCommand(KORA_COMMAND* command, uint32_t, KORA_COMMAND_RESULT* result) {
  if (command == nullptr || result == nullptr || command->hData.pData == nullptr) return kBadArgument;
  return Guarded([&] {
    Handle request(kOpExecuteCommand), reply;
    KORA_Msg_PutBinary(request.h, Name::kContext, &command->context, sizeof(command->context));
    KORA_Msg_PutUInt32(request.h, Name::kCommand, command->uiCommand);
    KORA_Msg_PutUInt32(request.h, Name::kValue, command->uiValue);
    KORA_Msg_PutString(request.h, Name::kTrackingId, command->szTrackingId,
                       static_cast<uint32_t>(strnlen(command->szTrackingId, sizeof(command->szTrackingId))));
    uint32_t payloadName = 0;
    KORA_Msg_GetNameID(command->hData, &payloadName);
    KORA_Msg_PutUInt32(request.h, Name::kPayload, payloadName);
    if (KORA_Msg_PutData(request.h, command->hData) < 0) return kBadArgument;
    const int32_t status = Call(request, reply);
    if (status < 0) return status;
    uint32_t replyName = 0;
    KORA_DATA_HANDLE answer = {};
    if (KORA_Msg_GetUInt32At(reply.h, Name::kPayload, 0, &replyName) < 0 ||
        KORA_Msg_ReadDataAt(reply.h, replyName, 0, &answer) < 0) {
      return kFail;
    }
    result->hData = answer;
    return status;
  });
}

extern "C" int32_t KORA_CLI_CreateDataHandle(uint32_t nameId, KORA_DATA_HANDLE* handle) {
  return KORA_Msg_CreateDataHandle(nameId, handle);
}

extern "C" int32_t KORA_CLI_DestroyDataHandle(KORA_DATA_HANDLE* handle) { return KORA_Msg_DestroyDataHandle(handle); }

extern "C" int32_t KORA_CLI_GetConfig(const KORA_Context* context, KORA_DATA_HANDLE batch, KORA_DATA_HANDLE reply) {
  if (context == nullptr || batch.pData == nullptr || reply.pData == nullptr) return kBadArgument;
  return Guarded([&] {
    Handle request(kOpGetConfig), answer;
    KORA_Msg_PutBinary(request.h, Name::kContext, context, sizeof(*context));
    uint32_t batchName = 0;
    KORA_Msg_GetNameID(batch, &batchName);
    KORA_Msg_PutUInt32(request.h, Name::kPayload, batchName);
    if (KORA_Msg_PutData(request.h, batch) < 0) return kBadArgument;
    const int32_t status = Call(request, answer);
    if (status < 0) return status;
    uint32_t replyName = 0;
    if (KORA_Msg_GetUInt32At(answer.h, Name::kPayload, 0, &replyName) < 0 ||
        KORA_Msg_ReadDataAt(answer.h, replyName, 0, &reply) < 0) {
      return kFail;
    }
    return status;
  });
}

namespace {
int32_t SimpleCall(uint32_t operation, uint32_t name, const char* id, const void* binary = nullptr,
                   uint32_t binaryLength = 0) {
  return Guarded([&] {
    Handle request(operation), reply;
    if (id != nullptr) KORA_Msg_PutString(request.h, name, id, static_cast<uint32_t>(strnlen(id, kIdLength + 1)));
    if (binary != nullptr) KORA_Msg_PutBinary(request.h, name, binary, binaryLength);
    return Call(request, reply);
  });
}
}  // namespace

extern "C" int32_t KORA_CLI_DestroyContext(const KORA_Context* context) {
  if (context == nullptr) return kBadArgument;
  return SimpleCall(kOpDestroyContext, Name::kContext, nullptr, context, sizeof(*context));
}

extern "C" int32_t KORA_CLI_ProductLogOff(const char* productId) {
  if (!IsId(productId)) return kBadArgument;
  return SimpleCall(kOpProductLogOff, Name::kProductId, productId);
}

extern "C" int32_t KORA_CLI_DestroyTrackingID(const char* trackingId) {
  if (!IsId(trackingId)) return kBadArgument;
  return SimpleCall(kOpDestroyTrackingId, Name::kTrackingId, trackingId);
}

extern "C" int32_t KORA_CLI_ClientWaitEnding(const char*) {
  std::unique_lock<std::mutex> guard(g_lock);
  g_drained.wait(guard, [] { return g_inFlight == 0; });
  return kOk;
}

extern "C" int32_t KORA_CLI_UnInit(void) {
  const int32_t status = Guarded([] {
    Handle request(kOpUnInit), reply;
    return Call(request, reply);
  });
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_clientId.clear();
    g_fill = nullptr;
    g_encrypt = nullptr;
  }
  CloseIdleConnections();
  return status == kNotInitialized ? kOk : status;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_hThisModule = instance;
    ::DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    CloseIdleConnections();
  }
  return TRUE;
}

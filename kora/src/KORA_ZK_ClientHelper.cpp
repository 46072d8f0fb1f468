#include <windows.h>

#include <cstring>
#include <vector>

#include "ProductState.h"
#include "kora/Commands.h"
#include "KoraCodec/JsonValue.h"
#include "kora/KORA_ClientHelper.h"
#include "KoraCodec/MailFormat.h"
#include "KoraCodec/PlatformLibraries.h"
#include "KoraCodec/PlatformLog.h"
#include "kora/utilFile.h"

namespace Kora {

namespace {

const wchar_t kModule[] = L"ZKOuterClientLibrary";
constexpr wchar_t kReRegisterName[] = L"c11t1100v1.1.0l1p1r1o1";
constexpr DWORD kBusyPause = 500;
constexpr int kBusyRetries = 60;
// Reply texts shorter than this are read into a buffer on the stack.
constexpr uint32_t kStackReply = 1025;

#define ZK_SCOPE(name) KORA_TRACE_SCOPE(kModule, name)

// The platform log server for this module's lines, made by the first helper.
void SetUpLogServer(ProductState& shared) {
  if (!PlatformLibrariesReady(kKoraLog) || Log_GetDefaultHandle() != nullptr) return;
  wchar_t folder[MAX_PATH] = {};
  uint32_t length = MAX_PATH;
  int32_t status = ZelkinUtility::Installation::GetKORAInstalledFolder(folder, &length);
  if (status < 0) {
    const DWORD temp = ::GetTempPathW(MAX_PATH, folder);
    status = (temp == 0 || temp >= MAX_PATH) ? kFail : kSuccess;
    if (status >= 0) status = Log_ConstructServer(folder);
    if (status < 0) status = Log_ConstructServer(L".\\");
  } else {
    status = Log_ConstructServer(folder);
  }
  if (status < 0) return;
  shared.ownLogServer = true;
  std::wstring debugFolder;
  if (ZelkinUtility::GetKORADebugFolder(debugFolder) >= 0) {
    Log_SetLogFilePath(Log_GetDefaultHandle(), L"", debugFolder.c_str(), L"Kora");
  }
}

}  // namespace

const KORA_Context& KoraZKClientHelper::ProductContext() { return SharedProduct().context; }

KoraZKClientHelper::KoraZKClientHelper(uint32_t productNumber, const wchar_t* productName, uint32_t flags)
    : KoraClientHelper(flags), m_uiProductNumber(productNumber) {
  ProductState& shared = SharedProduct();
  {
    std::lock_guard<std::recursive_mutex> guard(shared.mutex);
    if (++shared.m_uiRefCnt == 1) SetUpLogServer(shared);
  }
  ZK_SCOPE(L"KoraZKClientHelper");
  InitProduct(productNumber, productName);
}

KoraZKClientHelper::~KoraZKClientHelper() {
  {
    ZK_SCOPE(L"~KoraZKClientHelper");
    UninitProduct();
  }
  ProductState& shared = SharedProduct();
  std::lock_guard<std::recursive_mutex> guard(shared.mutex);
  if (--shared.m_uiRefCnt == 0 && shared.ownLogServer) {
    Log_Destroy(Log_GetDefaultHandle());
    shared.ownLogServer = false;
  }
}

int32_t KoraZKClientHelper::InitProduct(uint32_t productNumber, const wchar_t* productName) {
  ZK_SCOPE(L"InitProduct");
  ProductState& shared = SharedProduct();
  std::lock_guard<std::recursive_mutex> guard(shared.mutex);
  if (shared.m_uiRefCnt == 0) {
    KORA_LOG(kModule, 6) << L"reference count should not be zero or negative. m_uiRefCnt=" << shared.m_uiRefCnt;
    return kFail;
  }
  if (shared.initialized) {
    KORA_LOG(kModule, 3) << L"The Product helper is already initialized";
    return HelperState::kAlreadyInitialized;
  }
  KORA_PRODUCT_INFO& product = shared.product;
  product = {};
  if (productName != nullptr) ::wcsncpy(product.wszName, productName, 127);
  product.uiNumber = productNumber;
  product.uiValue5 = 5;
  product.uiValue1277 = 1277;
  const int32_t registered = RegisterProductInfo(&product);
  if (registered < 0) {
    KORA_LOG(kModule, 5) << L"RegisterProductInfo fail, err=" << registered;
    return registered;
  }
  const int32_t created = CreateContext();
  if (created < 0) {
    KORA_LOG(kModule, 5) << L"CreateContext fail, err=" << created;
    const int32_t loggedOff = ProductLogoff();
    KORA_LOG(kModule, 2) << L"ProductLogoff, nRet=" << loggedOff;
    return loggedOff;
  }
  shared.initialized = true;
  return created;
}

int32_t KoraZKClientHelper::UninitProduct() {
  ZK_SCOPE(L"UninitProduct");
  ProductState& shared = SharedProduct();
  std::lock_guard<std::recursive_mutex> guard(shared.mutex);
  if (shared.m_uiRefCnt != 1) {
    KORA_LOG(kModule, 2) << L"There are another instances still been held, m_uiRefCnt=" << shared.m_uiRefCnt - 1;
    return kSuccess;
  }
  if (!shared.initialized) {
    KORA_LOG(kModule, 3) << L"The Product helper is not initialized";
    return kSuccess;
  }
  int32_t result = DestroyContext();
  // A context made under another key is not the helper's to destroy, but the
  // registration is: without the logoff every re-registration of a process
  // whose client library stays initialised (other helpers alive) would add
  // a product until the service's per-client cap refuses the next one.
  if (result >= 0 || result == HelperState::kForeignContext) {
    result = ProductLogoff();
    if (result < 0) KORA_LOG(kModule, 5) << L"ProductLogoff fail, err=" << result;
  } else {
    KORA_LOG(kModule, 5) << L"DestroyContext fail, err=" << result;
  }
  shared.context = {};
  shared.registration = {};
  shared.initialized = false;
  return result;
}

int32_t KoraZKClientHelper::CreateContext() {
  ZK_SCOPE(L"CreateContext");
  int32_t status = createcontext();
  for (int retry = 0; status == kBusy && retry < kBusyRetries; ++retry) {
    ::Sleep(kBusyPause);
    status = createcontext();
  }
  return status;
}

int32_t KoraZKClientHelper::SendMail2ProductPlugin(uint32_t target, uint32_t mailCode,
                                                    KORA_DataHandleWrapper& payload) {
  ZK_SCOPE(L"SendMail2ProductPlugin");
  if (!LibrariesReady()) return kNotRunning;
  using namespace MailNames;
  char trackingId[kTrackingIdSize] = {};
  const int32_t tracked = KORA_CLI_GenerateTrackingID(trackingId, sizeof(trackingId));
  if (tracked < 0) {
    KORA_LOG(kModule, 5) << L"Cannot generate tracking ID, err=" << tracked;
    return tracked;
  }
  KORA_DataHandleWrapper mail;
  int32_t status = FrameMail(target, mailCode, payload, mail);
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"cannot frame the mail, err=" << status;
    return status;
  }

  KORA_LOG(kModule, 2) << L"SendMail2ProductPlugin from outer process, process id=" << ::GetCurrentProcessId()
                       << L", thread id=" << ::GetCurrentThreadId();
  KORA_DataHandleWrapper reply;
  status = ExecuteCommand(ProductContext(), kMailCommand, trackingId, mail, reply);
  if (status == kNotRegistered) {
    KORA_LOG(kModule, 3) << L"not register yet. register this client helper to KORA now. nProductID="
                         << m_uiProductNumber;
    {
      ProductState& shared = SharedProduct();
      std::lock_guard<std::recursive_mutex> guard(shared.mutex);
      shared.initialized = false;
      InitProduct(m_uiProductNumber, kReRegisterName);
    }
    status = ExecuteCommand(ProductContext(), kMailCommand, trackingId, mail, reply);
  }
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"executing command failed, err=" << status;
    return status;
  }

  int32_t mailResult = kBadArgument;
  if (KORA_Msg_GetInt32At(reply.Get(), kMailResult, 0, &mailResult) < 0) {
    KORA_LOG(kModule, 5) << L"get parameter ID_DATA_PRODUCTADAPTER_COMM_MAILRESULT failed";
    return kBadArgument;
  }
  if (mailResult < 0) KORA_LOG(kModule, 5) << L"the plug-in answered the mail with err=" << mailResult;
  uint32_t payloadName = 0;
  if (KORA_Msg_GetUInt32At(reply.Get(), kPayloadName, 0, &payloadName) < 0) {
    KORA_LOG(kModule, 5) << L"get parameter ID_DATA_PRODUCTADAPTER_PACKER_PARAM failed";
    mailResult = kBadArgument;
    payloadName = 0;
  }
  if (KORA_Msg_GetDataAt(reply.Get(), payloadName, 0, payload.Put()) < 0) {
    KORA_LOG(kModule, 5) << L"get parameter param_index failed, param_index=" << payloadName;
    mailResult = kBadArgument;
  }
  return mailResult;
}

int32_t KoraZKClientHelper::SendMail2ProductPlugin(uint32_t target, uint32_t mailCode, const std::wstring* request,
                                                    std::wstring& reply, bool oneWay) {
  ZK_SCOPE(L"SendMail2ProductPlugin");
  using namespace MailNames;
  reply.clear();
  if (!LibrariesReady()) return kNotRunning;
  KORA_DataHandleWrapper payload(kMail);
  if (payload.IsEmpty()) return kOutOfMemory;
  if (request != nullptr &&
      KORA_Msg_PutWString(payload.Get(), kJson, request->c_str(), static_cast<uint32_t>(request->size())) < 0) {
    return kBadArgument;
  }
  if (KORA_Msg_PutInt32(payload.Get(), kMode, oneWay ? 1 : 0) < 0) return kBadArgument;
  // A failure is logged where it was decided, in the overload above.
  const int32_t status = SendMail2ProductPlugin(target, mailCode, payload);
  if (status < 0) return status;
  uint32_t length = 0;
  int32_t read = KORA_Msg_GetWStringAt(payload.Get(), kJson, 0, nullptr, 0, &length);
  if (read >= 0 && length > 0) {
    wchar_t stackBuffer[kStackReply];
    std::vector<wchar_t> heapBuffer;
    wchar_t* buffer = stackBuffer;
    if (length >= kStackReply) {
      heapBuffer.resize(length);
      buffer = heapBuffer.data();
    }
    read = KORA_Msg_GetWStringAt(payload.Get(), kJson, 0, buffer, length, &length);
    if (read >= 0 && length > 0) reply.assign(buffer, length - 1);
  }
  if (read < 0) {
    KORA_LOG(kModule, 5) << L"get parameter ID_DATA_PRODUCTADAPTER_COMM_JSON_STRING failed, err=" << read;
  }
  return status;
}

int32_t KoraZKClientHelper::SendMail2ProductPlugin(uint32_t target, uint32_t mailCode, CJsonValue& request,
                                                    CJsonValue& reply, bool oneWay) {
  ZK_SCOPE(L"SendMail2ProductPlugin");
  const std::wstring text = request.FastText();
  std::wstring replyText;
  const int32_t status = SendMail2ProductPlugin(target, mailCode, &text, replyText, oneWay);
  if (status >= 0) {
    const int32_t parsed = reply.Parse(replyText.c_str());
    KORA_LOG(kModule, 2) << L"after invoking ParseJsonString, ret=" << parsed;
  }
  return status;
}

}  // namespace Kora

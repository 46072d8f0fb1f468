#include <windows.h>

#include <atomic>
#include <cstring>

#include "ProductState.h"
#include "kora/ClientCallbacks.h"
#include "kora/CodeIntegrity.h"
#include "kora/KORA_ClientHelper.h"
#include "KoraCodec/PlatformLibraries.h"
#include "KoraCodec/PlatformLog.h"

namespace Kora {

namespace {

const wchar_t kModule[] = L"Client Helper ClientLib";
constexpr size_t kIdLength = 36;
constexpr uint32_t kClientPathCapacity = 261;

bool IsId(const char* text, size_t capacity) { return text != nullptr && ::strnlen(text, capacity) == kIdLength; }

std::atomic<uint32_t> g_registrations{0};

}  // namespace

uint32_t ProductRegistrationCount() { return g_registrations.load(std::memory_order_acquire); }

ProductState& SharedProduct() {
  static ProductState s_state;
  return s_state;
}

KoraClientHelper::KoraClientHelper(uint32_t flags) : m_iState(HelperState::kNotInitialized) {
  m_bLibrariesReady = PlatformLibrariesReady(kAllPlatformLibraries);
  if (!m_bLibrariesReady) {
    const DWORD error = ::GetLastError();
    KORA_LOG(kModule, 5) << L"the platform libraries cannot be used from this module's folder, error=" << error;
    return;
  }
  wchar_t clientPath[kClientPathCapacity] = {};
  const bool genuine = KORA_CLI_GetClientPath(clientPath, kClientPathCapacity) >= 0 &&
                       CodeIntegrity::VerifyClientBinaries(clientPath);
  if (genuine) {
    m_iState = KORA_CLI_InitWithPrepare(FillCallback, EncryptCallback, m_uiReserved, flags);
    m_bLibraryInitialized = m_iState >= 0;
    KORA_CLI_GenerateTrackingID(m_szTrackingId, sizeof(m_szTrackingId));
  } else {
    KORA_LOG(kModule, 5) << L"code integrity check failed; the client library is not used";
  }
  KORA_LOG(kModule, 2) << L"<== KoraClientHelper, state=" << m_iState;
}

KoraClientHelper::~KoraClientHelper() {
  if (!m_bLibrariesReady) return;
  const int32_t waited = KORA_CLI_ClientWaitEnding(m_szTrackingId);
  if (waited < 0) KORA_LOG(kModule, 5) << L"Wait ending fail " << waited;
  // The client library counts its users: end only the use this helper began.
  if (m_bLibraryInitialized) m_iState = KORA_CLI_UnInit();
}

bool KoraClientHelper::IsReady() {
  // A helper that found the product registered by another keeps the state
  // the client library gave its initialisation; the library answers that
  // with the plain success value, so it counts as ready too.
  if (m_iState == kSuccess || (m_iState >= HelperState::kReadyFirst && m_iState <= HelperState::kRegistered)) {
    return true;
  }
  m_iState = HelperState::kWrongState;
  return false;
}

int32_t KoraClientHelper::RegisterProductInfo(const KORA_PRODUCT_INFO* product) {
  if (product == nullptr || product->wszName[0] == L'\0') return kBadArgument;
  if (m_iState < 0) return HelperState::kNotInitialized;
  KORA_PRODUCT_REGISTRATION& registration = SharedProduct().registration;
  const int32_t status = KORA_CLI_RegisterProductInfo(product, &registration);
  if (status >= 0) {
    m_iState = HelperState::kRegistered;
    std::memcpy(registration.szTrackingId, m_szTrackingId, sizeof(registration.szTrackingId));
    g_registrations.fetch_add(1, std::memory_order_acq_rel);
  }
  KORA_LOG(kModule, 2) << L"RegisterProductInfo" << status;
  return status;
}

int32_t KoraClientHelper::ProductLogoff() {
  if (!IsReady()) return HelperState::kWrongState;
  const KORA_PRODUCT_REGISTRATION& registration = SharedProduct().registration;
  if (!IsId(registration.szProductId, sizeof(registration.szProductId))) return kBadArgument;
  const int32_t status = KORA_CLI_ProductLogOff(registration.szProductId);
  KORA_LOG(kModule, 2) << L"ProductLogoff" << status;
  return status;
}

int32_t KoraClientHelper::createcontext() {
  if (!IsReady()) return HelperState::kWrongState;
  ProductState& shared = SharedProduct();
  if (!IsId(shared.registration.szProductId, sizeof(shared.registration.szProductId))) return kBadArgument;
  const int32_t status = KORA_CLI_CreateContext(shared.registration.szProductId, &shared.context);
  KORA_LOG(kModule, 2) << L"createcontext" << status;
  return status;
}

int32_t KoraClientHelper::createcontext(const char* productId, uint32_t /*keyIndex*/, KORA_Context* context) {
  if (!IsReady()) return HelperState::kWrongState;
  if (productId == nullptr || context == nullptr || !IsId(productId, kIdLength + 1)) return kBadArgument;
  const int32_t status = KORA_CLI_CreateContextWithContextKey(productId, kToolbarContextKey, context);
  KORA_LOG(kModule, 2) << L"createcontext" << status;
  return status;
}

int32_t KoraClientHelper::DestroyContext() {
  if (!IsReady()) return HelperState::kWrongState;
  const KORA_Context& context = SharedProduct().context;
  if (!IsId(context.szContextKey, sizeof(context.szContextKey)) ||
      !IsId(context.szProductId, sizeof(context.szProductId))) {
    return kBadArgument;
  }
  int32_t status = HelperState::kForeignContext;
  if (std::strncmp(context.szContextKey, "00000003", 8) == 0) status = KORA_CLI_DestroyContext(&context);
  KORA_LOG(kModule, 2) << L"DestroyContext" << status;
  return status;
}

}  // namespace Kora

/*
 * Evaluates batches of URLs for a product client helper through KoraPxEvaluateUrls. The adapter
 * either owns a helper it creates itself or borrows one that is passed in. Each attempt first
 * builds a query context from the process-wide registered product id, retrying while the service
 * answers busy and falling back to the shared product context when that fails. If the service
 * reports the product unregistered or the helper missing, the adapter clears the shared
 * initialised mark (only when the id it asked about is still current), registers again through
 * InitProduct under the shared mutex, and tries once more.
 */
#include "kora/KORA_ZK_ProxyAdapter.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <new>

#include "ProductState.h"
#include "cvpxy_HelperCommon.h"
#include "KoraCodec/KoraTypes.h"
#include "KoraCodec/PlatformLibraries.h"
#include "KoraCodec/PlatformLog.h"

namespace Kora {

namespace {

const wchar_t kModule[] = L"ZKOuterProxyAdapter";
constexpr wchar_t kRegisterName[] = L"c11t1100v1.1.0l1p1r1o1";
// A busy service is retried up to 60 times at 500 ms each, so making a context can block for about
// 30 seconds.
constexpr DWORD kBusyPause = 500;
constexpr int kBusyRetries = 60;

}  // namespace

// A null product name becomes an empty string, and the first argument is ignored. The helper is
// made at once; if that fails, later queries see no helper and return kNoHelper.
KoraZKProxyAdapter::KoraZKProxyAdapter(const void* /*unused*/, const wchar_t* productName)
    : m_wstrProductName(productName != nullptr ? productName : L"") {
  InitClientHelper();
}

// The borrowed helper is never deleted here, so the caller must keep it alive for as long as the
// adapter exists.
KoraZKProxyAdapter::KoraZKProxyAdapter(KoraZKClientHelper& externalHelper)
    : m_pHelper(&externalHelper), m_bExternalHelper(true) {}

KoraZKProxyAdapter::~KoraZKProxyAdapter() {
  if (!m_bExternalHelper) delete m_pHelper;
}

// For a borrowed helper this only reports whether one is present. An owned helper that already
// exists registers the product again. Otherwise a helper is allocated with nothrow, so running out
// of memory yields kNoHelper instead of an exception.
int32_t KoraZKProxyAdapter::InitClientHelper() {
  KORA_TRACE_SCOPE(kModule, L"InitClientHelper");
  if (m_bExternalHelper) return m_pHelper != nullptr ? kSuccess : kNoHelper;
  if (m_pHelper != nullptr) {
    m_pHelper->InitProduct(m_uiProductNumber, kRegisterName);
  } else {
    m_pHelper = new (std::nothrow) KoraZKClientHelper(m_uiProductNumber, m_wstrProductName.c_str(), m_uiFlags);
  }
  return m_pHelper != nullptr ? kSuccess : kNoHelper;
}

// The id and the shared context are copied under the lock, so the service calls and sleeps below
// run without holding it. registeredId is handed back so the caller can tell later whether the
// registration has changed since.
void KoraZKProxyAdapter::MakeQueryContext(KORA_Context& context, std::string& registeredId, bool& refused) {
  ProductState& shared = SharedProduct();
  KORA_Context productContext;
  {
    // The registration may be renewed on another thread meanwhile.
    std::lock_guard<std::recursive_mutex> guard(shared.mutex);
    registeredId.assign(shared.registration.szProductId,
                        ::strnlen(shared.registration.szProductId, sizeof(shared.registration.szProductId)));
    productContext = shared.context;
  }
  context = KORA_Context();
  int32_t status = m_pHelper->createcontext(registeredId.c_str(), 0, &context);
  for (int retry = 0; status == kBusy && retry < kBusyRetries; ++retry) {
    ::Sleep(kBusyPause);
    status = m_pHelper->createcontext(registeredId.c_str(), 0, &context);
  }
  // Only the final status, after the busy retries, decides refused.
  refused = status == kNotRegistered;
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"create context failed. szContext=" << kToolbarContextKey << L", nRet=" << status;
    // Any failure falls back to the shared product context copied above.
    context = productContext;
  }
}

int32_t KoraZKProxyAdapter::GetURLSecurityInfo(const std::vector<KoraPxUrlRequest>& requests,
                                               std::vector<KoraPxUrlResult>& results) {
  KORA_TRACE_SCOPE(kModule, L"GetURLSecurityInfo");
  if (m_pHelper == nullptr) return kNoHelper;
  // The queries build and read message buffers and call the client library.
  if (!PlatformLibrariesReady(kAllPlatformLibraries)) return kNotRunning;
  int32_t status = kFail;
  // There are at most two attempts, and the second follows a fresh registration.
  for (int attempt = 0; attempt < 2; ++attempt) {
    KORA_Context context;
    std::string registeredId;
    bool refused = false;
    MakeQueryContext(context, registeredId, refused);
    status = KoraPxEvaluateUrls(&context, requests, results);
    // The loop ends after the second attempt or on any status other than not-registered or
    // no-helper, so other failures are not retried.
    if (attempt > 0 || (status != kNotRegistered && status != kNoHelper)) break;

    KORA_LOG(kModule, 3) << L"not register yet. register this client helper to KORA now. nProductID="
                         << m_uiProductNumber;
    ProductState& shared = SharedProduct();
    std::lock_guard<std::recursive_mutex> guard(shared.mutex);
    // The service said outright that the product it was asked about is not
    // registered (it restarted): registering again is the only way back,
    // so the initialised mark goes - unless another thread has registered
    // it anew meanwhile.
    if (refused && registeredId == std::string(shared.registration.szProductId,
                                               ::strnlen(shared.registration.szProductId,
                                                         sizeof(shared.registration.szProductId)))) {
      shared.initialized = false;
    }
    // InitProduct takes the same recursive mutex that is already held here, which the recursive
    // mutex permits.
    m_pHelper->InitProduct(m_uiProductNumber, kRegisterName);
  }
  // The status returned is the one from the last attempt.
  return status;
}

}  // namespace Kora

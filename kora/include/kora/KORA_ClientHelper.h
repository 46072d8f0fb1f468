// The product client helper: the toolbar's door to the Kora service for
// product work.
//
// KoraClientHelper wraps the client library for one object: it initialises
// the library (once the platform's libraries can be used at all, see
// KoraCodec/PlatformLibraries.h, and after the code-integrity check of the
// binaries it trusts),
// registers the product, creates and destroys its context and logs it off.
// KoraZKClientHelper adds the product's process-wide lifetime (one
// registration and one context shared by every helper object, counted) and
// the mails to the product plug-in.
//
// Threads: any thread may call. Registration, context and the instance
// count are guarded by one process-wide recursive mutex, which InitProduct
// holds across registration and its busy retries (up to about 30 s). A mail
// runs without that mutex except for the re-registration it may need.
#pragma once

#include <cstdint>
#include <string>

#include "KoraCli.h"
#include "KoraCodec/KoraTypes.h"

class CJsonValue;

namespace Kora {

namespace HelperState {
constexpr int32_t kNotInitialized = static_cast<int32_t>(0xE0110003);
constexpr int32_t kWrongState = static_cast<int32_t>(0xE0110004);
constexpr int32_t kForeignContext = static_cast<int32_t>(0xE0110005);
constexpr int32_t kReadyFirst = static_cast<int32_t>(0x20110001);
constexpr int32_t kRegistered = static_cast<int32_t>(0x20110003);
constexpr int32_t kAlreadyInitialized = static_cast<int32_t>(0x20FF000E);
}  // namespace HelperState

// The context key under which the toolbar's keyed contexts are made.
constexpr char kToolbarContextKey[] = "00000003-0002-0001-0000-000000000001";

// How many times this process registered the product with the service (each
// RegisterProductInfo that succeeded, by any helper). Registering again
// follows a restart of the service (or a logoff): a change tells a caller
// that what the service answered before may no longer hold.
uint32_t ProductRegistrationCount();

class KoraClientHelper {
 public:
  explicit KoraClientHelper(uint32_t flags);
  virtual ~KoraClientHelper();
  KoraClientHelper(const KoraClientHelper&) = delete;
  KoraClientHelper& operator=(const KoraClientHelper&) = delete;

  int32_t State() const { return m_iState; }
  // False when the platform's libraries could not be used when this helper
  // was made: it never calls them then, and stays not initialised.
  bool LibrariesReady() const { return m_bLibrariesReady; }
  const char* TrackingId() const { return m_szTrackingId; }

  // Registers `product` (a null or empty name: 0xE0FF0007). The product ID
  // goes into the process-wide registration record, followed by this
  // helper's tracking ID.
  int32_t RegisterProductInfo(const KORA_PRODUCT_INFO* product);
  // The following need a ready state and the registered product ID.
  int32_t ProductLogoff();
  int32_t createcontext();
  // A context under the toolbar's context key (key index 0).
  int32_t createcontext(const char* productId, uint32_t keyIndex, KORA_Context* context);
  // Destroys the product's context when it was made under a toolbar key
  // ("00000003..."); other contexts are not this helper's: 0xE0110005.
  int32_t DestroyContext();

 private:
  bool IsReady();

  int32_t m_iState;
  uint32_t m_uiReserved = 0;
  char m_szTrackingId[37] = {};
  bool m_bLibrariesReady = false;
  bool m_bLibraryInitialized = false;
};

class KoraZKClientHelper : public KoraClientHelper {
 public:
  KoraZKClientHelper(uint32_t productNumber, const wchar_t* productName, uint32_t flags);
  ~KoraZKClientHelper() override;

  int32_t InitProduct(uint32_t productNumber, const wchar_t* productName);
  int32_t UninitProduct();
  int32_t CreateContext();

  // A mail on data handles: `payload` holds the request and, on return, the
  // reply payload. Returns the plug-in's mail result or a failure.
  int32_t SendMail2ProductPlugin(uint32_t target, uint32_t mailCode, KORA_DataHandleWrapper& payload);
  // A mail on text: `reply` receives the reply text (empty when none).
  int32_t SendMail2ProductPlugin(uint32_t target, uint32_t mailCode, const std::wstring* request, std::wstring& reply,
                                 bool oneWay);
  // A mail on JSON values, the form the toolbar uses: the reply text is
  // parsed into `reply` (its result records the parse).
  int32_t SendMail2ProductPlugin(uint32_t target, uint32_t mailCode, CJsonValue& request, CJsonValue& reply,
                                 bool oneWay);

  // The product's context shared by every helper of the process.
  static const KORA_Context& ProductContext();

 private:
  uint32_t m_uiProductNumber;
};

}  // namespace Kora

// Tracking IDs, products, contexts and UnInit: every request acts on the
// caller's own client only (Sessions.h).
#include "Handlers.h"
#include "KoraCli.h"
#include "KoraProtocol/Wire.h"
#include "KoraStatus.h"
#include "Sessions.h"

namespace KoraService {

namespace {

using namespace KoraProtocol;
using namespace Kora;

class SessionHandler final : public IHandler {
 public:
  explicit SessionHandler(Sessions& sessions) : m_sessions(sessions) {}

  // The operation is read from the request's name ID. Every branch acts on caller.clientId alone.
  // A reply field is added only when the status is not negative.
  int32_t Handle(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) override {
    uint32_t operation = 0;
    KORA_Msg_GetNameID(request, &operation);
    const std::string& client = caller.clientId;
    switch (operation) {
      case kOpGenerateTrackingId: {
        std::string id;
        const int32_t status = m_sessions.NewTrackingId(client, id);
        if (status >= 0) KORA_Msg_PutString(reply, Name::kTrackingId, id.c_str(), static_cast<uint32_t>(id.size()));
        return status;
      }
      case kOpRegisterProduct: {
        KORA_PRODUCT_INFO product = {};
        // The product record must be present at full size and carry a non-empty name.
        if (!RecordAt(request, Name::kProduct, &product, sizeof(product)) || product.wszName[0] == L'\0') {
          return kBadArgument;
        }
        std::string id;
        const int32_t status = m_sessions.RegisterProduct(client, product, id);
        if (status >= 0) KORA_Msg_PutString(reply, Name::kProductId, id.c_str(), static_cast<uint32_t>(id.size()));
        return status;
      }
      case kOpCreateContext: {
        const std::string product = TextAt(request, Name::kProductId);
        const std::string key = TextAt(request, Name::kContextKey);
        // A product ID must be exactly kIdLength characters. An empty context key lets Sessions
        // make a new one; any other key must also be kIdLength long.
        if (product.size() != kIdLength || (!key.empty() && key.size() != kIdLength)) return kBadArgument;
        KORA_Context context = {};
        const int32_t status = m_sessions.CreateContext(client, product, key, context);
        if (status >= 0) KORA_Msg_PutBinary(reply, Name::kContext, &context, sizeof(context));
        return status;
      }
      case kOpDestroyContext: {
        KORA_Context context = {};
        if (!RecordAt(request, Name::kContext, &context, sizeof(context))) return kBadArgument;
        return m_sessions.DestroyContext(client, context);
      }
      case kOpProductLogOff:
        return m_sessions.LogOff(client, TextAt(request, Name::kProductId));
      case kOpDestroyTrackingId:
        return m_sessions.DestroyTrackingId(client, TextAt(request, Name::kTrackingId));
      // Drops the whole client with its products, contexts and tracking IDs, so IsClientOf refuses
      // the ID afterwards. It succeeds even when the client is already gone.
      case kOpUnInit:
        m_sessions.RemoveClient(client);
        return kSuccess;
      // Any operation this handler does not know.
      default:
        return kBadArgument;
    }
  }

 private:
  Sessions& m_sessions;
};

}  // namespace

std::unique_ptr<IHandler> MakeSessionHandler(Sessions& sessions) {
  return std::unique_ptr<IHandler>(new SessionHandler(sessions));
}

}  // namespace KoraService

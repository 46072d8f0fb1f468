// KORA_CLI_ExecuteCommand on the service side: the command's context must be
// the caller's, its payload goes to the family its command code names, and
// its tracking ID is released when it completes.
#include "Handlers.h"
#include "KoraCli.h"
#include "KoraDataHandleWrapper.h"
#include "KoraProtocol/Wire.h"
#include "KoraStatus.h"
#include "Sessions.h"

namespace KoraService {

namespace {

using namespace KoraProtocol;
using namespace Kora;

// Runs a command's payload through the family its command code names, but only after the sessions
// accept the command's context for the caller's client.
class CommandHandler final : public IHandler {
 public:
  CommandHandler(Sessions& sessions, std::map<uint32_t, std::shared_ptr<IHandler>> families)
      : m_sessions(sessions), m_families(std::move(families)) {}

  // The tracking ID is read before running and released through CommandDone whatever Run returns,
  // so refused and failed commands free it too.
  int32_t Handle(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) override {
    const std::string trackingId = TextAt(request, Name::kTrackingId);
    const int32_t status = Run(caller, request, reply);
    m_sessions.CommandDone(caller.clientId, trackingId);
    return status;
  }

  // Repeats Run's family and payload lookups without the context check; an unknown code or an
  // unreadable payload answers false, so the request stays on a pipe worker, where Run fails it at
  // once.
  bool Waits(KORA_DATA_HANDLE request) const override {
    const auto family = m_families.find(UIntAt(request, Name::kCommand));
    if (family == m_families.end()) return false;
    KORA_DataHandleWrapper payload;
    if (KORA_Msg_GetDataAt(request, UIntAt(request, Name::kPayload), 0, payload.Put()) < 0) return false;
    return family->second->Waits(payload.Get());
  }

 private:
  int32_t Run(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
    KORA_Context context = {};
    // The context must be a binary record of exactly sizeof(KORA_Context) bytes, and it is checked
    // before any family sees the payload.
    if (!RecordAt(request, Name::kContext, &context, sizeof(context))) return kBadArgument;
    const int32_t owned = m_sessions.CheckContext(caller.clientId, context);
    if (owned < 0) return owned;
    const auto family = m_families.find(UIntAt(request, Name::kCommand));
    if (family == m_families.end()) return kBadArgument;
    const uint32_t payloadName = UIntAt(request, Name::kPayload);
    KORA_DataHandleWrapper payload;
    if (KORA_Msg_GetDataAt(request, payloadName, 0, payload.Put()) < 0) return kBadArgument;
    // The answer is named like the request's payload, and the reply records that name under
    // kPayload.
    KORA_DataHandleWrapper answer(payloadName);
    const int32_t status = family->second->Handle(caller, payload.Get(), answer.Get());
    // A failed status or a dropped connection leaves the reply without a payload.
    if (status < 0 || caller.drop) return status;
    KORA_Msg_PutUInt32(reply, Name::kPayload, payloadName);
    KORA_Msg_PutData(reply, answer.Get());
    return status;
  }

  Sessions& m_sessions;
  std::map<uint32_t, std::shared_ptr<IHandler>> m_families;
};

}  // namespace

std::unique_ptr<IHandler> MakeCommandHandler(Sessions& sessions, std::map<uint32_t, std::shared_ptr<IHandler>> families) {
  return std::unique_ptr<IHandler>(new CommandHandler(sessions, std::move(families)));
}

}  // namespace KoraService

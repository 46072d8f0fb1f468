// The mail path through the broker, for low-rights Internet Explorer.
#include <windows.h>

#include "BrokerInterface/BrokerMessages.h"
#include "Tessaly/BrokerClient.h"
#include "CvCommon/DebugLog.h"
#include "Mail.h"
#include "Module.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/KoraTypes.h"

namespace Tessaly {

void BuildBrokerMailRequest(uint32_t mailId, CJsonValue& payload, bool oneWay, CJsonValue& request) {
  request.Member(BrokerMessage::Member::kType).PutInt(BrokerMessage::kMail);
  request.Member(BrokerMessage::Member::kMailId).PutUInt(mailId);
  request.Member(BrokerMessage::Member::kMailData).PutJsonHandle(payload);
  request.Member(BrokerMessage::Member::kMode).PutBool(oneWay);
}

int32_t SendMailToToolbarThroughBroker(uint32_t mailId, CJsonValue& payload, CJsonValue& reply, bool oneWay) {
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"SendMailToToolbarThroughBroker", __LINE__);
  CJsonValue request;
  request.Create();
  BuildBrokerMailRequest(mailId, payload, oneWay, request);
  const ATL::CStringW text(request.StyleText().c_str());
  ATL::CStringW answer;
  const HRESULT hr = CallBroker(ATL::CStringW(ModuleFolders().libraryPath.c_str()), text, answer);
  if (FAILED(hr)) return Kora::kFail;
  if (oneWay) return Kora::kSuccess;
  reply.Parse(answer.GetString());
  return reply.Member(BrokerMessage::Member::kReturnStatus).GetInt();
}

int32_t SendMailToToolbar(uint32_t mailId, CJsonValue& payload, CJsonValue& reply, bool oneWay) {
  return IsBrokerMode() ? SendMailToToolbarThroughBroker(mailId, payload, reply, oneWay)
                        : SendMailToToolbarDirectly(mailId, payload, reply, oneWay);
}

}  // namespace Tessaly

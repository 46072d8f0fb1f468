// The mail path through the broker, for low-rights Internet Explorer.
#include <windows.h>

#include "Tessaly/BrokerClient.h"
#include "CvCommon/DebugLog.h"
#include "Mail.h"
#include "Module.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/KoraTypes.h"

namespace Tessaly {

namespace {
constexpr int32_t kMailMessage = 256;
}  // namespace

int32_t SendMailToToolbarThroughBroker(uint32_t mailId, CJsonValue& payload, CJsonValue& reply, bool oneWay) {
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"SendMailToToolbarThroughBroker", __LINE__);
  CJsonValue request;
  request.Create();
  request.Member(L"MSG_TYPE").PutInt(kMailMessage);
  request.Member(L"SENDMAIL_IN_MAIL_ID").PutUInt(mailId);
  request.Member(L"SENDMAIL_IN_MAIL_DATA").PutJsonHandle(payload);
  request.Member(L"MSG_MODE").PutBool(oneWay);
  const ATL::CStringW text(request.StyleText().c_str());
  ATL::CStringW answer;
  const HRESULT hr = CallBroker(ATL::CStringW(ModuleFolders().libraryPath.c_str()), text, answer);
  if (FAILED(hr)) return Kora::kFail;
  if (oneWay) return Kora::kSuccess;
  reply.Parse(answer.GetString());
  return reply.Member(L"MSG_RETURN_STATUS").GetInt();
}

int32_t SendMailToToolbar(uint32_t mailId, CJsonValue& payload, CJsonValue& reply, bool oneWay) {
  return IsBrokerMode() ? SendMailToToolbarThroughBroker(mailId, payload, reply, oneWay)
                        : SendMailToToolbarDirectly(mailId, payload, reply, oneWay);
}

}  // namespace Tessaly

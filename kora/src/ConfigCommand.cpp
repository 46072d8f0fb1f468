#include "kora/ConfigCommand.h"

#include "KoraCodec/PlatformLog.h"
#include "KoraCodec/UrlFilterRecords.h"

namespace Kora {

// --- one query ---------------------------------------------------------------

KoraPxHelperConfig::KoraPxHelperConfig(const KORA_Context* context, uint32_t action, uint32_t configId,
                                       KORA_DataHandleWrapper& request, KoraGetConfigFn readConfig,
                                       KoraPxHelperConfigCallback& callback) {
  static const wchar_t kModule[] = L"Client Helper Proxy";
  if (context == nullptr || readConfig == nullptr) return;
  KORA_Msg_PutInt32(request.Get(), UrlFilterQuery::Field::kConfigId, static_cast<int32_t>(configId));

  CConfigBatchCommands batch(*context);
  int32_t status = batch.AddCommand(action, configId, request);
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Fail to switch uiConfigActId = " << action << L", asRet = " << status;
    m_iStatus = status;
    return;
  }
  KORA_LOG(kModule, 2) << L"Switch uiConfigActId = " << action << L", uiConfigId = " << configId << L", asRet = "
                       << status;

  KORA_DataHandleWrapper batchHandle;
  status = batch.ToDataHandleWrapper(batchHandle);
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Fail to call  config.ToDataHandleWrapper(), asRet = " << status;
    m_iStatus = status;
    return;
  }
  KORA_LOG(kModule, 2) << L"Call  config.ToDataHandleWrapper(), asRet = " << status;

  KORA_DataHandleWrapper reply;
  status = KORA_Msg_CreateDataHandle(0, reply.Put());
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Fail to call KORA_Msg_CreateDataHandle(), asRet = " << status;
    m_iStatus = status;
    return;
  }
  KORA_LOG(kModule, 2) << L"Call KORA_Msg_CreateDataHandle(), asRet = " << status;

  status = readConfig(context, batchHandle.Get(), reply.Get());
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Fail to call m_fnConfig(), asRet =" << status;
    m_iStatus = status;
    return;
  }
  KORA_LOG(kModule, 2) << L"Call m_fnConfig(), asRet = " << status;

  CConfigBatchCommands answer(reply.Get());
  KORA_DataHandleWrapper result;
  if (CConfigCommand* command = answer.FindCommand(configId)) command->GetComplex(result);
  callback.Parse(result.Get());
  int32_t resultStatus = kSuccess;
  if (KORA_Msg_GetInt32At(result.Get(), UrlFilterQuery::Field::kStatus, 0, &resultStatus) >= 0) {
    m_iStatus = resultStatus;
  }
}

}  // namespace Kora

// KORA_CLI_GetConfig on the service side: the URL-filter queries of a
// configuration batch, answered from "<data>\urlfilter.ini" (one version of
// the file for the whole batch).
#include <cstring>

#include "Handlers.h"
#include "KoraProtocol/Wire.h"
#include "KoraStatus.h"
#include "Sessions.h"
#include "Settings.h"
#include "KoraCodec/ConfigBatch.h"

namespace KoraService {

namespace {

using namespace Kora;
using KoraProtocol::Name::kPayload;

class UrlFilterHandler final : public IHandler {
 public:
  UrlFilterHandler(Sessions& sessions, Settings& settings) : m_sessions(sessions), m_settings(settings) {}

  int32_t Handle(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) override {
    const uint32_t batchName = UIntAt(request, kPayload);
    KORA_DataHandleWrapper batchHandle;
    if (KORA_Msg_GetDataAt(request, batchName, 0, batchHandle.Put()) < 0) return kBadArgument;
    const CConfigBatchCommands asked(batchHandle.Get());
    const int32_t owned = m_sessions.CheckContext(caller.clientId, asked.Context());
    if (owned < 0) return owned;

    const auto settings = m_settings.UrlFilter();
    CConfigBatchCommands answer(asked.Context());
    answer.SetBatchValue(asked.BatchValue());
    for (uint32_t configId : {0x10A80903u, 0x10A80907u, 0x10A8090Bu, 0x10A8090Cu, 0x10A80910u, 0x10A80913u}) {
      CConfigCommand* command = asked.FindCommand(configId);
      if (command == nullptr) continue;
      KORA_DataHandleWrapper query;
      command->GetComplex(query);
      KORA_DataHandleWrapper result(configId == 0x10A80913 ? 0x1007E : 0x10064);
      KORA_Msg_PutInt32(result.Get(), 0x20708, kSuccess);
      Answer(*settings, configId, query.Get(), result.Get());
      answer.AddCommand(command->Action(), configId, result);
    }
    KORA_DataHandleWrapper wire;
    const int32_t status = answer.ToDataHandleWrapper(wire);
    if (status < 0) return status;
    KORA_Msg_PutUInt32(reply, kPayload, ConfigNames::kBatch);
    KORA_Msg_PutData(reply, wire.Get());
    return kSuccess;
  }

 private:
  static void Answer(const KoraServiceStore::UrlFilterTable& settings, uint32_t configId, KORA_DATA_HANDLE query,
                     KORA_DATA_HANDLE r) {
    switch (configId) {
      case 0x10A80903: {
        static const char* const kValues[] = {"SetAOn", "Reason7On", "SetASuspended", "Reason7Suspended",
                                                 "Unused20AE3", "Unused20AE4", "ScoreSuspended", "Unused20AE6",
                                                 "ScoreOn", "ScoreThreshold", "SetBOn", "SetBSuspended"};
        KORA_Msg_PutUInt32(r, 0x20AA6, settings.FilterValue("Value20AA6"));
        KORA_Msg_PutUInt32(r, 0x20ADD, settings.FilterValue("Value20ADD"));
        const std::string groupsA = settings.FilterText("GroupsA").substr(0, 767);
        KORA_Msg_PutString(r, 0x20ADE, groupsA.c_str(), static_cast<uint32_t>(groupsA.size()));
        for (uint32_t i = 0; i < 12; ++i) KORA_Msg_PutUInt32(r, 0x20ADF + i, settings.FilterValue(kValues[i]));
        const std::string groupsB = settings.FilterText("GroupsB").substr(0, 767);
        KORA_Msg_PutString(r, 0x20AEB, groupsB.c_str(), static_cast<uint32_t>(groupsB.size()));
        KORA_Msg_PutUInt32(r, 0x20AEC, settings.FilterValue("Value20AEC"));
        KORA_Msg_PutUInt32(r, 0x20AED, settings.FilterValue("Value20AED"));
        break;
      }
      case 0x10A80907: {
        int32_t capacity = 0;
        KORA_Msg_GetInt32At(query, 0x20A38, 0, &capacity);
        const auto& groups = settings.Groups();
        KORA_Msg_PutUInt32(r, 0x20A38, static_cast<uint32_t>(groups.size()));
        for (size_t i = 0; i < groups.size() && static_cast<int64_t>(i) < capacity; ++i) {
          KORA_DataHandleWrapper group(0x10066);
          const std::string name = groups[i].first.substr(0, 130);
          const std::string codes = groups[i].second.substr(0, 767);
          KORA_Msg_PutString(group.Get(), 0x20A3A, name.c_str(), static_cast<uint32_t>(name.size()));
          KORA_Msg_PutString(group.Get(), 0x20A3B, codes.c_str(), static_cast<uint32_t>(codes.size()));
          KORA_Msg_PutData(r, group.Get());
        }
        break;
      }
      case 0x10A8090B:
      case 0x10A80910: {
        const uint32_t listType = UIntAt(query, 0x207D0);
        KORA_DataHandleWrapper urlRecord;
        char urlText[2085] = {};
        uint32_t length = 0;
        if (KORA_Msg_GetDataAt(query, 0x10065, 0, urlRecord.Put()) >= 0) {
          KORA_Msg_GetBinaryAt(urlRecord.Get(), 0x20AA1, 0, urlText, 2084, &length);
        }
        const std::string url(urlText, strnlen(urlText, sizeof(urlText)));
        using KoraServiceStore::UrlList;
        const UrlList list = configId == 0x10A8090B ? (listType == 1 ? UrlList::kBlacklist : UrlList::kWhitelist)
                                                    : (listType == 2 ? UrlList::kCategoryWhitelist : UrlList::kWtpWhitelist);
        KORA_Msg_PutInt32(r, 0x20ACD, settings.IsListed(list, url) ? 1 : 0);
        break;
      }
      case 0x10A8090C:
        KORA_Msg_PutUInt32(r, 0x208FC, settings.FilterValue("WhitelistMode"));
        break;
      case 0x10A80913:
        KORA_Msg_PutInt32(r, 0x20A2A, static_cast<int32_t>(settings.UucValue("UntestedOn")));
        KORA_Msg_PutInt32(r, 0x20B0C, static_cast<int32_t>(settings.UucValue("UntestedEnabled")));
        KORA_Msg_PutInt32(r, 0x20AF2, static_cast<int32_t>(settings.UucValue("UntestedSuspended")));
        break;
    }
  }

  Sessions& m_sessions;
  Settings& m_settings;
};

}  // namespace

std::unique_ptr<IHandler> MakeUrlFilterHandler(Sessions& sessions, Settings& settings) {
  return std::unique_ptr<IHandler>(new UrlFilterHandler(sessions, settings));
}

}  // namespace KoraService

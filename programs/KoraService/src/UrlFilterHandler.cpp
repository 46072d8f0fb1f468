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
#include "KoraCodec/UrlFilterRecords.h"

namespace KoraService {

namespace {

using namespace Kora;
using namespace Kora::UrlFilterQuery;
using KoraProtocol::Name::kPayload;

// The first `chars` characters of `text`: what the client keeps of a text.
std::string Kept(const std::string& text, size_t chars) { return text.substr(0, chars); }

// Answers the URL-filter queries of a configuration batch. Each asked command gets one result
// record, built from a single settings snapshot.
class UrlFilterHandler final : public IHandler {
 public:
  UrlFilterHandler(Sessions& sessions, Settings& settings) : m_sessions(sessions), m_settings(settings) {}

  // A missing batch, or a context the caller does not own, returns an error before anything is
  // read or written. Commands are answered in the fixed order of the loop below, not in the order
  // the client sent them.
  int32_t Handle(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) override {
    const uint32_t batchName = UIntAt(request, kPayload);
    KORA_DataHandleWrapper batchHandle;
    if (KORA_Msg_GetDataAt(request, batchName, 0, batchHandle.Put()) < 0) return kBadArgument;
    const CConfigBatchCommands asked(batchHandle.Get());
    // A negative status from the session check goes back to the client unchanged.
    const int32_t owned = m_sessions.CheckContext(caller.clientId, asked.Context());
    if (owned < 0) return owned;

    // The snapshot is taken once, before the loop. A reload that swaps the table mid-batch then
    // cannot give two commands answers from different versions.
    const auto settings = m_settings.UrlFilter();
    CConfigBatchCommands answer(asked.Context());
    answer.SetBatchValue(asked.BatchValue());
    for (uint32_t configId : {kReadConfig, kReadCategoryGroup, kIsRecordExisted, kReadWhitelistConfig,
                              kIsUrlInWhitelist, kReadUucConfig}) {
      // Config IDs the client did not ask for are skipped, so the reply holds only the commands
      // that were asked.
      CConfigCommand* command = asked.FindCommand(configId);
      if (command == nullptr) continue;
      KORA_DataHandleWrapper query;
      command->GetComplex(query);
      // The UUC query answers in its own record kind; every other query shares the query record.
      // The status is set to success before Answer fills the rest, and no path below changes it.
      KORA_DataHandleWrapper result(configId == kReadUucConfig ? Record::kUucResult : Record::kQuery);
      KORA_Msg_PutInt32(result.Get(), Field::kStatus, kSuccess);
      Answer(*settings, configId, query.Get(), result.Get());
      answer.AddCommand(command->Action(), configId, result);
    }
    KORA_DataHandleWrapper wire;
    // When the batch cannot be encoded, its status is returned and the reply is left without a
    // payload.
    const int32_t status = answer.ToDataHandleWrapper(wire);
    if (status < 0) return status;
    KORA_Msg_PutUInt32(reply, kPayload, ConfigNames::kBatch);
    KORA_Msg_PutData(reply, wire.Get());
    return kSuccess;
  }

 private:
  // Fills `r` for one config ID. A name missing from the file reads as 0 or as an empty text.
  static void Answer(const KoraServiceStore::UrlFilterTable& settings, uint32_t configId, KORA_DATA_HANDLE query,
                     KORA_DATA_HANDLE r) {
    switch (configId) {
      case kReadConfig: {
        static const char* const kValues[] = {"SetAOn", "Reason7On", "SetASuspended", "Reason7Suspended",
                                                 "Unused20AE3", "Unused20AE4", "ScoreSuspended", "Unused20AE6",
                                                 "ScoreOn", "ScoreThreshold", "SetBOn", "SetBSuspended"};
        // Switch i goes to field kFirstSwitch + i. For example, i = 9 sends "ScoreThreshold" as
        // kFirstSwitch + 9, so the order of kValues must match the field order.
        static_assert(sizeof(kValues) / sizeof(kValues[0]) == kSwitchCount, "one setting per switch");
        KORA_Msg_PutUInt32(r, Field::kValue20AA6, settings.FilterValue("Value20AA6"));
        KORA_Msg_PutUInt32(r, Field::kValue20ADD, settings.FilterValue("Value20ADD"));
        const std::string groupsA = Kept(settings.FilterText("GroupsA"), kGroupListChars);
        KORA_Msg_PutString(r, Field::kGroupsA, groupsA.c_str(), static_cast<uint32_t>(groupsA.size()));
        for (uint32_t i = 0; i < kSwitchCount; ++i) {
          KORA_Msg_PutUInt32(r, Field::kFirstSwitch + i, settings.FilterValue(kValues[i]));
        }
        const std::string groupsB = Kept(settings.FilterText("GroupsB"), kGroupListChars);
        KORA_Msg_PutString(r, Field::kGroupsB, groupsB.c_str(), static_cast<uint32_t>(groupsB.size()));
        KORA_Msg_PutUInt32(r, Field::kValue20AEC, settings.FilterValue("Value20AEC"));
        KORA_Msg_PutUInt32(r, Field::kValue20AED, settings.FilterValue("Value20AED"));
        break;
      }
      case kReadCategoryGroup: {
        // The client's kCount is how many group records it can take. If it is absent or negative,
        // no group is sent.
        int32_t capacity = 0;
        KORA_Msg_GetInt32At(query, Field::kCount, 0, &capacity);
        const auto& groups = settings.Groups();
        // The count is always the total number of groups, even when fewer are sent. For example, 5
        // groups with capacity 3 gives count 5 and three group records.
        KORA_Msg_PutUInt32(r, Field::kCount, static_cast<uint32_t>(groups.size()));
        for (size_t i = 0; i < groups.size() && static_cast<int64_t>(i) < capacity; ++i) {
          KORA_DataHandleWrapper group(Record::kGroup);
          const std::string name = Kept(groups[i].first, kGroupNameChars);
          const std::string codes = Kept(groups[i].second, kGroupListChars);
          KORA_Msg_PutString(group.Get(), Field::kGroupName, name.c_str(), static_cast<uint32_t>(name.size()));
          KORA_Msg_PutString(group.Get(), Field::kGroupCategories, codes.c_str(), static_cast<uint32_t>(codes.size()));
          KORA_Msg_PutData(r, group.Get());
        }
        break;
      }
      case kIsRecordExisted:
      case kIsUrlInWhitelist: {
        const uint32_t listType = UIntAt(query, Field::kListType);
        KORA_DataHandleWrapper urlRecord;
        // GetBinaryAt copies at most kListUrlBytes, so the last byte stays zero and strnlen always
        // stops inside the buffer. A missing URL record leaves the url empty, and an embedded NUL
        // cuts it short.
        char urlText[kListUrlBytes + 1] = {};  // a NUL after the longest text the client sends
        uint32_t length = 0;
        if (KORA_Msg_GetDataAt(query, Record::kUrl, 0, urlRecord.Put()) >= 0) {
          KORA_Msg_GetBinaryAt(urlRecord.Get(), Field::kUrlText, 0, urlText, kListUrlBytes, &length);
        }
        const std::string url(urlText, strnlen(urlText, sizeof(urlText)));
        using KoraServiceStore::UrlList;
        // For kIsRecordExisted, any list type other than kBlacklist means the whitelist. For
        // kIsUrlInWhitelist, anything other than kCategoryWhitelist means the WTP whitelist.
        const UrlList list =
            configId == kIsRecordExisted
                ? (listType == kBlacklist ? UrlList::kBlacklist : UrlList::kWhitelist)
                : (listType == kCategoryWhitelist ? UrlList::kCategoryWhitelist : UrlList::kWtpWhitelist);
        KORA_Msg_PutInt32(r, Field::kFound, settings.IsListed(list, url) ? 1 : 0);
        break;
      }
      case kReadWhitelistConfig:
        KORA_Msg_PutUInt32(r, Field::kWhitelistMode, settings.FilterValue("WhitelistMode"));
        break;
      case kReadUucConfig:
        KORA_Msg_PutInt32(r, Field::kUntestedOn, static_cast<int32_t>(settings.UucValue("UntestedOn")));
        KORA_Msg_PutInt32(r, Field::kUntestedEnabled, static_cast<int32_t>(settings.UucValue("UntestedEnabled")));
        KORA_Msg_PutInt32(r, Field::kUntestedSuspended, static_cast<int32_t>(settings.UucValue("UntestedSuspended")));
        break;
    }
  }

  // Both are references, so the sessions and settings must outlive the handler.
  Sessions& m_sessions;
  Settings& m_settings;
};

}  // namespace

std::unique_ptr<IHandler> MakeUrlFilterHandler(Sessions& sessions, Settings& settings) {
  return std::unique_ptr<IHandler>(new UrlFilterHandler(sessions, settings));
}

}  // namespace KoraService

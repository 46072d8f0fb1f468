/*
 * Reads pieces of the user's URL-filter settings, and whether a URL is on a list, from the
 * service, one read query each. Each public query builds a request record and passes it to
 * RunQuery together with a lambda. RunQuery wraps the lambda in a KoraPxHelperConfigCallback and
 * runs a KoraPxHelperConfig through KORA_CLI_GetConfig. The lambda then copies fields from the
 * result handle into the caller's output. The single-value queries reset their output before
 * running, so a query whose parse step never runs leaves zeros or false behind. ReadNarrowText and
 * ReadRawBytes copy strings and binary values into fixed buffers, cutting oversized values through
 * a temporary whole copy.
 */
#include "cvpxy_HelperConfigUrlFiltering.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cvpxy_HelperCommon.h"
#include "kora/ConfigCommand.h"
#include "KoraCodec/KoraTypes.h"

namespace Kora {

namespace {

using namespace UrlFilterQuery;

// One query's parse step.
template <typename Reader>
class KoraPxHelperConfigExtraResults final : public KoraPxHelperConfigCallback {
 public:
  // Keeps only a reference to the reader, so the reader has to outlive the callback; RunQuery
  // keeps both on its own stack for the whole query.
  explicit KoraPxHelperConfigExtraResults(Reader& reader) : m_reader(reader) {}
  // The parse step is the reader itself: the result handle is handed over as it comes.
  void Parse(KORA_DATA_HANDLE result) override { m_reader(result); }

 private:
  Reader& m_reader;
};

// The configuration test shows the reader has already run when the KoraPxHelperConfig constructor
// returns, so the outputs are filled by the time Status() is read.
template <typename Reader>
int32_t RunQuery(const KORA_Context* context, uint32_t configId, KORA_DataHandleWrapper& request, Reader reader) {
  KoraPxHelperConfigExtraResults<Reader> callback(reader);
  const KoraPxHelperConfig query(context, kReadAction, configId, request, KORA_CLI_GetConfig, callback);
  return query.Status();
}

// The read's status is not checked, and value starts at 0 so that a read which writes nothing
// yields 0.
uint32_t ReadUInt(KORA_DATA_HANDLE h, uint32_t name) {
  uint32_t value = 0;
  KORA_Msg_GetUInt32At(h, name, 0, &value);
  return value;
}

// Any nonzero int32 counts as true; a field that is not read stays 0 and gives false.
bool ReadFlag(KORA_DATA_HANDLE h, uint32_t name) {
  int32_t value = 0;
  KORA_Msg_GetInt32At(h, name, 0, &value);
  return value != 0;
}

// The URL record of a list query: the text as kListUrlBytes NUL-padded bytes.
bool PutUrlRecord(KORA_DATA_HANDLE request, const char* url) {
  // Zero-initialised: after at most kListUrlChars characters are copied, the rest stays NUL, and
  // the record always carries all kListUrlBytes bytes.
  char text[kListUrlBytes] = {};
  std::memcpy(text, url, ::strnlen(url, kListUrlChars));
  KORA_DataHandleWrapper record(Record::kUrl);
  // The && chain stops at the first failing put, so a record is added to `request` only when both
  // of its fields went in.
  return !record.IsEmpty() && KORA_Msg_PutUInt32(record.Get(), Field::kVersion, 0) >= 0 &&
         KORA_Msg_PutBinary(record.Get(), Field::kUrlText, text, sizeof(text)) >= 0 &&
         KORA_Msg_PutData(request, record.Get()) >= 0;
}

// A list query: whether `url` is on the list the service picks by
// `listType` under `configId`.
int32_t AskList(const KORA_Context* context, uint32_t configId, uint32_t listType, const char* url, bool* found) {
  // `found` is checked before anything else, so a null output returns kNullOutput even with a null
  // URL (test CategoryGroupReads).
  if (found == nullptr) return kNullOutput;
  *found = false;
  KORA_DataHandleWrapper request(Record::kQuery);
  if (request.IsEmpty() || url == nullptr || KORA_Msg_PutUInt32(request.Get(), Field::kListType, listType) < 0 ||
      !PutUrlRecord(request.Get(), url)) {
    return kBadArgument;
  }
  // `*found` changes only if the parse step runs; after a failed query it stays false from the
  // reset above.
  return RunQuery(context, configId, request, [found](KORA_DATA_HANDLE result) {
    *found = ReadFlag(result, Field::kFound);
  });
}

}  // namespace

// With capacity 0 nothing is written, not even a terminator; otherwise the buffer is "" before any
// read, so every early return leaves it empty.
void ReadNarrowText(KORA_DATA_HANDLE h, uint32_t name, uint32_t index, char* buffer, size_t capacity) {
  if (capacity == 0) return;
  buffer[0] = '\0';
  uint32_t length = 0;
  // The first call only asks for the length. The length counts the terminator, so a value of 1 or
  // less means an empty string or none.
  if (KORA_Msg_GetStringAt(h, name, index, nullptr, 0, &length) < 0 || length <= 1) return;
  if (length <= capacity) {
    KORA_Msg_GetStringAt(h, name, index, buffer, static_cast<uint32_t>(capacity), &length);
    return;
  }
  // A string longer than the buffer is read whole, then cut. Example: capacity 40 and a
  // 60-character string give length 61; the first 39 characters are copied and buffer[39] becomes
  // NUL.
  std::string whole(length, '\0');
  if (KORA_Msg_GetStringAt(h, name, index, &whole[0], length, &length) < 0) return;
  std::memcpy(buffer, whole.data(), capacity - 1);
  buffer[capacity - 1] = '\0';
}

// Returns 0 for a missing, empty or unreadable value. Otherwise it returns the bytes copied:
// length when the value fits, else capacity.
uint32_t ReadRawBytes(KORA_DATA_HANDLE h, uint32_t name, void* buffer, size_t capacity) {
  uint32_t length = 0;
  if (KORA_Msg_GetBinaryAt(h, name, 0, nullptr, 0, &length) < 0 || length == 0) return 0;
  if (length <= capacity) {
    return KORA_Msg_GetBinaryAt(h, name, 0, buffer, static_cast<uint32_t>(capacity), &length) < 0 ? 0 : length;
  }
  std::string whole(length, '\0');
  if (KORA_Msg_GetBinaryAt(h, name, 0, &whole[0], length, &length) < 0) return 0;
  // Example: a 2-byte value with capacity 1 copies only the first byte, and 1 is returned.
  std::memcpy(buffer, whole.data(), capacity);
  return static_cast<uint32_t>(capacity);
}

// `*config` is reset before the query, so a failed read hands back all-zero settings and empty
// group strings.
int32_t KoraPxUrlfReadConfig_OffLine(const wchar_t* /*path*/, const KORA_Context* context, _KoraPxUrlfConfig* config) {
  if (config == nullptr) return kNullOutput;
  *config = _KoraPxUrlfConfig();
  KORA_DataHandleWrapper request(Record::kQuery);
  return RunQuery(context, kReadConfig, request, [config](KORA_DATA_HANDLE r) {
    config->uiValue20AA6 = ReadUInt(r, Field::kValue20AA6);
    config->uiValue20ADD = ReadUInt(r, Field::kValue20ADD);
    ReadNarrowText(r, Field::kGroupsA, 0, config->szBlockGroupsA, sizeof(config->szBlockGroupsA));
    // The order of these pointers must follow the switch fields' IDs from kFirstSwitch upward. The
    // loop below reads field kFirstSwitch + i into entry i. The static_assert checks only the
    // count, not the order.
    uint32_t* const switches[] = {&config->uiSetAOn,         &config->uiReason7On,     &config->uiSetASuspended,
                                  &config->uiReason7Suspended, &config->uiValue20AE3,  &config->uiValue20AE4,
                                  &config->uiScoreSuspended,  &config->uiValue20AE6,    &config->uiScoreOn,
                                  &config->uiScoreThreshold,  &config->uiSetBOn,        &config->uiSetBSuspended};
    static_assert(sizeof(switches) / sizeof(switches[0]) == kSwitchCount, "one output per switch");
    for (uint32_t i = 0; i < kSwitchCount; ++i) *switches[i] = ReadUInt(r, Field::kFirstSwitch + i);
    ReadNarrowText(r, Field::kGroupsB, 0, config->szBlockGroupsB, sizeof(config->szBlockGroupsB));
    config->uiValue20AEC = ReadUInt(r, Field::kValue20AEC);
    config->uiValue20AED = ReadUInt(r, Field::kValue20AED);
  });
}

// A null `groups` makes the capacity 0, and a negative `*count` is clamped to 0; the capacity is
// also what the request tells the service.
int32_t KoraPxUrlfReadCategoryGroup(const KORA_Context* context, _KoraPxUrlCategoryGroup* groups, int32_t* count) {
  if (count == nullptr) return kNullOutput;
  const int32_t capacity = groups == nullptr ? 0 : std::max(*count, 0);
  KORA_DataHandleWrapper request(Record::kQuery);
  KORA_Msg_PutInt32(request.Get(), Field::kCount, capacity);
  uint32_t available = 0;
  const int32_t status = RunQuery(context, kReadCategoryGroup, request, [&](KORA_DATA_HANDLE r) {
    available = ReadUInt(r, Field::kCount);
    // Example: 3 groups with `*count` 2 fill groups[0] and groups[1]. `*count` then becomes 3 and
    // the call returns kBufferTooSmall, while groups[2] is not touched.
    const uint32_t fits = std::min(available, static_cast<uint32_t>(capacity));
    for (uint32_t i = 0; i < fits; ++i) {
      groups[i] = _KoraPxUrlCategoryGroup();
      KORA_DataHandleWrapper group;
      // A group that cannot be read stays the default record set just above, and the loop goes on
      // with the next one.
      if (KORA_Msg_GetDataAt(r, Record::kGroup, i, group.Put()) < 0) continue;
      ReadNarrowText(group.Get(), Field::kGroupName, 0, groups[i].szName, sizeof(groups[i].szName));
      ReadNarrowText(group.Get(), Field::kGroupCategories, 0, groups[i].szCategories, sizeof(groups[i].szCategories));
    }
  });
  *count = static_cast<int32_t>(std::min<uint32_t>(available, 0x7FFFFFFF));
  if (status < 0) return status;
  // With no buffer the result is kBufferTooSmall whenever the query itself succeeded, even if no
  // group exists.
  return groups == nullptr || available > static_cast<uint32_t>(capacity) ? kBufferTooSmall : status;
}

int32_t KoraPxUrlfIsRecordExisted(const KORA_Context* context, bool* found, uint32_t listType, const char* url) {
  return AskList(context, kIsRecordExisted, listType, url, found);
}

// `*mode` is 0 unless the query's parse step sets it.
int32_t KoraPxUrlfReadWhitelistConfig(const KORA_Context* context, uint32_t* mode) {
  if (mode == nullptr) return kNullOutput;
  *mode = 0;
  KORA_DataHandleWrapper request(Record::kQuery);
  return RunQuery(context, kReadWhitelistConfig, request,
                  [mode](KORA_DATA_HANDLE r) { *mode = ReadUInt(r, Field::kWhitelistMode); });
}

int32_t KoraPxUrlfIsUrlInWhitelist(const KORA_Context* context, uint32_t whitelistType, const char* url,
                                   bool* found) {
  return AskList(context, kIsUrlInWhitelist, whitelistType, url, found);
}

// The three flags stay false unless the parse step runs.
int32_t KoraPxUrlfReadUucConfig(const KORA_Context* context, _KoraPxUrlfUucConfig* config) {
  if (config == nullptr) return kNullOutput;
  *config = _KoraPxUrlfUucConfig();
  KORA_DataHandleWrapper request(Record::kQuery);
  return RunQuery(context, kReadUucConfig, request, [config](KORA_DATA_HANDLE r) {
    config->bUntestedOn = ReadFlag(r, Field::kUntestedOn);
    config->bUntestedEnabled = ReadFlag(r, Field::kUntestedEnabled);
    config->bUntestedSuspended = ReadFlag(r, Field::kUntestedSuspended);
  });
}

}  // namespace Kora

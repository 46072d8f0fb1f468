// The URL-filter queries: each reads one piece of the user's URL-filter
// settings from the Kora service as a configuration batch of one read
// command (KoraPxHelperConfig) under the caller's context.
//
// Every query returns the service's status for it (negative: failed) and
// 0xE00A0003 when its output is null. Lines go to "Client Helper Proxy".
// Any thread; a query keeps no state.
#pragma once

#include <cstdint>

#include "KoraCli.h"
#include "KoraCodec/UrlFilterRecords.h"
#include "UrlFilterRules.h"

namespace Kora {

// The queries' IDs and records: KoraCodec/UrlFilterRecords.h. The statuses
// below are the client's own.
namespace UrlFilterQuery {
constexpr int32_t kNoAnswer = static_cast<int32_t>(0xE00A0001);
constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0xE00A0002);
constexpr int32_t kNullOutput = static_cast<int32_t>(0xE00A0003);
}  // namespace UrlFilterQuery

// `path` (an off-line configuration file) is not used: the configuration is
// the service's.
int32_t KoraPxUrlfReadConfig_OffLine(const wchar_t* path, const KORA_Context* context, _KoraPxUrlfConfig* config);

// With `groups` null only the number of groups is read into `count`
// (0xE00A0002 then, unless the query failed). With a buffer of `count`
// records, the groups that fit are read and `count` becomes the service's
// number of groups; 0xE00A0002 when that is more than fitted.
int32_t KoraPxUrlfReadCategoryGroup(const KORA_Context* context, _KoraPxUrlCategoryGroup* groups, int32_t* count);

// Whether `url` (NUL-terminated) is on the whitelist or blacklist
// (UrlFilterQuery::ListType).
int32_t KoraPxUrlfIsRecordExisted(const KORA_Context* context, bool* found, uint32_t listType, const char* url);

int32_t KoraPxUrlfReadWhitelistConfig(const KORA_Context* context, uint32_t* mode);

// Whether `url` is on the whitelist of `whitelistType`
// (UrlFilterQuery::WhitelistType).
int32_t KoraPxUrlfIsUrlInWhitelist(const KORA_Context* context, uint32_t whitelistType, const char* url,
                                   bool* found);

int32_t KoraPxUrlfReadUucConfig(const KORA_Context* context, _KoraPxUrlfUucConfig* config);

}  // namespace Kora

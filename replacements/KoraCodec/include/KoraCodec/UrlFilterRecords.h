// The URL rating command and the URL-filter queries as they travel between
// the URL security adapter (kora/, which asks) and the Kora service (which
// answers): command and query IDs, the records' name IDs and the name IDs of
// the values in them. One vocabulary for both ends.
//
// A name ID means something only in its record: 0x20708 is a rating's value
// in a rating record and a query's status in a query's result record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kora {

// Command 0x20E00016: a batch of URLs, answered with one rating record per
// URL, in order.
namespace UrlRating {

constexpr uint32_t kCommand = 0x20E00016;

namespace Record {
constexpr uint32_t kBatch = 0x10014;        // the command's payload: kCount, then kCount kUrl records
constexpr uint32_t kUrl = 0x101BA;          // one URL to rate
constexpr uint32_t kRating = 0x101B8;       // one URL's rating, in the reply (after kCount)
constexpr uint32_t kRatingExtra = 0x101B9;  // nested in kRating
}  // namespace Record

namespace Field {
constexpr uint32_t kVersion = 0x20001;      // kUrl, kRating: 0
constexpr uint32_t kRequestType = 0x207D0;  // kUrl
constexpr uint32_t kValue = 0x20708;        // kRating
constexpr uint32_t kCount = 0x20A38;        // kBatch and the reply: records; kRating: category codes
constexpr uint32_t kScheme = 0x20A56;       // kUrl: 0 http, 1 https, 2 ftp, 3 ftps
constexpr uint32_t kPort = 0x20A92;         // kUrl: 2 bytes, little-endian
constexpr uint32_t kExtraValue = 0x20A96;   // kRatingExtra
constexpr uint32_t kStatus = 0x20AA0;       // kRating: non-negative when rated
constexpr uint32_t kScore = 0x20AA7;        // kRating: 1 byte
constexpr uint32_t kText = 0x20AA9;         // kUrl: the request's text; kRatingExtra: a text
constexpr uint32_t kHost = 0x20B07;         // kUrl
constexpr uint32_t kPath = 0x20B08;         // kUrl: from the first slash on
constexpr uint32_t kCategories = 0x20B09;   // kRating: category code bytes
constexpr uint32_t kData = 0x20B0A;         // kRating: bytes
constexpr uint32_t kReason7 = 0x20B0B;      // kRating: the reason-7 flag
}  // namespace Field

}  // namespace UrlRating

// The URL-filter queries: each is one read command of a configuration batch
// (KoraCodec/ConfigBatch.h) sent through KORA_CLI_GetConfig, its complex
// value a query record; the answer's command for the same ID holds the
// result record.
namespace UrlFilterQuery {

// The configuration IDs of the queries.
constexpr uint32_t kReadConfig = 0x10A80903;
constexpr uint32_t kReadCategoryGroup = 0x10A80907;
constexpr uint32_t kIsRecordExisted = 0x10A8090B;
constexpr uint32_t kReadWhitelistConfig = 0x10A8090C;
constexpr uint32_t kIsUrlInWhitelist = 0x10A80910;
constexpr uint32_t kReadUucConfig = 0x10A80913;
// The batch action every query is sent with (a read).
constexpr uint32_t kReadAction = 4;

namespace Record {
constexpr uint32_t kQuery = 0x10064;       // a query's own values; also every result but kReadUucConfig's
constexpr uint32_t kUrl = 0x10065;         // nested in kQuery of the list queries
constexpr uint32_t kGroup = 0x10066;       // one category group, in kReadCategoryGroup's result
constexpr uint32_t kUucResult = 0x1007E;   // kReadUucConfig's result
}  // namespace Record

namespace Field {
constexpr uint32_t kVersion = 0x20001;           // kUrl: 0
constexpr uint32_t kListType = 0x207D0;          // kQuery of the list queries: ListType or WhitelistType
constexpr uint32_t kStatus = 0x20708;            // every result: the query's status
constexpr uint32_t kWhitelistMode = 0x208FC;     // kReadWhitelistConfig: WhitelistMode
constexpr uint32_t kUntestedOn = 0x20A2A;        // kReadUucConfig
constexpr uint32_t kCount = 0x20A38;             // kReadCategoryGroup: groups room asked, groups there are
constexpr uint32_t kGroupName = 0x20A3A;         // kGroup
constexpr uint32_t kGroupCategories = 0x20A3B;   // kGroup: comma-separated hexadecimal codes
constexpr uint32_t kConfigId = 0x20A86;          // kQuery: the query's configuration ID
constexpr uint32_t kUrlText = 0x20AA1;           // kUrl: kListUrlBytes bytes, NUL-padded
constexpr uint32_t kValue20AA6 = 0x20AA6;        // kReadConfig
constexpr uint32_t kFound = 0x20ACD;             // the list queries: 1 when listed
constexpr uint32_t kValue20ADD = 0x20ADD;        // kReadConfig
constexpr uint32_t kGroupsA = 0x20ADE;           // kReadConfig: comma-separated group names
constexpr uint32_t kFirstSwitch = 0x20ADF;       // kReadConfig: kSwitchCount values from here on
constexpr uint32_t kGroupsB = 0x20AEB;           // kReadConfig
constexpr uint32_t kValue20AEC = 0x20AEC;        // kReadConfig
constexpr uint32_t kValue20AED = 0x20AED;        // kReadConfig
constexpr uint32_t kUntestedSuspended = 0x20AF2; // kReadUucConfig
constexpr uint32_t kUntestedEnabled = 0x20B0C;   // kReadUucConfig
}  // namespace Field

// kReadConfig's switches, 0x20ADF to 0x20AEA.
constexpr uint32_t kSwitchCount = 12;
// The URL text of the list queries: at most kListUrlChars characters, sent
// as kListUrlBytes NUL-padded bytes.
constexpr size_t kListUrlChars = 2083;
constexpr size_t kListUrlBytes = kListUrlChars + 1;
// The longest texts the client keeps (without their NUL): a group's name,
// and a list of group names or of category codes.
constexpr size_t kGroupNameChars = 130;
constexpr size_t kGroupListChars = 767;

// kIsRecordExisted's list.
enum ListType : uint32_t { kWhitelist = 0, kBlacklist = 1 };
// kIsUrlInWhitelist's list.
enum WhitelistType : uint32_t { kWtpWhitelist = 1, kCategoryWhitelist = 2 };
// How the whitelist is checked (kReadWhitelistConfig): by kIsRecordExisted,
// or by kIsUrlInWhitelist of both types.
enum WhitelistMode : uint32_t { kWhitelistByList = 1, kWhitelistByTypes = 2 };

}  // namespace UrlFilterQuery

}  // namespace Kora

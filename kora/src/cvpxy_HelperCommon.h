// The evaluation behind the URL security adapter: reads the user's URL-filter
// settings, checks each URL against the white- and blacklists, sends the rest
// to the service in one rating command and decides each URL.
//
// Reasons (verdict in brackets):
//   0 [allow] rated, no filter applies      6 [block] a category in set B
//   1 [allow] on the whitelist              7 [block] the rating's reason-7 flag
//   2-4 [allow] rating status 0xE00E0002-4  8 [block] a category in set A
//   5 [block] on the blacklist              9 [block] score below the threshold
//  10 [block] untested (71) with the untested filter on
//  11 [unknown] not decided
//
// Lines go to "Client Helper Proxy". No lock: every call works under the
// caller's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KoraCodec/UrlFilterRecords.h"
#include "kora/KORA_ZK_ProxyAdapter.h"
#include "UrlFilterRules.h"

namespace Kora {

// Decides every request under `context` (see the header comment).
int32_t KoraPxEvaluateUrls(const KORA_Context* context, const std::vector<KoraPxUrlRequest>& requests,
                           std::vector<KoraPxUrlResult>& results);

// Decides the entries the list checks left undecided: each undecided entry
// of `results`, in order, takes the next rating record (0x101B8) of the
// rating command's `reply` and is decided by `filters`. Entries left without a record (fewer records than URLs sent, or
// a record without a rating status) stay undecided, and one error line says
// how many; records beyond the URLs sent are ignored. `undecided` is the
// number of URLs sent, for that line.
void KoraPxApplyRatings(KORA_DATA_HANDLE reply, const UrlFilter::Filters& filters,
                        std::vector<KoraPxUrlResult>& results, uint32_t undecided);

// The list-check text of a request: "http://" for scheme 0, "https://" for
// any other, then host and path; at most 2,083 characters.
std::string ListUrlText(const KoraPxUrlRequest& request);

// Reads the narrow string at `name`/`index` into buffer[capacity], cut to
// capacity-1 characters; empty when there is none.
void ReadNarrowText(KORA_DATA_HANDLE h, uint32_t name, uint32_t index, char* buffer, size_t capacity);
// Reads at most `capacity` bytes of the binary value at `name`; the count read.
uint32_t ReadRawBytes(KORA_DATA_HANDLE h, uint32_t name, void* buffer, size_t capacity);

}  // namespace Kora

// Names and meanings of the statuses the host program shows: the Kora
// service platform's (KoraStatus.h and the product plug-in's), and the COM
// results of a call to the broker.
#pragma once

#include <cstdint>
#include <string>

namespace Host {

struct StatusName {
  uint32_t value;
  const wchar_t* name;
  const wchar_t* meaning;
};

// Every Kora status the host names, in the order of the README's table.
extern const StatusName kKoraStatuses[];
extern const size_t kKoraStatusCount;

// "0xE0FF0021 NotRunning (the Kora service is not running, or the
// connection to it broke)"; "0x...." alone for a status without a name.
std::wstring DescribeStatus(int32_t status);
// The same for an HRESULT of a call to the broker.
std::wstring DescribeBrokerResult(int32_t result);

// True when `status` says the service could not be used at all (not
// running, refused the client, no client helper): exit code 2, not 3.
bool IsUnreachableStatus(int32_t status);

}  // namespace Host

/*
 * Turns 32-bit status numbers into readable text by looking them up in two fixed tables: one of
 * Kora service and product plug-in statuses, exported for other host code, and one of broker COM
 * results, kept private. Both lookups share one formatter that always shows the number in hex and
 * adds the name and meaning when a row matches. IsUnreachableStatus sorts service statuses into
 * the host's exit codes: 2 when the service could not be used, otherwise the caller's own choice.
 */
#include "StatusNames.h"

#include <cwchar>

#include "KoraStatus.h"

namespace Host {

// Values are stored unsigned, as they are written in hex; DescribeStatus casts the signed status
// before comparing, so 0xE0FF0021 matches even though it arrives as a negative int32_t.
const StatusName kKoraStatuses[] = {
    {0x20FF0000, L"Success", L"done"},
    {0x20FF000E, L"AlreadyInitialized", L"the client library was initialised already (a success)"},
    {0xE0FF0001, L"Fail", L"the request failed (for a certificate check: the site was not reached)"},
    {0xE0FF0005, L"NoHelper", L"no product client helper, or the client library is not initialised"},
    {0xE0FF0007, L"BadArgument", L"the request was refused as malformed"},
    {0xE0FF0021, L"NotRunning", L"the Kora service is not running, or the connection to it broke"},
    {0xE0FF0022, L"Refused", L"the Kora service refused the client's handshake"},
    {0xE0FF0031, L"Busy", L"the service or the plug-in is busy; try again"},
    {0xE012003D, L"NotRegistered", L"the product is not registered with the service (it re-registers on the next call)"},
    {0xE0190016, L"OutOfMemory", L"out of memory"},
    {0xE0110003, L"NotInitialized", L"the product client helper did not start (the service is not running or the "
                                     L"code-integrity check failed)"},
    {0xE0110004, L"WrongState", L"the product client helper is in the wrong state for the call"},
    {0xE0110005, L"ForeignContext", L"the context belongs to another product client helper"},
    {0xE06A0001, L"NoMailHandler", L"the product plug-in has no handler for this mail ID"},
    {0xE06A0002, L"MalformedMail", L"the product plug-in refused the mail's data (missing member or value out of "
                                   L"range)"},
    {0xE06A0003, L"StoreFailed", L"the product plug-in could not store the value"},
};
// Derived from the array's size, so a row added above needs no other change here.
const size_t kKoraStatusCount = sizeof(kKoraStatuses) / sizeof(kKoraStatuses[0]);

namespace {

const StatusName kBrokerResults[] = {
    {0x00000000, L"S_OK", L"done"},
    {0x00000001, L"S_FALSE", L"the dispatcher answered 0: the request failed in the broker's process"},
    {0x80070005, L"E_ACCESSDENIED", L"the broker refused the library path (it runs only its installed Tessaly.dll)"},
    {0x80070057, L"E_INVALIDARG", L"the broker refused the request (too long)"},
    {0x80040154, L"REGDB_E_CLASSNOTREG", L"the broker is not registered (TessalyBroker.exe /RegServer)"},
    {0x80080005, L"CO_E_SERVER_EXEC_FAILURE", L"the broker program could not be started"},
    {0x800706BA, L"RPC_S_SERVER_UNAVAILABLE", L"the broker went away"},
    {0x8001010A, L"RPC_E_SERVERCALL_RETRYLATER", L"the broker is busy; try again"},
    {0x80004005, L"E_FAIL", L"the call failed"},
};

// Linear search in which the first matching row wins. An unknown value gives the hex alone, for
// example "0x12345678". The 16-character buffer holds "0x", eight digits and the terminator with
// room to spare.
std::wstring Describe(uint32_t value, const StatusName* table, size_t count) {
  wchar_t number[16];
  swprintf(number, 16, L"0x%08X", value);
  for (size_t i = 0; i < count; ++i) {
    if (table[i].value == value) return std::wstring(number) + L" " + table[i].name + L" (" + table[i].meaning + L")";
  }
  return number;
}

}  // namespace

std::wstring DescribeStatus(int32_t status) {
  // The cast keeps every bit, so a negative service status such as 0xE0FF0021 becomes the unsigned
  // value the table holds.
  return Describe(static_cast<uint32_t>(status), kKoraStatuses, kKoraStatusCount);
}

std::wstring DescribeBrokerResult(int32_t result) {
  // The count is worked out here because kBrokerResults has no exported count beside it.
  return Describe(static_cast<uint32_t>(result), kBrokerResults, sizeof(kBrokerResults) / sizeof(kBrokerResults[0]));
}

// These statuses give exit 2 (unreachable) in the callers, and anything else gives 3. The literal
// 0xE0110003 is the value of the NotInitialized row in kKoraStatuses.
bool IsUnreachableStatus(int32_t status) {
  return status == Kora::kNotRunning || status == Kora::kRefused || status == Kora::kNoHelper ||
         status == static_cast<int32_t>(0xE0110003);
}

}  // namespace Host

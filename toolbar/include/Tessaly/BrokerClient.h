// The broker client: which process mode this library runs in, and the COM
// call that carries a request to the broker.
//
// Internet Explorer on Windows 8 and later runs add-ons in a low-rights
// process that cannot reach the Kora service. There every request goes, as
// JSON text, to the broker, a COM local server that runs it through this
// library's dispatcher in its own process (TessalyBroker.exe).
#pragma once

#include <windows.h>

#include <cstdint>

#include "AtlLite/AtlString.h"

class CJsonValue;

namespace Tessaly {

// True on Windows 6.2 (8) and later. The two version records are requested
// once per process, on first use; a failed request answers false from then on
// and its error stays in BrokerVersionError(). Any thread.
bool IsWindows8OrLater();

// The GetLastError of a failed version request, or 0.
DWORD BrokerVersionError();

// True when the host process's image is named "iexplore.exe" (any case).
// Worked out once per process. Any thread.
bool IsInternetExplorerHost();

// Broker mode: Windows 8 or later and the host is Internet Explorer (the
// Windows test first). Any thread.
bool IsBrokerMode();

// Sends `request` to the broker with the library path (the UI framework
// folder's Tessaly.dll: the broker runs only its own installed copy) and
// returns the COM result: a negative value means the broker could not be
// reached or refused the request. On success `reply` holds the broker's reply
// text; it is left untouched when the call fails or the dispatcher gave no
// reply. The process keeps its broker object between calls (in its
// multithreaded apartment; a thread in a single-threaded apartment hands its
// call to a pool thread and waits) and lets it go 30 s after the last call. A call
// that finds the object's broker gone is made once more on a new object.
// A thread that has not entered COM is not made to. Any thread; never
// throws.
HRESULT CallBroker(const ATL::CStringW& libraryPath, const ATL::CStringW& request, ATL::CStringW& reply);

// Lets the kept broker object go now, for a program that ends (a process
// that ends holding it leaves the broker to notice that it has gone). Not
// under the loader lock, and not while another thread is in CallBroker.
void ReleaseKeptBroker();

// Fills `request` (made by the caller) with the broker request of a mail
// (BrokerInterface/BrokerMessages.h): mail `mailId` with `payload` as its
// request object, one-way or not.
void BuildBrokerMailRequest(uint32_t mailId, CJsonValue& payload, bool oneWay, CJsonValue& request);

}  // namespace Tessaly

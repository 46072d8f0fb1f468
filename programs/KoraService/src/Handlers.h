// The service's request families, each behind IHandler (Handler.h), and the
// small readers they share. The server makes one of each and looks them up
// by operation; the command handler looks its families up by command code,
// and the mail family its plug-ins by target ID (ProductPlugins.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Handler.h"
#include "KoraMsg.h"

namespace KoraService {

class Sessions;
class Settings;
class TestControl;

// kOpChallenge and kOpInit: the handshake (see KoraProtocol/Handshake.h).
std::unique_ptr<IHandler> MakeHandshakeHandler(Sessions& sessions);

// Tracking IDs, products, contexts and UnInit, all on the caller's client.
std::unique_ptr<IHandler> MakeSessionHandler(Sessions& sessions);

// kOpExecuteCommand: checks the command's context, hands its payload to the
// family its command code names, and releases its tracking ID when done.
// `families`: command code -> handler of the payload.
std::unique_ptr<IHandler> MakeCommandHandler(Sessions& sessions, std::map<uint32_t, std::shared_ptr<IHandler>> families);

// Command Kora::UrlRating::kCommand (KoraCodec/UrlFilterRecords.h): a batch
// of URLs to rate (at most kMaxRatingUrls; more is answered 0xE0FF0007).
constexpr uint32_t kMaxRatingUrls = 1024;
std::shared_ptr<IHandler> MakeRatingHandler(Settings& settings);

// kOpGetConfig: the URL-filter queries of a configuration batch.
std::unique_ptr<IHandler> MakeUrlFilterHandler(Sessions& sessions, Settings& settings);

// Readers of a request's values: empty or `fallback` when missing.
std::string TextAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index = 0);
std::wstring WideTextAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index = 0);
uint32_t UIntAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t fallback = 0);
// A fixed-size record stored as binary; false unless exactly `size` bytes.
bool RecordAt(KORA_DATA_HANDLE handle, uint32_t name, void* record, uint32_t size);

}  // namespace KoraService

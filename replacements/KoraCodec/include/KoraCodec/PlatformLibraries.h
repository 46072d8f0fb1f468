// The service platform's libraries that this code calls: KoraLog.dll
// (Log_*), KoraMsg.dll (KORA_Msg_*), KoraJson.dll (KORA_PA_JsonValue_*) and
// KoraCli.dll (KORA_CLI_*).
//
// Tessaly.dll takes them delay-loaded, each from the library's own folder
// and nowhere else (CvCommon/OwnLibraries.h), so a host may load it from any
// folder; programs import them from their own folder. Either way code asks
// before its first call into a library, and a library that is missing or
// cannot be used fails the operation the way an absent service does:
//
//   if (!Kora::PlatformLibrariesReady(Kora::kAllPlatformLibraries)) return Kora::kNotRunning;
//
// Who asks: the product client helper and the URL security adapter (all
// four), CJsonValue (KoraJson.dll), the platform log channel (KoraLog.dll).
#pragma once

#include <cstdint>

namespace Kora {

enum PlatformLibrary : uint32_t {
  kKoraLog = 1u << 0,
  kKoraMsg = 1u << 1,
  kKoraJson = 1u << 2,
  kKoraCli = 1u << 3,
};
constexpr uint32_t kAllPlatformLibraries = kKoraLog | kKoraMsg | kKoraJson | kKoraCli;

// True when every library of `libraries` (PlatformLibrary bits) can be
// called: bound from beside this module, or imported by it. Cheap once
// true, which it then stays; a false answer (last error set) is asked again
// at the next call. Any thread.
bool PlatformLibrariesReady(uint32_t libraries);

}  // namespace Kora

#include "KoraCodec/PlatformLibraries.h"

#include <atomic>

#include "CvCommon/OwnLibraries.h"

namespace Kora {

namespace {

// PlatformLibrary bits of the libraries found usable; never cleared (a
// bound library stays loaded until this module goes).
std::atomic<uint32_t> g_ready{0};

struct NamedLibrary {
  PlatformLibrary bit;
  const char* fileName;
};
// In the order they stand on one another: KoraCli.dll needs KoraMsg.dll and
// KoraLog.dll.
constexpr NamedLibrary kLibraries[] = {
    {kKoraLog, "KoraLog.dll"}, {kKoraMsg, "KoraMsg.dll"}, {kKoraJson, "KoraJson.dll"}, {kKoraCli, "KoraCli.dll"}};

}  // namespace

bool PlatformLibrariesReady(uint32_t libraries) {
  if ((g_ready.load(std::memory_order_acquire) & libraries) == libraries) return true;
  for (const NamedLibrary& library : kLibraries) {
    if ((libraries & library.bit) == 0 || (g_ready.load(std::memory_order_acquire) & library.bit) != 0) continue;
    if (!CvCommon::OwnLibraries::BindDelayLoaded(library.fileName)) return false;
    g_ready.fetch_or(library.bit, std::memory_order_release);
  }
  return true;
}

}  // namespace Kora

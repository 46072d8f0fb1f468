// What the reloading holder (ReloadingTable in Store.h and StoreImpl.h)
// needs beside its template: the hash that tells a changed file's text from
// the same text touched, and the clock of its checks.
#include <chrono>

#include "KoraServiceStore/Store.h"

namespace KoraServiceStore {

uint64_t HashBytes(std::string_view bytes) {
  uint64_t h = Detail::kFnvOffset;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * Detail::kFnvPrime;
  return h;
}

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace KoraServiceStore

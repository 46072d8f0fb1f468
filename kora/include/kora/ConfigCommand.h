// The one-query helper the URL-filter reads use: a configuration batch of
// one read command sent through the client library's GetConfig, and its
// answer handed to a parse callback. (Values, commands and batches
// themselves are in ConfigBatch.h.)
#pragma once

#include <cstdint>

#include "KoraCodec/ConfigBatch.h"
#include "KoraCodec/KoraTypes.h"

namespace Kora {

// The parse step of one configuration query.
class KoraPxHelperConfigCallback {
 public:
  virtual ~KoraPxHelperConfigCallback() = default;
  virtual void Parse(KORA_DATA_HANDLE result) = 0;
};

using KoraGetConfigFn = int32_t (*)(const KORA_Context* context, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply);

// Runs one configuration query when made; Status() is its outcome
// (0xE00A0001 until there is one).
class KoraPxHelperConfig {
 public:
  KoraPxHelperConfig(const KORA_Context* context, uint32_t action, uint32_t configId,
                     KORA_DataHandleWrapper& request, KoraGetConfigFn readConfig, KoraPxHelperConfigCallback& callback);
  int32_t Status() const { return m_iStatus; }

 private:
  int32_t m_iStatus = static_cast<int32_t>(0xE00A0001);
};

}  // namespace Kora

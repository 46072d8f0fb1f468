// The product's process-wide records, shared by every product client helper.
#pragma once

#include <cstdint>
#include <mutex>

#include "KoraCli.h"

namespace Kora {

struct ProductState {
  // Guards everything below; InitProduct holds it across registration and
  // its busy retries. Recursive: InitProduct runs inside a mail's retry too.
  std::recursive_mutex mutex;
  uint32_t m_uiRefCnt = 0;
  bool initialized = false;
  bool ownLogServer = false;
  KORA_PRODUCT_INFO product = {};
  KORA_PRODUCT_REGISTRATION registration = {};
  KORA_Context context = {};
};

ProductState& SharedProduct();

}  // namespace Kora

// Records the service-platform client passes to and from the client library.
#pragma once

#include <cstdint>
#include <cstring>

#include "KoraCli.h"
#include "KoraDataHandleWrapper.h"
#include "KoraMsg.h"
#include "KoraStatus.h"

namespace Kora {

// The context record of the client library (916 bytes).
using ::KORA_Context;

}  // namespace Kora

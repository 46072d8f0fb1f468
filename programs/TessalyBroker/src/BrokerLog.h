// The broker's lines in the debug log: "TessalyBroker: [ERROR] ...", written
// when the toolbar's debug settings (UIFramework\Toolbar\components\cvdbg.ini)
// switch the log on, to "<LogFolder>\pccTessalyBroker.log".
#pragma once

#include "CvCommon/DebugLog.h"

namespace Broker {
constexpr const wchar_t kLogModule[] = L"TessalyBroker";
}  // namespace Broker

#define BROKER_LOG(kind) CV_LOG_STREAM(::Broker::kLogModule, kind)

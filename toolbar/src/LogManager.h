// ILogManager: making one runs the load-time debug log setup again;
// destroying one switches the debug log off for the whole process.
#pragma once

#include "Tessaly/Interfaces.h"

namespace Tessaly {

class CLogManager final : public ILogManager {
 public:
  CLogManager();
  ~CLogManager() override;
};

}  // namespace Tessaly

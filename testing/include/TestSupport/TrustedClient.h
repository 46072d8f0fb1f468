// What a product client helper needs on the test machine besides the
// service: the platform's data protection password and the recorded digests
// of the binaries it trusts (this test program and KoraCli.dll), as the
// installation would leave them. Both keys are removed at the end.
#pragma once

#include "TestSupport/TestSupport.h"

namespace TestSupport {

class TrustedClient {
 public:
  TrustedClient();
  TrustedClient(const TrustedClient&) = delete;
  TrustedClient& operator=(const TrustedClient&) = delete;

 private:
  ScopedRegKey m_platform;
  ScopedRegKey m_digests;
};

}  // namespace TestSupport

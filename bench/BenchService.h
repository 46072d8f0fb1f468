// The service the client benchmarks talk to: a KoraService.exe of their own
// (a temporary data folder, its own pipe), this process's client library
// started, and one product registered with its context.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>

#include "KoraCli.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "kora/ClientCallbacks.h"

class BenchService {
 public:
  BenchService() : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin") {
    // Set before the service starts: its handshake checks need it.
    m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
    m_service = std::make_unique<TestSupport::ServiceProcess>(m_data.Path());
    if (!m_service->Ready() || KORA_CLI_InitWithPrepare(Kora::FillCallback, Kora::EncryptCallback, 0, 0) < 0) return;
    Register();
    m_ready = true;
  }

  // Registers the product (again, after a new handshake) and makes its context.
  void Register() {
    KORA_PRODUCT_INFO product = {};
    std::wcscpy(product.wszName, L"bench");
    KORA_PRODUCT_REGISTRATION registration = {};
    KORA_CLI_RegisterProductInfo(&product, &registration);
    m_context = KORA_Context();
    KORA_CLI_CreateContext(registration.szProductId, &m_context);
  }

  // False (after a line on stdout) when the service could not be reached.
  bool Ready() const {
    if (!m_ready) std::printf("the service could not be reached\n");
    return m_ready;
  }
  const KORA_Context& Context() const { return m_context; }
  TestSupport::ServiceProcess& Service() { return *m_service; }

 private:
  TestSupport::TempFolder m_data;
  TestSupport::ScopedRegKey m_platform;
  std::unique_ptr<TestSupport::ServiceProcess> m_service;
  KORA_Context m_context = {};
  bool m_ready = false;
};

// The Kora service: a named-pipe server that keeps, per client, its
// tracking IDs, the products it registered and their contexts, and answers
// the client library's requests (see KoraProtocol.h).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "KoraMsg.h"
#include "ProductPlugins.h"
#include "Settings.h"

namespace KoraService {

class Server {
 public:
  Server(std::wstring pipeName, std::wstring dataFolder);
  ~Server();

  // Serves until Stop (or a shutdown request); false when the pipe name is
  // taken by another server.
  bool Run();
  void Stop();

 private:
  struct Fault {
    uint32_t kind = 0;
    uint32_t operation = 0;  // 0: any
    uint32_t remaining = 0;
  };
  struct Product {
    std::string clientId;
    std::wstring name;
    uint32_t number = 0;
  };

  void Serve(HANDLE pipe);
  // The reply to one request; `drop` set when the connection is to be cut.
  void Handle(uint32_t operation, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply, bool& drop);
  int32_t TakeFault(uint32_t operation, bool& drop);

  int32_t OnInit(KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply);
  int32_t OnRegister(const std::string& client, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply);
  int32_t OnCreateContext(KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply);
  int32_t OnExecute(KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply);
  int32_t OnGetConfig(KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply);
  int32_t OnControl(KORA_DATA_HANDLE request);
  int32_t Mail(KORA_DATA_HANDLE mail, KORA_DATA_HANDLE reply);
  int32_t RateUrls(KORA_DATA_HANDLE batch, KORA_DATA_HANDLE reply);
  // Whether the product named in `context` is registered (and its context known).
  bool IsRegistered(const void* context, uint32_t length);

  std::wstring m_pipeName;
  std::wstring m_dataFolder;
  Settings m_settings;
  PluginRegistry m_plugins;
  std::atomic<bool> m_stopping{false};
  std::atomic<long> m_workers{0};

  // Guards everything below.
  std::mutex m_lock;
  std::set<std::string> m_clients;
  std::set<std::string> m_trackingIds;
  std::map<std::string, Product> m_products;      // by product ID
  std::map<std::string, std::string> m_contexts;  // context key -> product ID
  Fault m_fault;
};

std::string NewId();

}  // namespace KoraService

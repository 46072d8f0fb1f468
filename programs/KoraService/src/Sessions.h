// What the service keeps per client: the clients that shook hands (each
// bound to the process and user that made it), and per client its tracking
// IDs, the products it registered and their contexts. Everything belongs to
// the client that made it: another client's ID is treated as an unknown one
// (a product: 0xE012003D; a context or tracking ID: 0xE0FF0007), so no
// client can log off, destroy or use what it did not make, nor learn that
// it exists.
//
// Lifetime and bounds (each a defence against a client that never cleans
// up): a command's tracking ID is released when the command completes; a
// client keeps at most kMaxTrackingIds of them (the oldest goes first),
// kMaxProducts products and kMaxContexts contexts (more: 0xE0190016); a
// process keeps at most kMaxClientsPerProcess clients (its oldest goes
// first) and the service kMaxClients: when the table is full, the process
// that holds the most clients loses its oldest (so a newcomer holding
// fewer always gets in). A client and all it made go at UnInit, or once its
// process has ended (checked when one of its connections closes, and every
// second; a process the service cannot open to watch loses its clients when
// its last connection closes).
//
// Thread-safe: one lock guards everything; no call waits on anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "CvCommon/UniqueHandle.h"
#include "KoraCli.h"
#include "Peer.h"

namespace KoraService {

class Sessions {
 public:
  static constexpr size_t kMaxClients = 1024;
  static constexpr size_t kMaxClientsPerProcess = 16;
  static constexpr size_t kMaxProducts = 64;
  static constexpr size_t kMaxContexts = 256;
  static constexpr size_t kMaxTrackingIds = 1024;

  // A new client for `peer`; its ID in `clientId`.
  int32_t AddClient(const Peer& peer, std::string& clientId);
  // Whether `clientId` names a client that `peer`'s process and user made.
  bool IsClientOf(const std::string& clientId, const Peer& peer) const;
  // Whether process `processId` holds any client.
  bool HasClient(uint32_t processId) const;
  // UnInit: the client and everything it made.
  void RemoveClient(const std::string& clientId);

  int32_t NewTrackingId(const std::string& client, std::string& trackingId);
  int32_t DestroyTrackingId(const std::string& client, const std::string& trackingId);
  // A command carrying `trackingId` completed: the ID is released.
  void CommandDone(const std::string& client, const std::string& trackingId);

  int32_t RegisterProduct(const std::string& client, const KORA_PRODUCT_INFO& product, std::string& productId);
  int32_t LogOff(const std::string& client, const std::string& productId);
  // `key` empty: a fresh key. The context record is filled.
  int32_t CreateContext(const std::string& client, const std::string& productId, const std::string& key,
                        KORA_Context& context);
  int32_t DestroyContext(const std::string& client, const KORA_Context& context);
  // 0x20FF0000 when `context` names a product of the client (and, when its
  // key is one the client made, a context of that product); 0xE012003D not.
  int32_t CheckContext(const std::string& client, const KORA_Context& context) const;

  // Forgets everything (a restart, for tests).
  void Reset();
  // Drops the clients whose process has ended; `processId` 0: every client,
  // else only that process's.
  void DropEndedProcesses(uint32_t processId = 0);
  // The last connection of `processId` closed: drops its clients whose
  // process could not be opened to be watched.
  void DropUnwatched(uint32_t processId);

  struct Counts {
    size_t clients = 0, products = 0, contexts = 0, trackingIds = 0;
  };
  Counts Count() const;

 private:
  struct Product {
    std::wstring name;
    uint32_t number = 0;
  };
  struct Client {
    uint32_t processId = 0;
    std::wstring userSid;
    uint64_t serial = 0;  // order of creation
    CvCommon::unique_handle process;  // waited on to see the process end (null: not watched)
    std::deque<std::string> trackingOrder;
    std::set<std::string> trackingIds;
    std::map<std::string, Product> products;      // by product ID
    std::map<std::string, std::string> contexts;  // context key -> product ID
  };

  using Clients = std::map<std::string, Client>;

  Client* Find(const std::string& client);
  const Client* Find(const std::string& client) const;
  // Under m_lock: removes a client, keeping the count of its process.
  Clients::iterator Erase(Clients::iterator client);
  // Under m_lock: the oldest client of `processId` (end() when none).
  Clients::iterator OldestOf(uint32_t processId);

  mutable std::mutex m_lock;  // guards everything below
  Clients m_clients;
  std::map<uint32_t, size_t> m_perProcess;  // clients per process (no entry: none)
  uint64_t m_serial = 0;
};

// A fresh ID text (a random GUID, 36 characters, upper case).
std::string NewId();

}  // namespace KoraService

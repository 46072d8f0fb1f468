/*
 * Under one mutex, this keeps one record per handshake, keyed by a generated ID: the process and
 * user that made it, a SYNCHRONIZE handle to that process, and its tracking IDs, products and
 * contexts. m_perProcess counts clients per process and stays in step with m_clients because every
 * single removal goes through Erase, and Reset clears both maps. AddClient keeps within a
 * per-process limit and a table limit by evicting the client with the lowest serial. IsClientOf
 * ties a request's client ID to its peer, and DropEndedProcesses and DropUnwatched prune clients.
 * New IDs are made before the lock is taken.
 */
#include "Sessions.h"

#include <rpc.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "KoraStatus.h"
#include "ServiceLog.h"

namespace KoraService {

namespace {

using namespace Kora;

// Reads a char field that need not end in a NUL: at most `capacity` characters, stopping at the
// first NUL.
std::string Field(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

}  // namespace

// A fresh UUID as 36 uppercase hex characters with dashes, the size of the 36-byte fields of
// KORA_Context.
std::string NewId() {
  UUID uuid;
  ::UuidCreate(&uuid);
  char text[40];
  snprintf(text, sizeof(text), "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid.Data1, uuid.Data2,
           uuid.Data3, uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5],
           uuid.Data4[6], uuid.Data4[7]);
  return text;
}

Sessions::Client* Sessions::Find(const std::string& client) {
  const auto found = m_clients.find(client);
  return found == m_clients.end() ? nullptr : &found->second;
}

const Sessions::Client* Sessions::Find(const std::string& client) const {
  const auto found = m_clients.find(client);
  return found == m_clients.end() ? nullptr : &found->second;
}

// Lowers the owner's count, removing its entry at zero, then erases the client. It returns the
// next iterator so loops can go on.
Sessions::Clients::iterator Sessions::Erase(Clients::iterator client) {
  const auto count = m_perProcess.find(client->second.processId);
  if (count != m_perProcess.end() && --count->second == 0) m_perProcess.erase(count);
  return m_clients.erase(client);
}

// A linear scan for the client of `processId` with the lowest serial, the earliest made. It
// returns end() when there is none.
Sessions::Clients::iterator Sessions::OldestOf(uint32_t processId) {
  auto oldest = m_clients.end();
  for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
    if (it->second.processId == processId && (oldest == m_clients.end() || it->second.serial < oldest->second.serial)) {
      oldest = it;
    }
  }
  return oldest;
}

int32_t Sessions::AddClient(const Peer& peer, std::string& clientId) {
  Client client;
  client.processId = peer.processId;
  client.userSid = peer.userSid;
  // Null when the process cannot be opened. Such a client never looks ended, and DropUnwatched is
  // what removes it.
  client.process.reset(::OpenProcess(SYNCHRONIZE, FALSE, peer.processId));
  clientId = NewId();
  std::lock_guard<std::mutex> guard(m_lock);
  const auto own = m_perProcess.find(peer.processId);
  const size_t held = own == m_perProcess.end() ? 0 : own->second;
  uint32_t payer = 0;
  // For example, with a limit of 4 and 4 held, the fifth handshake evicts the earliest of the
  // four.
  if (held >= kMaxClientsPerProcess) {
    // A process that shakes hands again and again keeps only its newest clients.
    payer = peer.processId;
  } else if (m_clients.size() >= kMaxClients) {
    // The table is full: the process holding the most clients pays (it
    // holds more than this one, which is below its share).
    size_t most = 0;
    // The strict > and the ascending order of the map give ties to the lowest process ID.
    for (const auto& entry : m_perProcess) {
      if (entry.second > most) {
        most = entry.second;
        payer = entry.first;
      }
    }
  }
  // With a full table and no payer, OldestOf(0) finds nothing unless a client has process ID 0,
  // and the handshake gets kBusy.
  if (payer != 0 || m_clients.size() >= kMaxClients) {
    const auto oldest = OldestOf(payer);
    if (oldest == m_clients.end()) return kBusy;
    if (payer != peer.processId) {
      static const wchar_t kLine[] =
          L"client %hs of process %u dropped: the client table is full and that process holds the most";
      // Only evictions that fall on another process are logged, rated per paying process.
      LogRated(kLine, payer, kLine, oldest->first.c_str(), payer);
    }
    Erase(oldest);
  }
  // The serial grows by one per client, so a lower serial means an older client, which OldestOf
  // relies on.
  client.serial = ++m_serial;
  m_clients.emplace(clientId, std::move(client));
  ++m_perProcess[peer.processId];
  return kSuccess;
}

bool Sessions::IsClientOf(const std::string& clientId, const Peer& peer) const {
  std::lock_guard<std::mutex> guard(m_lock);
  // The client ID, process ID and user SID must all match, and the process handle, when there is
  // one, must not be signalled.
  const Client* client = Find(clientId);
  // A process ID the system gave again to a new process is not the client's.
  return client != nullptr && client->processId == peer.processId && client->userSid == peer.userSid &&
         !(client->process && ::WaitForSingleObject(client->process.get(), 0) == WAIT_OBJECT_0);
}

bool Sessions::HasClient(uint32_t processId) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_perProcess.count(processId) != 0;
}

void Sessions::RemoveClient(const std::string& clientId) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_clients.find(clientId);
  if (found != m_clients.end()) Erase(found);
}

int32_t Sessions::NewTrackingId(const std::string& clientId, std::string& trackingId) {
  trackingId = NewId();
  std::lock_guard<std::mutex> guard(m_lock);
  Client* client = Find(clientId);
  if (client == nullptr) return kNoHelper;
  // At most kMaxTrackingIds per client. The front of trackingOrder is the oldest and makes room;
  // trackingIds serves lookups.
  if (client->trackingOrder.size() >= kMaxTrackingIds) {
    client->trackingIds.erase(client->trackingOrder.front());
    client->trackingOrder.pop_front();
  }
  client->trackingIds.insert(trackingId);
  client->trackingOrder.push_back(trackingId);
  return kSuccess;
}

int32_t Sessions::DestroyTrackingId(const std::string& clientId, const std::string& trackingId) {
  std::lock_guard<std::mutex> guard(m_lock);
  Client* client = Find(clientId);
  if (client == nullptr || client->trackingIds.erase(trackingId) == 0) return kBadArgument;
  // The same ID also leaves the order list, by a linear search.
  for (auto it = client->trackingOrder.begin(); it != client->trackingOrder.end(); ++it) {
    if (*it == trackingId) {
      client->trackingOrder.erase(it);
      break;
    }
  }
  return kSuccess;
}

// An empty tracking ID means there is nothing to drop, and the result is ignored.
void Sessions::CommandDone(const std::string& clientId, const std::string& trackingId) {
  if (!trackingId.empty()) DestroyTrackingId(clientId, trackingId);
}

int32_t Sessions::RegisterProduct(const std::string& clientId, const KORA_PRODUCT_INFO& info, std::string& productId) {
  Product product;
  // The name is taken up to 127 wide characters, or to the first NUL.
  product.name.assign(info.wszName, wcsnlen(info.wszName, 127));
  product.number = info.uiNumber;
  productId = NewId();
  std::lock_guard<std::mutex> guard(m_lock);
  Client* client = Find(clientId);
  if (client == nullptr) return kNoHelper;
  // At the limit the product is refused and nothing is evicted.
  if (client->products.size() >= kMaxProducts) return kOutOfMemory;
  client->products.emplace(productId, std::move(product));
  return kSuccess;
}

int32_t Sessions::LogOff(const std::string& clientId, const std::string& productId) {
  std::lock_guard<std::mutex> guard(m_lock);
  Client* client = Find(clientId);
  // Logging a product off also removes every context bound to it.
  if (client == nullptr || client->products.erase(productId) == 0) return kNotRegistered;
  for (auto it = client->contexts.begin(); it != client->contexts.end();) {
    it = it->second == productId ? client->contexts.erase(it) : std::next(it);
  }
  return kSuccess;
}

int32_t Sessions::CreateContext(const std::string& clientId, const std::string& productId, const std::string& key,
                                KORA_Context& context) {
  const std::string contextKey = key.empty() ? NewId() : key;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    Client* client = Find(clientId);
    if (client == nullptr || client->products.count(productId) == 0) return kNotRegistered;
    // Reusing a key rebinds it to `productId` even at the limit. Only new keys beyond kMaxContexts
    // are refused.
    if (client->contexts.count(contextKey) == 0 && client->contexts.size() >= kMaxContexts) return kOutOfMemory;
    client->contexts[contextKey] = productId;
  }
  context = KORA_Context();
  // Both are copied, up to 36 bytes each, into zeroed fields. A 36-character ID fills its field
  // with no NUL, which Field reads back.
  memcpy(context.szContextKey, contextKey.data(), std::min<size_t>(contextKey.size(), 36));
  memcpy(context.szProductId, productId.data(), std::min<size_t>(productId.size(), 36));
  return kSuccess;
}

int32_t Sessions::DestroyContext(const std::string& clientId, const KORA_Context& context) {
  const std::string key = Field(context.szContextKey, sizeof(context.szContextKey));
  std::lock_guard<std::mutex> guard(m_lock);
  Client* client = Find(clientId);
  if (client == nullptr) return kBadArgument;
  return client->contexts.erase(key) ? kSuccess : kBadArgument;
}

// Fails when the product is not registered for this client, or when the key is bound to another
// product. A key never created passes.
int32_t Sessions::CheckContext(const std::string& clientId, const KORA_Context& context) const {
  const std::string product = Field(context.szProductId, sizeof(context.szProductId));
  const std::string key = Field(context.szContextKey, sizeof(context.szContextKey));
  std::lock_guard<std::mutex> guard(m_lock);
  const Client* client = Find(clientId);
  if (client == nullptr || client->products.count(product) == 0) return kNotRegistered;
  const auto found = client->contexts.find(key);
  if (found != client->contexts.end() && found->second != product) return kNotRegistered;
  return kSuccess;
}

// Removes every client; m_serial keeps counting.
void Sessions::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_clients.clear();
  m_perProcess.clear();
}

// Process ID 0 checks every client; any other ID checks only that process's clients.
void Sessions::DropEndedProcesses(uint32_t processId) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    const Client& client = it->second;
    const bool ended = (processId == 0 || client.processId == processId) && client.process &&
                       ::WaitForSingleObject(client.process.get(), 0) == WAIT_OBJECT_0;
    if (ended) {
      Log(L"client %hs of process %u dropped: the process has ended", it->first.c_str(), client.processId);
      it = Erase(it);
    } else {
      ++it;
    }
  }
}

void Sessions::DropUnwatched(uint32_t processId) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    // Removes the clients of `processId` that have no process handle, since their ending cannot be
    // watched.
    it = it->second.processId == processId && !it->second.process ? Erase(it) : std::next(it);
  }
}

// The totals are taken under the lock, so they are consistent with one another.
Sessions::Counts Sessions::Count() const {
  std::lock_guard<std::mutex> guard(m_lock);
  Counts counts;
  counts.clients = m_clients.size();
  for (const auto& entry : m_clients) {
    counts.products += entry.second.products.size();
    counts.contexts += entry.second.contexts.size();
    counts.trackingIds += entry.second.trackingIds.size();
  }
  return counts;
}

}  // namespace KoraService

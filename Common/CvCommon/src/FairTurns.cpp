#include "CvCommon/FairTurns.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

namespace CvCommon {

// A request waiting for a turn; it lives on its own thread's stack and is
// in m_waiters while it waits.
struct FairTurns::Waiter {
  explicit Waiter(uint32_t ownerId) : owner(ownerId) {}
  const uint32_t owner;
  bool granted = false;
  std::condition_variable wake;
};

FairTurns::FairTurns(const Limits& limits) : m_limits(limits), m_bHasPreferred(false), m_uiPreferred(0) {}

FairTurns::FairTurns(const Limits& limits, uint32_t preferredOwner)
    : m_limits(limits), m_bHasPreferred(true), m_uiPreferred(preferredOwner) {}

FairTurns::~FairTurns() = default;

bool FairTurns::CanTake(const Owner& owner) const {
  if (m_held >= m_limits.total) return false;
  if (owner.held == 0) return true;
  return owner.held < m_limits.perOwner && m_sharedHeld < m_limits.shared;
}

void FairTurns::Grant(uint32_t ownerId, Owner& owner) {
  if (owner.held > 0) ++m_sharedHeld;
  ++owner.held;
  ++m_held;
  owner.lastServed = ++m_clock;
  m_uiLastServed = ownerId;
  m_bServedAny = true;
}

// Gives every turn that can be given to the waiting requests: the
// preferred owner's first unless it was served last, then the owner served
// least recently, arrival order among equals.
void FairTurns::HandOut() {
  for (;;) {
    const bool preferNow = m_bHasPreferred && !(m_bServedAny && m_uiLastServed == m_uiPreferred);
    auto best = m_waiters.end();
    uint64_t bestServed = 0;
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
      const Owner& owner = m_owners.find((*it)->owner)->second;
      if (!CanTake(owner)) continue;
      if (preferNow && (*it)->owner == m_uiPreferred) {
        best = it;
        break;
      }
      if (best == m_waiters.end() || owner.lastServed < bestServed) {
        best = it;
        bestServed = owner.lastServed;
      }
    }
    if (best == m_waiters.end()) return;
    Waiter* waiter = *best;
    m_waiters.erase(best);
    Owner& owner = m_owners.find(waiter->owner)->second;
    --owner.waiting;
    Grant(waiter->owner, owner);
    waiter->granted = true;
    waiter->wake.notify_one();
  }
}

// Drops what is known of `owner` when it holds and waits for nothing: at
// once when it was never served (nothing to remember), otherwise once too
// many owners are remembered, the longest ago first.
void FairTurns::Forget(uint32_t ownerId) {
  auto it = m_owners.find(ownerId);
  if (it == m_owners.end() || it->second.held > 0 || it->second.waiting > 0) return;
  if (it->second.lastServed == 0) {
    m_owners.erase(it);
    return;
  }
  if (m_owners.size() <= kRememberedOwners) return;
  std::vector<std::pair<uint64_t, uint32_t>> idle;
  for (const auto& entry : m_owners) {
    if (entry.second.held == 0 && entry.second.waiting == 0) idle.emplace_back(entry.second.lastServed, entry.first);
  }
  std::sort(idle.begin(), idle.end());
  // Down to three quarters, so the sort is not paid on every release.
  const size_t excess = m_owners.size() - kRememberedOwners * 3 / 4;
  for (size_t i = 0; i < idle.size() && i < excess; ++i) m_owners.erase(idle[i].second);
}

FairTurns::Outcome FairTurns::TakeUntil(uint32_t ownerId, const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(m_lock);
  Owner& owner = m_owners[ownerId];
  if (CanTake(owner)) {
    Grant(ownerId, owner);
    return Outcome::kTaken;
  }
  if (owner.waiting >= m_limits.waitingPerOwner || m_waiters.size() >= m_limits.waitingTotal) {
    Forget(ownerId);
    return Outcome::kRefused;
  }
  Waiter waiter(ownerId);
  ++owner.waiting;
  m_waiters.push_back(&waiter);
  const auto granted = [&waiter] { return waiter.granted; };
  if (deadline) {
    waiter.wake.wait_until(lock, *deadline, granted);
  } else {
    waiter.wake.wait(lock, granted);
  }
  if (waiter.granted) return Outcome::kTaken;
  m_waiters.remove(&waiter);
  --m_owners[ownerId].waiting;
  Forget(ownerId);
  return Outcome::kTimedOut;
}

FairTurns::Outcome FairTurns::Take(uint32_t owner, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return TakeUntil(owner, &deadline);
}

FairTurns::Outcome FairTurns::Take(uint32_t owner) { return TakeUntil(owner, nullptr); }

bool FairTurns::TryTake(uint32_t ownerId) {
  std::lock_guard<std::mutex> lock(m_lock);
  Owner& owner = m_owners[ownerId];
  if (!CanTake(owner)) {
    Forget(ownerId);
    return false;
  }
  Grant(ownerId, owner);
  return true;
}

void FairTurns::Release(uint32_t ownerId) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_owners.find(ownerId);
  if (it == m_owners.end() || it->second.held == 0) return;  // not held: a caller's bug, ignored
  --it->second.held;
  --m_held;
  if (it->second.held > 0) --m_sharedHeld;
  HandOut();
  Forget(ownerId);
}

size_t FairTurns::Held() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_held;
}

size_t FairTurns::HeldBy(uint32_t owner) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_owners.find(owner);
  return it == m_owners.end() ? 0 : it->second.held;
}

size_t FairTurns::Waiting() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_waiters.size();
}

}  // namespace CvCommon

// Turns at a shared resource, handed out fairly among owners: the broker's
// turns at the dispatcher and the toolbar library's mail lock, where an
// owner is the process a request came from. Portable (no windows.h), so the
// native sanitizer build tests it too.
//
// Limits (all counts of requests):
//   total            turns held at once, by everyone;
//   perOwner         turns one owner holds at once;
//   shared           turns held beyond each owner's first: an owner's first
//                    turn needs only a free turn of `total`, its second and
//                    later ones also one of `shared`, so owners with many
//                    requests cannot take what a newcomer's first needs;
//   waitingPerOwner, waitingTotal
//                    requests waiting; one more is refused at once.
// Order: a freed turn goes to the waiting request whose owner was served
// (given a turn) least recently, never served counting as longest ago;
// requests of one owner are served in arrival order. A request that can
// take a turn when it arrives takes it at once (no waiting request could).
// One owner may be preferred: its waiting request goes first unless the
// turn handed out last was its own, so it alternates with everyone else
// (the toolbar library's report sender: short mails, one at a time, which
// must not wait for a round of every caller's slow mails).
//
//   FairTurns turns({3, 2, 1, 8, 64});
//   owner 7 takes two turns (its first, then the one shared turn); owner 9
//   takes its first (the last of three); owner 7's third request and owner
//   5's first wait; when owner 9 releases, owner 5 goes first (never
//   served), then owner 7 when the next turn frees.
//
// Thread-safe: every call holds one internal mutex briefly and takes no
// other lock. Handing out a turn costs O(requests waiting). Owners
// remembered for the order are bounded (the longest ago are forgotten,
// which keeps them first in line).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

namespace CvCommon {

class FairTurns {
 public:
  struct Limits {
    size_t total;
    size_t perOwner;
    size_t shared;
    size_t waitingPerOwner;
    size_t waitingTotal;
  };
  enum class Outcome { kTaken, kTimedOut, kRefused };

  // How many idle owners are remembered for the order.
  static constexpr size_t kRememberedOwners = 1024;

  explicit FairTurns(const Limits& limits);
  FairTurns(const Limits& limits, uint32_t preferredOwner);
  // Precondition: no turn is held and nobody waits.
  ~FairTurns();
  FairTurns(const FairTurns&) = delete;
  FairTurns& operator=(const FairTurns&) = delete;

  // Waits up to `timeout` for a turn of `owner`. kRefused: too many
  // requests wait already.
  Outcome Take(uint32_t owner, std::chrono::milliseconds timeout);
  // Waits as long as it takes (unless refused).
  Outcome Take(uint32_t owner);
  // A turn only when one can be taken at once.
  bool TryTake(uint32_t owner);
  // Gives back one turn `owner` holds.
  void Release(uint32_t owner);

  size_t Held() const;
  size_t HeldBy(uint32_t owner) const;
  size_t Waiting() const;

 private:
  struct Owner {
    size_t held = 0;
    size_t waiting = 0;
    uint64_t lastServed = 0;  // 0: never
  };
  struct Waiter;

  Outcome TakeUntil(uint32_t owner, const std::chrono::steady_clock::time_point* deadline);
  bool CanTake(const Owner& owner) const;
  void Grant(uint32_t ownerId, Owner& owner);
  void HandOut();
  void Forget(uint32_t owner);

  const Limits m_limits;
  const bool m_bHasPreferred;
  const uint32_t m_uiPreferred;
  // Guards everything below.
  mutable std::mutex m_lock;
  std::unordered_map<uint32_t, Owner> m_owners;
  std::list<Waiter*> m_waiters;  // in arrival order
  size_t m_held = 0;
  size_t m_sharedHeld = 0;  // the sum over owners of (held - 1) where held > 0
  uint64_t m_clock = 0;     // counts turns handed out
  uint32_t m_uiLastServed = 0;  // the owner of the turn handed out last
  bool m_bServedAny = false;
};

}  // namespace CvCommon

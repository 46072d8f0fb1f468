// The reports (mail 670) of Dangerous and Suspicious ratings that the
// dispatcher runs for the broker's callers. A direct mail waits for the mail
// lock, which other callers' slow mails may hold; so in the broker a rating
// queues its report and answers at once, and one thread of this library
// sends the queued reports, one at a time, each exactly once, in the order
// of its caller's ratings. Among callers, the one whose report went least
// recently goes next. At the mail lock the queue's mails take turns with
// the callers' mails (kReportSender is the lock's preferred owner): a
// report waits for the mail under way and, right after another report, for
// one caller's mail, however many callers wait.
//
// Deliberately the one thread this library starts, and only in the broker
// (the toolbar's own ratings report synchronously): it starts with the
// first queued report and ends at ShutdownRatingReports, and it holds a
// reference to this library (FreeLibraryAndExitThread), so the library is
// never unloaded under it.
//
// Bounds: kMaxReportsPerProcess reports of one caller and kMaxReports in
// all wait; their URLs hold at most kMaxReportChars characters together.
// A report beyond them is dropped with an ERROR line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tessaly {

// The mail lock's owner for the queue's mails. No process has this id:
// Windows' ids are multiples of 4 (and the broker names a caller it cannot
// identify 0xFFFFFFFF).
constexpr uint32_t kReportSender = 0xFFFFFFFE;

constexpr size_t kMaxReportsPerProcess = 64;
constexpr size_t kMaxReports = 1024;
constexpr size_t kMaxReportChars = 4u << 20;

struct RatingReport {
  std::wstring url;  // as the caller asked about it
  int32_t ratingType;
  int32_t score;
  int32_t status;
  uint32_t callerProcess;  // not 0
};

// Queues `report`; false when it was dropped (a bound, the thread could not
// start, or the queue is stopping).
bool QueueRatingReport(RatingReport report);

// Stops the queue: the thread sends what is queued and ends. Waits at most
// `waitMs` for it; true when it has ended. Reports queued afterwards start
// a new thread. Never under the loader lock (the thread's end needs it).
bool ShutdownRatingReports(uint32_t waitMs);

// Sends one report through the rating's report object; defined with the
// rating (URLRating.cpp). Called on the queue's thread, with kReportSender
// named as this thread's broker caller.
void SendRatingReport(const RatingReport& report);

}  // namespace Tessaly

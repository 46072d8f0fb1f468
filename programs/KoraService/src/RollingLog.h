// A log file of the data folder that a client's mails append to, kept within
// a size: a line that would take the file past `maxBytes` first renames it
// to the older name (replacing the one before), so the two together never
// hold more than twice the bound. Lines are appended whole, one write each.
//
// Threads: Append from any thread (one append at a time).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace KoraService {

class RollingLog {
 public:
  RollingLog(std::wstring file, std::wstring older, uint64_t maxBytes);
  RollingLog(const RollingLog&) = delete;
  RollingLog& operator=(const RollingLog&) = delete;

  // Appends `line` (its line end included); false, logged, when it could
  // not be written.
  bool Append(const std::string& line);

 private:
  std::wstring m_file;
  std::wstring m_older;
  uint64_t m_maxBytes;
  std::mutex m_lock;  // one append (and roll-over) at a time
};

}  // namespace KoraService

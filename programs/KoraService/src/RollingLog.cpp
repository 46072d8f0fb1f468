/*
 * Appends whole lines to a file and renames it to the older name when the next line would take it
 * past the bound.
 */
#include "RollingLog.h"

#include <windows.h>

#include "CvCommon/UniqueHandle.h"
#include "ServiceLog.h"

namespace KoraService {

RollingLog::RollingLog(std::wstring file, std::wstring older, uint64_t maxBytes)
    : m_file(std::move(file)), m_older(std::move(older)), m_maxBytes(maxBytes) {}

// The size check, the rename and the write all run under m_lock, so two appends cannot both roll
// the file. With the 1,048,576-byte bound, a 1,048,570-byte file and a 10-byte line sum to
// 1,048,580, so the file is renamed first. When the file is missing, the check is skipped and
// OPEN_ALWAYS creates it.
bool RollingLog::Append(const std::string& line) {
  std::lock_guard<std::mutex> guard(m_lock);
  WIN32_FILE_ATTRIBUTE_DATA attributes = {};
  if (::GetFileAttributesExW(m_file.c_str(), GetFileExInfoStandard, &attributes) &&
      ((static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow) + line.size() > m_maxBytes) {
    ::MoveFileExW(m_file.c_str(), m_older.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }
  // FILE_APPEND_DATA puts every write at the end of the file, which is opened and closed on each
  // call.
  CvCommon::unique_hfile file(::CreateFileW(m_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!file || !::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
      written != line.size()) {
    Log(L"cannot append to %ls (error %u)", m_file.c_str(), ::GetLastError());
    return false;
  }
  return true;
}

}  // namespace KoraService

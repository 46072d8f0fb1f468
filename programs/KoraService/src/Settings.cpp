#include "Settings.h"

#include <windows.h>

#include <algorithm>

#include "CvCommon/UniqueHandle.h"
#include "ServiceLog.h"

namespace KoraService {

namespace {

using KoraServiceStore::FileStamp;

// A file of the data folder through the Win32 file API.
class DataFile final : public KoraServiceStore::IFileSource {
 public:
  explicit DataFile(std::wstring path) : m_path(std::move(path)) {}

  FileStamp Stamp() override {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    FileStamp stamp;
    if (!::GetFileAttributesExW(m_path.c_str(), GetFileExInfoStandard, &data)) return stamp;
    stamp.exists = true;
    stamp.writeTime = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    stamp.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return stamp;
  }

  bool Read(std::string& bytes, uint64_t limit) override {
    // Shared for writing and deleting: an editor saving the file meanwhile
    // is not refused; the stamp shows its change at the next check.
    CvCommon::unique_hfile file(::CreateFileW(m_path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) > limit) return false;
    bytes.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD read = 0;
      const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
      if (!::ReadFile(file.get(), &bytes[done], ask, &read, nullptr)) return false;
      if (read == 0) break;  // shorter than it was a moment ago
      done += read;
    }
    bytes.resize(done);
    return true;
  }

  uint64_t Now() override {
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    return (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  }

  // Two seconds (FAT's step) in 100 ns units: any file system's tick is finer.
  uint64_t Granularity() override { return 20000000; }

 private:
  const std::wstring m_path;
};

KoraServiceStore::ReloadingTable<KoraServiceStore::RatingsTable>::Report Reporter(const wchar_t* file) {
  return [file](const std::string& line) { Log(L"%ls: %hs", file, line.c_str()); };
}

}  // namespace

Settings::Settings(const std::wstring& dataFolder, uint32_t reloadIntervalMs)
    : m_ratings(std::make_unique<DataFile>(dataFolder + L"\\ratings.ini"), reloadIntervalMs, Reporter(L"ratings.ini")),
      m_filter(std::make_unique<DataFile>(dataFolder + L"\\urlfilter.ini"), reloadIntervalMs,
               Reporter(L"urlfilter.ini")),
      m_filterPath(dataFolder + L"\\urlfilter.ini") {}

bool Settings::WebThreatProtectionOn() const {
  return ::GetPrivateProfileIntW(L"Protection", L"WTPState", 1, m_filterPath.c_str()) != 0;
}

}  // namespace KoraService

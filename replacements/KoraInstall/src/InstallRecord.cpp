#include "InstallRecord.h"

#include "CvCommon/Storage.h"

namespace KoraInstall {
std::wstring RecordedFolder() {
  return CvCommon::Storage::RegReadString(kRecordKey, kRecordValue, L"", CvCommon::Storage::kView64);
}
}  // namespace KoraInstall

#include "KoraInstall.h"

#include <windows.h>

#include "InstallRecord.h"

extern "C" int KORA_INST_IsPreviousKoraExist(void) {
  try {
    const std::wstring folder = KoraInstall::RecordedFolder();
    if (folder.empty()) return 0;
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

#include "KoraInstall.h"

#include <windows.h>

#include "InstallRecord.h"

extern "C" int32_t GetInstalledFolderW(wchar_t* buffer, uint32_t* length) {
  if (length == nullptr) return KORA_INST_E_ARGUMENT;
  try {
    const std::wstring folder = KoraInstall::RecordedFolder();
    if (folder.empty()) return KORA_INST_E_NOT_INSTALLED;
    const uint32_t needed = static_cast<uint32_t>(folder.size() + 1);
    if (buffer == nullptr || *length < needed) {
      *length = needed;
      return KORA_INST_BUFFER_TOO_SHORT;
    }
    wmemcpy(buffer, folder.c_str(), needed);
    *length = needed;
    return KORA_INST_OK;
  } catch (...) {
    return KORA_INST_E_NOT_INSTALLED;
  }
}

// TessalyHost: loads Tessaly.dll the way the toolbar add-on does and reports
// what it finds.
//
//   TessalyHost info [path\to\Tessaly.dll]   folders, debug log, helper types
//   TessalyHost load <path\to\Tessaly.dll>   exit 0 when it loads, 2 when refused
//
// Without a path the library beside this program is used.
#include <windows.h>

#include <cstdio>
#include <string>

#include "CvCommon/DebugLog.h"
#include "CvCommon/UniqueHandle.h"
#include "Module.h"
#include "Tessaly/Interfaces.h"

namespace {

constexpr int kExitLoaded = 0;
constexpr int kExitUsage = 1;
constexpr int kExitRefused = 2;

std::wstring DefaultLibraryPath() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length < MAX_PATH ? length : 0);
  const size_t slash = folder.find_last_of(L'\\');
  folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return folder + L"Tessaly.dll";
}

struct HelperName {
  uint32_t type;
  const wchar_t* name;
};
constexpr HelperName kHelperTypes[] = {
    {Tessaly::kURLRating, L"IURLRating"},       {Tessaly::kMsgComm, L"IMsgComm"},
    {Tessaly::kResourceLoader, L"IResourceLoader"}, {Tessaly::kConfig, L"IConfig"},
    {Tessaly::kLogManager, L"ILogManager"},
};

int Load(const std::wstring& path) {
  CvCommon::unique_hmodule library(::LoadLibraryW(path.c_str()));
  if (!library) {
    wprintf(L"refused: %ls (error %lu)\n", path.c_str(), ::GetLastError());
    return kExitRefused;
  }
  wprintf(L"loaded: %ls\n", path.c_str());
  return kExitLoaded;
}

int Info(const std::wstring& path) {
  CvCommon::unique_hmodule library(::LoadLibraryW(path.c_str()));
  if (!library) {
    wprintf(L"Tessaly.dll could not be loaded from %ls (error %lu)\n", path.c_str(), ::GetLastError());
    return kExitRefused;
  }
  auto newHelper = reinterpret_cast<PFN_tb_newHelper>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "tb_newHelper")));
  auto deleteHelper = reinterpret_cast<PFN_tb_deleteHelper>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "tb_deleteHelper")));
  if (!newHelper || !deleteHelper) {
    wprintf(L"%ls does not export tb_newHelper/tb_deleteHelper\n", path.c_str());
    return kExitRefused;
  }

  // The same rules the library applies at load.
  const Tessaly::Folders folders = Tessaly::ResolveFolders(library.get());
  wprintf(L"library           %ls\n", path.c_str());
  wprintf(L"module folder     %ls\n", folders.module.c_str());
  wprintf(L"product folder    %ls\n", folders.product.empty() ? L"(not installed)" : folders.product.c_str());
  wprintf(L"UI framework      %ls\n", folders.uiFramework.c_str());
  wprintf(L"broker library    %ls\n", folders.libraryPath.c_str());
  wprintf(L"toolbar folder    %ls\n", folders.toolbar.c_str());
  wprintf(L"components folder %ls\n", folders.components.c_str());
  wprintf(L"debug log         %ls (%ls\\cvdbg.ini)\n",
          CvCommon::IsDebugLogWanted(folders.toolbar) ? L"on" : L"off", folders.components.c_str());

  wprintf(L"helper types:\n");
  for (const HelperName& helper : kHelperTypes) {
    void* object = newHelper(helper.type);
    wprintf(L"  %u %-16ls %ls\n", helper.type, helper.name, object ? L"made and freed" : L"not available");
    deleteHelper(helper.type, object);
  }
  return kExitLoaded;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"info";
  const std::wstring path = argc > 2 ? argv[2] : DefaultLibraryPath();
  if (command == L"info") return Info(path);
  if (command == L"load") return Load(path);
  fwprintf(stderr, L"usage: TessalyHost info|load [path\\to\\Tessaly.dll]\n");
  return kExitUsage;
}

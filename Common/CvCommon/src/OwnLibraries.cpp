#include "CvCommon/OwnLibraries.h"

#include <delayimp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "CvCommon/UniqueHandle.h"

// The image this code is linked into: the linker defines the symbol at the
// start of each module (its headers), whose size the compiler cannot know.
extern "C" BYTE __ImageBase[];
// The toolchain's delay-load helper (libmingwex): binds one import-address
// entry of a delay-import descriptor, loading the library first when needed.
extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* entry);

namespace CvCommon {
namespace OwnLibraries {

namespace {

// Brackets around the delay-import descriptors linked into this module.
// dlltool's delay-import libraries put each descriptor (32 bytes, aligned to
// 16) in the grouped section ".text$2", and the linker orders the parts of a
// grouped section by the text after "$" (as it does for ".CRT$XCA" ...
// ".CRT$XCZ"), so ".text$1" and ".text$3" enclose them all, back to back. A
// module without delay imports has none between them.
__attribute__((section(".text$1"), used, aligned(16))) const ImgDelayDescr g_descriptorsBegin[1] = {};
__attribute__((section(".text$3"), used, aligned(16))) const ImgDelayDescr g_descriptorsEnd[1] = {};

// Descriptors whose library is bound, one bit per descriptor index (the
// first 32; later ones are checked again at every call).
std::atomic<uint32_t> g_boundDescriptors{0};
// Serialises binding, so one thread at a time loads and checks a library.
SRWLOCK g_bindLock = SRWLOCK_INIT;

BYTE* ImageBase() { return __ImageBase; }

DWORD ImageSize() {
  const LONG headersAt = reinterpret_cast<const IMAGE_DOS_HEADER*>(ImageBase())->e_lfanew;
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(ImageBase() + headersAt);
  return headers->OptionalHeader.SizeOfImage;
}

template <typename T>
T* AtRva(DWORD rva) {
  return reinterpret_cast<T*>(ImageBase() + rva);
}

// A descriptor as dlltool writes it: addresses relative to the image, all
// inside it.
bool IsDescriptor(const ImgDelayDescr& descriptor) {
  const DWORD size = ImageSize();
  auto inside = [size](DWORD rva) { return rva != 0 && rva < size; };
  return (descriptor.grAttrs & dlattrRva) != 0 && inside(descriptor.rvaDLLName) && inside(descriptor.rvaHmod) &&
         inside(descriptor.rvaIAT) && inside(descriptor.rvaINT);
}

// Calls `visit(descriptor, index)` for each descriptor of this module until
// it returns true; returns that descriptor, or null.
template <typename Visit>
const ImgDelayDescr* FindDescriptor(Visit visit) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(g_descriptorsBegin) + sizeof(ImgDelayDescr);
  const uintptr_t end = reinterpret_cast<uintptr_t>(g_descriptorsEnd);
  uint32_t index = 0;
  for (uintptr_t at = first; at + sizeof(ImgDelayDescr) <= end; at += sizeof(ImgDelayDescr), ++index) {
    const ImgDelayDescr* descriptor = reinterpret_cast<const ImgDelayDescr*>(at);
    if (IsDescriptor(*descriptor) && visit(*descriptor, index)) return descriptor;
  }
  return nullptr;
}

// This module's folder with a trailing backslash; empty (last error set)
// when its path cannot be had.
std::wstring ThisModuleFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(reinterpret_cast<HMODULE>(ImageBase()), &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) {
      ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return std::wstring();
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return std::wstring();
  }
  path.resize(slash + 1);
  return path;
}

// An ASCII file name as UTF-16; empty for anything else.
std::wstring WidenAscii(const char* name) {
  std::wstring wide;
  for (const char* c = name; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return std::wstring();
    wide.push_back(static_cast<wchar_t>(*c));
  }
  return wide;
}

FARPROC ExportOf(HMODULE module, const IMAGE_THUNK_DATA& import) {
  if (IMAGE_SNAP_BY_ORDINAL(import.u1.Ordinal)) {
    return ::GetProcAddress(module, MAKEINTRESOURCEA(IMAGE_ORDINAL(import.u1.Ordinal)));
  }
  const auto* byName = AtRva<const IMAGE_IMPORT_BY_NAME>(static_cast<DWORD>(import.u1.AddressOfData));
  return ::GetProcAddress(module, reinterpret_cast<const char*>(byName->Name));
}

// LoadBesideThisModule for the ASCII file names of delay-import descriptors.
HMODULE LoadBesideThisModuleA(const char* fileName) noexcept {
  try {
    const std::wstring wide = WidenAscii(fileName);
    if (wide.empty()) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return CvCommon::OwnLibraries::LoadBesideThisModule(wide.c_str());
  } catch (const std::bad_alloc&) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// The delay-load notify hook: the library comes from this module's folder
// or not at all. Returning null here would make the helper call
// LoadLibrary with the bare name, that is, search the path; so a library
// that is not beside this module ends the call the way the helper itself
// ends a failed load, with the delay-load exception (0xC06D007E). Code that
// binds first (BindDelayLoaded) never gets here with a missing library.
FARPROC WINAPI DelayLoadNotifyHook(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  HMODULE module = LoadBesideThisModuleA(info->szDll);
  if (module == nullptr) {
    info->dwLastError = ::GetLastError();
    const ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
    ::RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
  }
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

bool IsFullyQualified(const wchar_t* path) {
  if (path == nullptr) return false;
  const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                     path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
  return drive || unc;
}

HMODULE LoadFullPath(const wchar_t* path) noexcept {
  if (!IsFullyQualified(path)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ::LoadLibraryExW(path, nullptr, kLoadFlags);
}

HMODULE LoadBesideThisModule(const wchar_t* fileName) noexcept {
  if (fileName == nullptr || *fileName == L'\0' || std::wcspbrk(fileName, L"\\/:") != nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::wstring path = ThisModuleFolder();
    if (path.empty()) return nullptr;
    path += fileName;
    return LoadFullPath(path.c_str());
  } catch (const std::bad_alloc&) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

bool BindDelayLoaded(const char* library) noexcept {
  if (library == nullptr) return false;
  uint32_t index = 0;
  const ImgDelayDescr* descriptor = FindDescriptor([&](const ImgDelayDescr& candidate, uint32_t at) {
    index = at;
    return _stricmp(AtRva<const char>(candidate.rvaDLLName), library) == 0;
  });
  if (descriptor == nullptr) return true;  // imported normally, or not at all
  const uint32_t bit = index < 32 ? 1u << index : 0;
  if (bit != 0 && (g_boundDescriptors.load(std::memory_order_acquire) & bit) != 0) return true;

  ::AcquireSRWLockExclusive(&g_bindLock);
  bool bound = bit != 0 && (g_boundDescriptors.load(std::memory_order_acquire) & bit) != 0;
  if (!bound) {
    // This reference only keeps the library loaded while it is checked; the
    // helper keeps the one the hook gives it for as long as it is bound.
    const unique_hmodule module(LoadBesideThisModuleA(AtRva<const char>(descriptor->rvaDLLName)));
    const IMAGE_THUNK_DATA* imports = AtRva<const IMAGE_THUNK_DATA>(descriptor->rvaINT);
    FARPROC* entries = AtRva<FARPROC>(descriptor->rvaIAT);
    bool complete = static_cast<bool>(module);
    for (size_t i = 0; complete && imports[i].u1.AddressOfData != 0; ++i) complete = ExportOf(module.get(), imports[i]) != nullptr;
    if (complete) {
      for (size_t i = 0; imports[i].u1.AddressOfData != 0; ++i) __delayLoadHelper2(descriptor, &entries[i]);
      if (bit != 0) g_boundDescriptors.fetch_or(bit, std::memory_order_release);
      bound = true;
    } else if (module) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
    }
  }
  const DWORD error = ::GetLastError();
  ::ReleaseSRWLockExclusive(&g_bindLock);
  ::SetLastError(error);
  return bound;
}

void ReleaseDelayLoaded() noexcept {
  ::AcquireSRWLockExclusive(&g_bindLock);
  FindDescriptor([](const ImgDelayDescr& descriptor, uint32_t) {
    HMODULE* slot = AtRva<HMODULE>(descriptor.rvaHmod);
    HMODULE module = static_cast<HMODULE>(::InterlockedExchangePointer(reinterpret_cast<PVOID*>(slot), nullptr));
    if (module != nullptr) ::FreeLibrary(module);
    return false;
  });
  g_boundDescriptors.store(0, std::memory_order_release);
  ::ReleaseSRWLockExclusive(&g_bindLock);
}

}  // namespace OwnLibraries
}  // namespace CvCommon

// The toolchain's delay-load helper calls this before it loads a library
// (declared by <delayimp.h>). Defining it here also keeps the helper's own
// default definition, which is null, out of the module.
PfnDliHook __pfnDliNotifyHook2 = &CvCommon::OwnLibraries::DelayLoadNotifyHook;
PfnDliHook __pfnDliFailureHook2 = nullptr;

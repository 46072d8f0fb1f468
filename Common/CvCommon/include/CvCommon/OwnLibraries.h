// Libraries of ours that a module loads at run time: always by full path
// from a folder we chose, never through the search path (the current
// folder and PATH are places anyone can put a DLL of that name).
//
// "This module" is the DLL or program the calling code is linked into
// (CvCommon is a static library): Tessaly.dll for the toolbar's code,
// KoraCli.dll for the client library's.
//
// Delay-loaded libraries. A module built with tessaly_delay_load(<target>
// <library>...) (cmake/Tessaly.cmake) takes every function of those
// libraries through delay-import stubs instead of its import table, so it
// loads wherever its host loads it from. The first call of a stub runs the
// delay-load notify hook defined here, which loads the library from this
// module's folder with LoadBesideThisModule and nowhere else: a library
// that is not there is never looked for elsewhere, and the call raises the
// delay-load exception (0xC06D007E). Code therefore binds a library before
// its first call into it and fails softly when that is refused:
//
//   if (!CvCommon::OwnLibraries::BindDelayLoaded("KoraMsg.dll")) return kNotRunning;
//   KORA_Msg_CreateDataHandle(...);  // bound: cannot fail to resolve now
//
// Threads: every function may be called from any thread.
#pragma once

#include <windows.h>

namespace CvCommon {
namespace OwnLibraries {

// LoadLibraryExW flags for a library of ours named by its full path: the
// library's own imports are looked for in its folder and in the system
// folder only, never in the current folder or on PATH.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// True for "X:\..." and "\\server\..." (also "\\?\..."): paths that name one
// file whatever the current folder and drive are.
bool IsFullyQualified(const wchar_t* path);

// Loads the library at `path` with kLoadFlags. Null with
// ERROR_INVALID_PARAMETER when `path` is not fully qualified; otherwise
// null with the loader's error. The caller owns the returned reference.
HMODULE LoadFullPath(const wchar_t* path) noexcept;

// Loads `fileName` (a bare file name such as L"KoraInstall.dll") from this
// module's folder, as LoadFullPath does.
HMODULE LoadBesideThisModule(const wchar_t* fileName) noexcept;

// Makes the delay-loaded `library` (its file name, e.g. "KoraCli.dll", any
// case) usable: loads it from this module's folder, checks that it exports
// every function this module takes from it, and binds all of them. True
// when that is done (now or before), and when this module does not
// delay-load `library` (it imports it normally, or not at all). False with
// the last error set (the loader's, or ERROR_PROC_NOT_FOUND for a missing
// function) when the library cannot be used; nothing of it is bound then,
// and the next call tries again.
bool BindDelayLoaded(const char* library) noexcept;

// Frees the delay-loaded libraries this module bound or called. Only for
// this module's own unload (DLL_PROCESS_DETACH through FreeLibrary): the
// bound stubs would reach freed code afterwards. Not at process end, when
// those libraries may be detached already.
void ReleaseDelayLoaded() noexcept;

}  // namespace OwnLibraries
}  // namespace CvCommon

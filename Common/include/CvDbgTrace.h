// The calling contract of the debug trace library (CvDbgLog.dll): its three
// entry points and the init record whose byte layout the library fixes.
// Shared by the common library's debug log (the caller) and our replacement
// trace library (the callee).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct CvDbgInitRecord {
  uint8_t bServiceSession;         // 1 in a service session
  uint8_t bRobust;                 // "Robust" setting, as 0/1
  uint8_t bDebugger;               // "Debugger" setting, as 0/1
  uint8_t bReserved;               // zero
  SYSTEMTIME stInitTime;           // local time at initialization
  uint32_t uiLogProcess;           // "LogProcess"
  uint32_t uiLogUnitType;          // "LogUnitType"
  wchar_t wszModule[32];           // module name
  wchar_t wszLogFolder[260];       // "LogFolder"
  wchar_t wszLogPrefix[256];       // "LogPrefix"
  wchar_t wszLogFile[256];         // "LogFile"
  wchar_t wszLogExtension[256];    // "LogExtension"
  uint32_t uiReserved;             // zero
};
#pragma pack(pop)

static_assert(offsetof(CvDbgInitRecord, stInitTime) == 4, "record layout");
static_assert(offsetof(CvDbgInitRecord, uiLogProcess) == 20, "record layout");
static_assert(offsetof(CvDbgInitRecord, uiLogUnitType) == 24, "record layout");
static_assert(offsetof(CvDbgInitRecord, wszModule) == 28, "record layout");
static_assert(offsetof(CvDbgInitRecord, wszLogFolder) == 92, "record layout");
static_assert(offsetof(CvDbgInitRecord, wszLogPrefix) == 612, "record layout");
static_assert(offsetof(CvDbgInitRecord, wszLogFile) == 1124, "record layout");
static_assert(offsetof(CvDbgInitRecord, wszLogExtension) == 1636, "record layout");
static_assert(offsetof(CvDbgInitRecord, uiReserved) == 2148, "record layout");
static_assert(sizeof(CvDbgInitRecord) == 2152, "record layout");

// Opaque session handle; 0 means none.
typedef ULONG_PTR CVDBG_SESSION;

// Success: 0 together with a non-zero *session.
typedef DWORD(WINAPI* PFN_CvDbgInitialize)(CVDBG_SESSION* session, const CvDbgInitRecord* record);
typedef DWORD(WINAPI* PFN_CvDbgUninitialize)(CVDBG_SESSION session);
// 0 means the NUL-terminated line was written.
typedef DWORD(WINAPI* PFN_CvDbgTrace)(CVDBG_SESSION session, const SYSTEMTIME* time, const wchar_t* line);

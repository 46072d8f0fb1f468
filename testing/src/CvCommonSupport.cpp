#include "TestSupport/CvCommonSupport.h"

#include "TestSupport/TestSupport.h"

namespace TestSupport {

bool StartDebugLog(const std::wstring& folder, const wchar_t* module, const char* level) {
  const std::wstring components = folder + L"\\components";
  const std::string body =
      std::string("Enable=1\r\nLevel=") + level + "\r\nLogFolder=" + Narrow(folder) + "\r\n";
  WriteFileBytes(components + L"\\cvdbg.ini", "[InteractiveSession]\r\n" + body + "[ServiceSession]\r\n" + body);
  ::CopyFileW((ExeFolder() + L"CvDbgLog.dll").c_str(), (components + L"\\CvDbgLog.dll").c_str(), FALSE);
  return CvCommon::TheDebugLog().Initialize(
      module, CvCommon::Storage::Key::IniFile(components.c_str(), L"\\cvdbg.ini"), components.c_str());
}

}  // namespace TestSupport

#include "TestSupport/ServiceProcess.h"

#include <psapi.h>

#include "KoraDataHandleWrapper.h"
#include "KoraProtocol/Channel.h"
#include "KoraProtocol/Wire.h"
#include "TestSupport/TestSupport.h"

namespace TestSupport {

namespace {

const wchar_t kPlatformKey[] = L"Software\\Corvane\\Zelkin";

// A value of the platform's key as its raw bytes and type; false when absent.
bool ReadPlatformValue(const wchar_t* name, DWORD& type, std::vector<BYTE>& data) {
  CvCommon::unique_hkey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPlatformKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD size = 0;
  bool read = ::RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  if (read) {
    data.resize(size);
    read = ::RegQueryValueExW(key.get(), name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
    data.resize(size);
  }
  return read;
}

// Sets a value of the platform's key, or deletes it when `data` is null.
void WritePlatformValue(const wchar_t* name, DWORD type, const std::vector<BYTE>* data) {
  CvCommon::unique_hkey key;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPlatformKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (data) {
    ::RegSetValueExW(key.get(), name, 0, type, data->data(), static_cast<DWORD>(data->size()));
  } else {
    ::RegDeleteValueW(key.get(), name);
  }
}

}  // namespace

ServiceProcess::ServiceProcess(const std::wstring& dataFolder, std::wstring pipe, std::wstring extraArguments,
                               bool testControl)
    : m_data(dataFolder) {
  static LONG s_counter = 0;
  m_pipe = pipe.empty() ? L"\\\\.\\pipe\\KoraTest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::InterlockedIncrement(&s_counter))
                        : pipe;
  m_arguments = L"--console --pipe \"" + m_pipe + L"\" --data \"" + m_data + L"\"" +
                (testControl ? L" --test-control" : L"") + (extraArguments.empty() ? L"" : L" " + extraArguments);
  ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", m_pipe.c_str());
  std::wstring folder = ExeFolder();
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  const BYTE* text = reinterpret_cast<const BYTE*>(folder.c_str());
  const DWORD allow = 1;
  const BYTE* one = reinterpret_cast<const BYTE*>(&allow);
  const struct {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } values[] = {
      {L"InstallPath", REG_SZ, std::vector<BYTE>(text, text + (folder.size() + 1) * sizeof(wchar_t))},
      {L"AllowConsoleService", REG_DWORD, std::vector<BYTE>(one, one + sizeof(allow))},
  };
  for (const auto& value : values) {
    Saved saved{value.name, REG_NONE, {}, false};
    saved.present = ReadPlatformValue(value.name, saved.type, saved.data);
    m_saved.push_back(std::move(saved));
    WritePlatformValue(value.name, value.type, &value.data);
  }
  Start();
}

ServiceProcess::~ServiceProcess() {
  Kill();
  for (const Saved& saved : m_saved) WritePlatformValue(saved.name, saved.type, saved.present ? &saved.data : nullptr);
}

void ServiceProcess::Start() {
  Kill();
  m_child.reset(new ChildProcess(ExeFolder() + L"KoraService.exe", m_arguments));
  m_ready = m_child->WaitForLine("ready ", 20000);
}

void ServiceProcess::Kill() {
  if (m_child) m_child->Kill();
  m_ready = false;
}

bool ServiceProcess::WaitForExit(DWORD timeoutMs, DWORD& exitCode) {
  return m_child && m_child->WaitForExit(timeoutMs, exitCode);
}

std::string ServiceProcess::Output() { return m_child ? m_child->Output() : std::string(); }

size_t ServiceProcess::WorkingSetBytes() const {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!Process() || !::GetProcessMemoryInfo(Process(), &counters, sizeof(counters))) return 0;
  return counters.WorkingSetSize;
}

int32_t ServiceProcess::Control(uint32_t kind, uint32_t count, uint32_t operation, uint32_t milliseconds) {
  using namespace KoraProtocol;
  CvCommon::unique_hfile pipe;
  if (OpenPipe(m_pipe, 10000, pipe) != ERROR_SUCCESS) return -1;
  Kora::KORA_DataHandleWrapper request(kOpControl), reply;
  KORA_Msg_PutUInt32(request.Get(), Name::kControlKind, kind);
  KORA_Msg_PutUInt32(request.Get(), Name::kControlCount, count);
  KORA_Msg_PutUInt32(request.Get(), Name::kControlOperation, operation);
  KORA_Msg_PutUInt32(request.Get(), Name::kControlMilliseconds, milliseconds);
  int32_t status = -1;
  if (Exchange(pipe.get(), request.Get(), reply.Put(), 10000) == Io::kOk) {
    KORA_Msg_GetInt32At(reply.Get(), Name::kStatus, 0, &status);
  }
  return status;
}

}  // namespace TestSupport

// Round trip of a small command through KoraCli.dll -> pipe -> KoraService
// -> back, against a bare named-pipe echo of a message of the same size
// measured in the same run.
#include <windows.h>

#include "BenchService.h"
#include "BenchTiming.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "KoraCli.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "kora/ClientCallbacks.h"
#include "KoraCodec/KoraTypes.h"

using Clock = std::chrono::steady_clock;
using namespace Kora;

int main() {
  BenchService bench;
  if (!bench.Ready()) return 1;
  const KORA_Context& context = bench.Context();

  KORA_DataHandleWrapper payload(0x10014), mail(0x10014);
  KORA_Msg_PutUInt32(payload.Get(), 0xE0001, 0x06A4FFFF);
  KORA_Msg_PutUInt32(payload.Get(), 0xE000F, 1);
  KORA_Msg_PutWString(payload.Get(), 0xE001F, L"{\"ping\":1}", KORA_MSG_NUL_TERMINATED);
  KORA_Msg_PutUInt32(mail.Get(), 0xE001D, 0x10014);
  KORA_Msg_PutData(mail.Get(), payload.Get());
  uint32_t messageBytes = 0;
  KORA_Msg_Serialize(mail.Get(), nullptr, 0, &messageBytes);

  auto command = [&] {
    KORA_COMMAND cmd = {};
    cmd.context = context;
    cmd.uiCommand = 0x2051;
    KORA_Msg_DuplicateDataHandle(mail.Get(), &cmd.hData);
    KORA_COMMAND_RESULT result = {};
    KORA_CLI_ExecuteCommand(&cmd, 0, &result);
    KORA_CLI_DestroyDataHandle(&cmd.hData);
    KORA_CLI_DestroyDataHandle(&result.hData);
  };

  // The bare echo: the same framing, no library, no service logic.
  const std::wstring echoPipe = L"\\\\.\\pipe\\KoraBenchEcho-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(echoPipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                     65536, 0, nullptr);
  std::thread echo([server] {
    ::ConnectNamedPipe(server, nullptr);
    std::vector<char> buffer(65536 + 4);
    for (;;) {
      uint32_t size = 0;
      DWORD read = 0;
      if (!::ReadFile(server, &size, 4, &read, nullptr) || read != 4 || size > 65536) break;
      memcpy(buffer.data(), &size, 4);
      if (!::ReadFile(server, buffer.data() + 4, size, &read, nullptr) || read != size) break;
      DWORD written = 0;
      ::WriteFile(server, buffer.data(), size + 4, &written, nullptr);  // one write, as the service does
    }
    ::CloseHandle(server);
  });
  HANDLE client = ::CreateFileW(echoPipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<char> message(messageBytes + 4, 'm');
  memcpy(message.data(), &messageBytes, 4);
  auto bare = [&] {
    DWORD done = 0;
    ::WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &done, nullptr);
    std::vector<char> back(message.size());
    DWORD got = 0;
    size_t total = 0;
    while (total < back.size() && ::ReadFile(client, back.data() + total, static_cast<DWORD>(back.size() - total), &got, nullptr) && got) {
      total += got;
    }
  };

  constexpr int kRounds = 2000;
  command();  // warm: connection made and pooled
  const double echoUs = MicrosecondsPer(kRounds, bare);
  const double koraUs = MicrosecondsPer(kRounds, command);
  ::CloseHandle(client);
  echo.join();
  KORA_CLI_UnInit();

  std::printf("bare pipe echo (%u bytes)   %8.1f us\n", messageBytes, echoUs);
  std::printf("KoraCli command round trip  %8.1f us\n", koraUs);
  std::printf("RATIO kora_command_vs_pipe_echo %.3f (goal <= 2.0)\n", koraUs / echoUs);
  return 0;
}

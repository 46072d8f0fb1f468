// A mail round trip through the product client helper (JSON in, JSON out)
// against a bare KORA_CLI_ExecuteCommand of the same mail, measured in the
// same run against the same service.
#include <windows.h>

#include "BenchTiming.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "KoraCli.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/TrustedClient.h"
#include "kora/CodeIntegrity.h"
#include "KoraCodec/JsonValue.h"
#include "kora/KORA_ClientHelper.h"
#include "KoraCodec/MailFormat.h"

using Clock = std::chrono::steady_clock;
using namespace Kora;

int main() {
  TestSupport::TempFolder data;
  TestSupport::TrustedClient trust;
  TestSupport::ServiceProcess service(data.Path());
  KoraZKClientHelper helper(1700, L"c11t1100v1.1.0l1p1r1o1", 0);
  if (!service.Ready() || helper.State() < 0) {
    std::printf("the service could not be reached\n");
    return 1;
  }
  const std::wstring text = L"{\"SettingName\":\"EnableRating\",\"value\":1}";

  auto throughHelper = [&] {
    CJsonValue request, reply;
    request.Create();
    request.Parse(text.c_str());
    reply.Create();
    helper.SendMail2ProductPlugin(kDiagnosticsTarget, 644, request, reply, false);
  };
  auto bare = [&] {
    KORA_DataHandleWrapper payload, mail;
    BuildMail(kDiagnosticsTarget, 644, &text, 0, payload, mail);
    KORA_COMMAND command = {};
    command.context = KoraZKClientHelper::ProductContext();
    command.uiCommand = kMailCommand;
    command.uiValue = 1;
    KORA_CLI_GenerateTrackingID(command.szTrackingId, sizeof(command.szTrackingId));
    KORA_Msg_DuplicateDataHandle(mail.Get(), &command.hData);
    KORA_COMMAND_RESULT result = {};
    KORA_CLI_ExecuteCommand(&command, 0, &result);
    KORA_CLI_DestroyDataHandle(&command.hData);
    KORA_CLI_DestroyDataHandle(&result.hData);
  };

  constexpr int kRounds = 500;
  throughHelper();
  bare();
  const double bareUs = MicrosecondsPer(kRounds, bare);
  const double helperUs = MicrosecondsPer(kRounds, throughHelper);
  std::printf("bare ExecuteCommand mail (tracking ID + command)  %8.1f us\n", bareUs);
  std::printf("product client helper mail (JSON in and out)      %8.1f us\n", helperUs);
  std::printf("RATIO mail_helper_vs_bare_command %.3f (goal <= 1.3)\n", helperUs / bareUs);
  return 0;
}

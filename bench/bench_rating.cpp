// A direct rating of a plain URL (IURLRating::rateURL, no resolution)
// against the same number of bare KORA_CLI round trips as the rating makes,
// with their requests built once, measured in the same run against the same
// service; a fresh process's first ratings against the same once the
// product is registered (each in a child process of this program); ratings
// per second on 8 threads against 1; and a rating answered from the verdict
// cache (RatingCacheSeconds set, in a child) against the service's rating.
//
// The product is kept registered by a product client helper that outlives
// the ratings, as the mail path's helper does in a toolbar once its first
// mail has gone (the rating's report object then keeps it). Then a rating
// of a plain URL makes these round trips (whitelist mode 0, no category
// groups): the tracking ID of its helper, its keyed context, four
// configuration reads (filter settings, untested-site settings, the number
// of category groups, the whitelist mode), the blacklist check and the
// rating command.
#include <windows.h>

#include "BenchTiming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KoraCli.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "Tessaly/Interfaces.h"
#include "kora/CodeIntegrity.h"
#include "kora/ConfigCommand.h"
#include "kora/KORA_ClientHelper.h"

using Clock = std::chrono::steady_clock;
using namespace Kora;

namespace {

constexpr wchar_t kName[] = L"c11t1100v1.1.0l1p1r1o1";
constexpr wchar_t kPlainUrl[] = L"http://plain.test/index.html";
constexpr int kRoundTrips = 8;

// One configuration read as the URL-filter queries send it, in wire form.
void BuildQuery(const KORA_Context& context, uint32_t configId, KORA_DataHandleWrapper& wire,
                void (*fill)(KORA_DATA_HANDLE) = nullptr) {
  KORA_DataHandleWrapper request(0x10064);
  if (fill) fill(request.Get());
  KORA_Msg_PutInt32(request.Get(), 0x20A86, static_cast<int32_t>(configId));
  CConfigBatchCommands batch(context);
  batch.AddCommand(4, configId, request);
  batch.ToDataHandleWrapper(wire);
}

double RatingsPerSecond(int threads, int perThread, const std::list<std::wstring>& none) {
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(Tessaly::kURLRating));
      for (int i = 0; i < perThread; ++i) {
        RatingResult result = {};
        rating->rateURL(result, kPlainUrl, 0, 0, none);
      }
      tb_deleteHelper(Tessaly::kURLRating, rating);
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return threads * perThread / seconds;
}

// A fresh process's first `kFreshRatings` ratings, in microseconds per
// rating, as this program measures it in a child of its own: "fresh" with
// nothing holding the product's registration before them, "held" after a
// product client helper registered it (as the first mail's does).
constexpr int kFreshRatings = 1000;

// The verdict cache's hits, in microseconds per rating: the child's first
// ratings fill it (the first registers the product), the rest are hits.
int MeasureHitsInChild() {
  const std::list<std::wstring> none;
  IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(Tessaly::kURLRating));
  auto rate = [&] {
    RatingResult result = {};
    rating->rateURL(result, kPlainUrl, 0, 0, none);
    return result.iStatus;
  };
  for (int i = 0; i < 3; ++i) {
    if (rate() != 1) {
      std::printf("the service did not rate\n");
      return 1;
    }
  }
  std::printf("us %.3f\n", MicrosecondsPer(10000, rate));
  tb_deleteHelper(Tessaly::kURLRating, rating);
  return 0;
}

int MeasureInChild(const wchar_t* mode) {
  if (std::wcscmp(mode, L"cached") == 0) return MeasureHitsInChild();
  const std::list<std::wstring> none;
  std::unique_ptr<KoraZKClientHelper> keeper;
  if (std::wcscmp(mode, L"held") == 0) keeper = std::make_unique<KoraZKClientHelper>(1700, kName, 0);
  const auto start = Clock::now();
  for (int i = 0; i < kFreshRatings; ++i) {
    // As the add-on does: an object per rating.
    IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(Tessaly::kURLRating));
    RatingResult result = {};
    rating->rateURL(result, kPlainUrl, 0, 0, none);
    tb_deleteHelper(Tessaly::kURLRating, rating);
    if (result.iStatus != 1) {
      std::printf("rating %d answered %d\n", i, result.iStatus);
      return 1;
    }
  }
  std::printf("us %.1f\n", std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFreshRatings);
  return 0;
}

// Runs this program as such a child; the microseconds, or a negative value.
double FreshProcessMicroseconds(const wchar_t* mode) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const TestSupport::ProcessResult run = TestSupport::RunProcess(self, std::wstring(L"--child ") + mode);
  const size_t at = run.output.find("us ");
  if (run.exitCode != 0 || at == std::string::npos) {
    std::printf("child %ls failed: %s\n", mode, run.output.c_str());
    return -1;
  }
  return std::atof(run.output.c_str() + at + 3);
}

// The toolbar key's RatingCacheSeconds as this program needs it, put back
// as it was at the end (a main job run in the same prefix sets it).
class CacheSetting {
 public:
  CacheSetting() {
    ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kToolbarKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY,
                      nullptr, &m_key, nullptr);
    DWORD size = sizeof(m_previous);
    m_hadValue = m_key != nullptr && ::RegQueryValueExW(m_key, kValue, nullptr, nullptr,
                                                         reinterpret_cast<BYTE*>(&m_previous), &size) == ERROR_SUCCESS;
    Remove();
  }
  ~CacheSetting() {
    if (m_hadValue) {
      Set(m_previous);
    } else {
      Remove();
    }
    if (m_key != nullptr) ::RegCloseKey(m_key);
  }
  CacheSetting(const CacheSetting&) = delete;
  CacheSetting& operator=(const CacheSetting&) = delete;

  void Set(DWORD seconds) {
    if (m_key != nullptr) {
      ::RegSetValueExW(m_key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds), sizeof(seconds));
    }
  }
  void Remove() {
    if (m_key != nullptr) ::RegDeleteValueW(m_key, kValue);
  }

 private:
  static constexpr wchar_t kToolbarKey[] = L"Software\\Corvane\\Peltra\\Toolbar";
  static constexpr wchar_t kValue[] = L"RatingCacheSeconds";
  HKEY m_key = nullptr;
  DWORD m_previous = 0;
  bool m_hadValue = false;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--child") == 0) return MeasureInChild(argv[2]);
  // The service's ratings are measured with the cache off.
  CacheSetting cacheSetting;
  TestSupport::TempFolder data;
  TestSupport::WriteFileBytes(data / L"ratings.ini", "[Ratings]\r\nplain.test=90\r\n");
  TestSupport::WriteFileBytes(data / L"urlfilter.ini", "[Filter]\r\nWhitelistMode=0\r\n");
  TestSupport::ScopedRegKey platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin");
  platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
  TestSupport::ScopedRegKey digests(HKEY_LOCAL_MACHINE, CodeIntegrity::kDigestKey);
  wchar_t client[261] = {};
  KORA_CLI_GetClientPath(client, 261);
  CodeIntegrity::RecordFile(CodeIntegrity::OwnModulePath());
  CodeIntegrity::RecordFile(client);
  TestSupport::ServiceProcess service(data.Path());
  const std::list<std::wstring> none;

  if (!service.Ready()) {
    std::printf("the service could not be started\n");
    return 1;
  }
  // Each child is a process of its own, so both start without a
  // registration; the best of three runs each (one run of either is often
  // 10-20 % slower on a shared machine, which swamps the ~3 % measured).
  double freshUs = 1e300, heldUs = 1e300;
  for (int run = 0; run < 3; ++run) {
    freshUs = std::min(freshUs, FreshProcessMicroseconds(L"fresh"));
    heldUs = std::min(heldUs, FreshProcessMicroseconds(L"held"));
  }
  if (freshUs < 0 || heldUs < 0) return 1;

  IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(Tessaly::kURLRating));
  auto rate = [&] {
    RatingResult result = {};
    rating->rateURL(result, kPlainUrl, 0, 0, none);
    return result;
  };
  KoraZKClientHelper keeper(1700, kName, 0);
  if (!service.Ready() || keeper.State() < 0 || rate().iStatus != 1) {
    std::printf("the service could not be reached or did not rate\n");
    return 1;
  }

  // The bare round trips, their requests built once.
  char productId[37] = {};
  std::memcpy(productId, KoraZKClientHelper::ProductContext().szProductId, 36);
  KORA_Context keyed = {};
  KORA_CLI_CreateContextWithContextKey(productId, kToolbarContextKey, &keyed);
  KORA_DataHandleWrapper queries[5];
  BuildQuery(keyed, 0x10A80903, queries[0]);
  BuildQuery(keyed, 0x10A80913, queries[1]);
  BuildQuery(keyed, 0x10A80907, queries[2], [](KORA_DATA_HANDLE r) { KORA_Msg_PutInt32(r, 0x20A38, 0); });
  BuildQuery(keyed, 0x10A8090C, queries[3]);
  BuildQuery(keyed, 0x10A8090B, queries[4], [](KORA_DATA_HANDLE r) {
    KORA_Msg_PutUInt32(r, 0x207D0, 1);
    char url[2084] = "http://plain.test/index.html";
    KORA_DataHandleWrapper record(0x10065);
    KORA_Msg_PutUInt32(record.Get(), 0x20001, 0);
    KORA_Msg_PutBinary(record.Get(), 0x20AA1, url, sizeof(url));
    KORA_Msg_PutData(r, record.Get());
  });
  KORA_DataHandleWrapper ratingBatch(0x10014);
  {
    KORA_Msg_PutUInt32(ratingBatch.Get(), 0x20A38, 1);
    KORA_DataHandleWrapper record(0x101BA);
    const KORA_DATA_HANDLE r = record.Get();
    const uint8_t port[2] = {80, 0};
    KORA_Msg_PutUInt32(r, 0x20001, 0);
    KORA_Msg_PutUInt32(r, 0x207D0, 0);
    KORA_Msg_PutUInt32(r, 0x20A56, 0);
    KORA_Msg_PutString(r, 0x20B07, "plain.test", KORA_MSG_NUL_TERMINATED);
    KORA_Msg_PutString(r, 0x20B08, "/index.html", KORA_MSG_NUL_TERMINATED);
    KORA_Msg_PutBinary(r, 0x20A92, port, 2);
    KORA_Msg_PutString(r, 0x20AA9, "", 0);
    KORA_Msg_PutData(ratingBatch.Get(), r);
  }
  auto bare = [&] {
    char tracking[37] = {};
    KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking));
    KORA_Context context = {};
    KORA_CLI_CreateContextWithContextKey(productId, kToolbarContextKey, &context);
    for (KORA_DataHandleWrapper& query : queries) {
      KORA_DataHandleWrapper reply;
      KORA_Msg_CreateDataHandle(0, reply.Put());
      KORA_CLI_GetConfig(&context, query.Get(), reply.Get());
    }
    KORA_COMMAND command = {};
    command.context = context;
    command.uiCommand = 0x20E00016;
    command.uiValue = 1;
    KORA_Msg_DuplicateDataHandle(ratingBatch.Get(), &command.hData);
    KORA_COMMAND_RESULT result = {};
    KORA_CLI_ExecuteCommand(&command, 0, &result);
    KORA_CLI_DestroyDataHandle(&command.hData);
    KORA_CLI_DestroyDataHandle(&result.hData);
  };

  constexpr int kRounds = 100;
  rate();
  bare();
  const double bareUs = MicrosecondsPer(kRounds, bare);
  const double ratingUs = MicrosecondsPer(kRounds, rate);
  std::printf("round trips per rating of a plain URL              %d\n", kRoundTrips);
  std::printf("bare round trips (%d, requests built once)          %8.1f us\n", kRoundTrips, bareUs);
  std::printf("rateURL, registration kept by another helper       %8.1f us\n", ratingUs);
  std::printf("RATIO rating_direct_vs_bare_round_trips %.3f (goal <= 1.3)\n", ratingUs / bareUs);
  std::printf("a fresh process's first %d ratings, nothing held   %8.1f us\n", kFreshRatings, freshUs);
  std::printf("the same after a registration                      %8.1f us\n", heldUs);
  std::printf("RATIO rating_fresh_process_vs_held %.3f (goal <= 1.15)\n", freshUs / heldUs);

  const double one = RatingsPerSecond(1, 100, none);
  const double eight = RatingsPerSecond(8, 40, none);
  std::printf("ratings per second, 1 thread                       %8.1f\n", one);
  std::printf("ratings per second, 8 threads                      %8.1f\n", eight);
  std::printf("RATIO rating_8_threads_vs_1 %.3f (goal >= 1.0)\n", eight / one);

  // A child reads the setting at its first rating.
  cacheSetting.Set(300);
  const double hitUs = FreshProcessMicroseconds(L"cached");
  cacheSetting.Remove();
  if (hitUs < 0) return 1;
  std::printf("rateURL answered from the verdict cache              %8.3f us\n", hitUs);
  std::printf("RATIO rating_cache_hit_vs_service %.4f (goal <= 0.02)\n", hitUs / ratingUs);
  tb_deleteHelper(Tessaly::kURLRating, rating);
  return 0;
}

#include "RatingLevel.h"

#include "CvCommon/DebugLog.h"
#include "Module.h"

namespace Tessaly {

namespace {

// Scores 0-50 are dangerous, 71 exactly untested, 51-80 otherwise
// suspicious, 81 and above safe.
RatingLevel LevelFromScore(uint8_t score) {
  if (score <= 50) return kDangerous;
  if (score == 71) return kUntested;
  if (score <= 80) return kSuspicious;
  return kSafe;
}

RatingLevel UnknownState() {
  CV_LOG_STREAM(kLogModule, kError) << L"decideLevel -> Unknown state";
  return kUntested;
}

RatingLevel Decide(const UrlSecurityInfo& info) {
  switch (info.result) {
    case 0:  // allowed
      switch (info.reason) {
        case 0: return LevelFromScore(info.score);
        case 1: return kTrusted;
        case 4: return kUntested;
        default: return kSafe;
      }
    case 1:  // blocked
      switch (info.reason) {
        case 5: return kBlocked;
        case 6:
        case 7: return kDangerous;
        case 8:
        case 10: return kPCBlocked;
        case 9: return LevelFromScore(info.score);
        default: return UnknownState();
      }
    case 2:  // unknown
      return info.reason == 11 ? kNolink : UnknownState();
    default:
      return UnknownState();
  }
}

}  // namespace

void decideLevel(const UrlSecurityInfo& info, RatingResult& rating) {
  CV_LOG_STREAM(kLogModule, kInfo) << L"decideLevel -> result=" << info.result << L"reason=" << info.reason
                                   << L"score=" << static_cast<unsigned>(info.score);
  rating.iStatus = Decide(info);
  rating.iScore = info.score;
}

const wchar_t* LevelName(int32_t status) {
  static const wchar_t* const kNames[] = {L"Nolink",    L"Safe",     L"Neutral", L"Dangerous", L"Suspicious",
                                          L"Untested",  L"Trusted",  L"Blocked", L"PCBlocked"};
  return status >= 0 && status <= 8 ? kNames[status] : L"";
}

std::wstring StatusText(const RatingResult& rating) {
  return std::wstring(L"{Status:") + LevelName(rating.iStatus) + L"}";
}

}  // namespace Tessaly

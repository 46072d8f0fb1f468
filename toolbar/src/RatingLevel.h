// Rating levels: the verdict, reason and score of a URL security answer
// mapped to the level the toolbar shows, and the level's name for logs.
#pragma once

#include <cstdint>
#include <string>

#include "Tessaly/Interfaces.h"

namespace Tessaly {

enum RatingLevel : int32_t {
  kNolink = 0,
  kSafe = 1,
  kNeutral = 2,  // never decided here; the toolbar has it
  kDangerous = 3,
  kSuspicious = 4,
  kUntested = 5,
  kTrusted = 6,
  kBlocked = 7,
  kPCBlocked = 8,
};

// The URL security answer the level is decided from.
struct UrlSecurityInfo {
  int32_t result;  // 0 allow, 1 block, 2 unknown
  int32_t reason;
  uint8_t score;
};

// Decides the level and writes it and the score into `rating` (the score
// always, whatever the level).
void decideLevel(const UrlSecurityInfo& info, RatingResult& rating);

// "{Status:<name>}"; an empty name for a status outside 0 to 8.
std::wstring StatusText(const RatingResult& rating);

// The level's name ("Safe", ...); empty for a status outside 0 to 8.
const wchar_t* LevelName(int32_t status);

}  // namespace Tessaly

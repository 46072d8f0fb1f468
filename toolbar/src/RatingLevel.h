// Rating levels: the verdict, reason and score of a URL security answer
// mapped to the level the toolbar shows, and the level's name for logs.
#pragma once

#include <cstdint>
#include <string>

#include "Tessaly/Interfaces.h"
#include "Tessaly/Rating.h"

namespace Tessaly {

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

}  // namespace Tessaly

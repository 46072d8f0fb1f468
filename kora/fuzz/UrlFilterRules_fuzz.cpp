// Fuzzes the URL-filter rules with what a service could send: the bytes fill
// the configuration record (both group lists included, NUL or not), a few
// category groups and a rating, and the rules must decide without reading
// outside any array.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "UrlFilterRules.h"

namespace {

// Fills `target` from the input, as far as it goes.
void Take(const uint8_t*& data, size_t& size, void* target, size_t length) {
  const size_t n = size < length ? size : length;
  std::memcpy(target, data, n);
  data += n;
  size -= n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kora;
  _KoraPxUrlfConfig config = {};
  Take(data, size, &config, sizeof(config));
  _KoraPxUrlfUucConfig uuc = {};
  uint8_t flags = 0;
  Take(data, size, &flags, 1);
  uuc.bUntestedOn = flags & 1;
  uuc.bUntestedEnabled = flags & 2;
  uuc.bUntestedSuspended = flags & 4;
  uint8_t groupCount = 0;
  Take(data, size, &groupCount, 1);
  std::vector<_KoraPxUrlCategoryGroup> groups(groupCount % 8);
  for (_KoraPxUrlCategoryGroup& group : groups) Take(data, size, &group, sizeof(group));

  const UrlFilter::Filters filters = UrlFilter::MakeFilters(config, uuc, groups.data(), groups.size());
  int32_t status = 0;
  uint8_t score = 0;
  int8_t categories[4] = {};
  uint32_t count = 0;
  Take(data, size, &status, sizeof(status));
  Take(data, size, &score, 1);
  Take(data, size, categories, sizeof(categories));
  Take(data, size, &count, sizeof(count));
  const UrlFilter::Decision decision = UrlFilter::Decide(filters, status, flags & 8, score, categories, count);
  if (decision.verdict > 2 || decision.reason > 11) __builtin_trap();
  return 0;
}

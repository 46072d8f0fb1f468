// Fuzzes the data-file parsers: any bytes must parse without a fault, and
// every lookup on the result must stay within the tables.
#include <cstddef>
#include <cstdint>

#include "KoraServiceStore/Store.h"

using namespace KoraServiceStore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Notes notes;
  const auto ratings = RatingsTable::Parse(bytes, notes);
  const auto filter = UrlFilterTable::Parse(bytes, notes);
  if (notes.lines.size() > kMaxNotesKept) __builtin_trap();
  // Look up the input's own lines as hosts and URLs.
  size_t start = 0;
  for (size_t i = 0; i <= size && start < size; ++i) {
    if (i == size || bytes[i] == '\n') {
      const std::string_view line = bytes.substr(start, i - start);
      const size_t slash = line.find('/');
      const std::string_view host = line.substr(0, slash);
      const std::string_view path = slash == std::string_view::npos ? std::string_view() : line.substr(slash);
      if (const Rating* rating = ratings->Find(host, 443, path)) {
        if (rating->codes > 4) __builtin_trap();
        if (const RatingDetail* detail = ratings->Detail(*rating)) {
          if (detail->dataLength > 32 || detail->text.size() > 39) __builtin_trap();
        }
      }
      for (UrlList list : {UrlList::kWhitelist, UrlList::kBlacklist}) filter->IsListed(list, line);
      start = i + 1;
    }
  }
  return 0;
}

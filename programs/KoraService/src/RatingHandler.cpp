// Command UrlRating::kCommand: a batch of URLs, each answered with a rating record
// from "<data>\ratings.ini" (one version of the file for the whole batch;
// URLs not listed are untested: status 0, score 71). A batch of more than kMaxRatingUrls URLs is
// refused whole (0xE0FF0007) before any is rated.
#include "Handlers.h"
#include "KoraCodec/UrlFilterRecords.h"
#include "KoraDataHandleWrapper.h"
#include "KoraStatus.h"
#include "Settings.h"

namespace KoraService {

namespace {

using namespace Kora;
namespace Record = UrlRating::Record;
namespace Field = UrlRating::Field;

class RatingHandler final : public IHandler {
 public:
  explicit RatingHandler(Settings& settings) : m_settings(settings) {}

  // Each URL record in the batch gets one rating record, appended to the reply in the same order
  // after the count field, so the i-th record answers the i-th URL.
  int32_t Handle(Caller&, KORA_DATA_HANDLE batch, KORA_DATA_HANDLE reply) override {
    uint32_t count = 0;
    KORA_Msg_GetSizeOf(batch, Record::kUrl, &count);
    if (count > kMaxRatingUrls) return kBadArgument;
    KORA_Msg_PutUInt32(reply, Field::kCount, count);
    // The table is fetched once before the loop, so every URL of the batch is looked up in the
    // same version.
    const auto table = m_settings.Ratings();
    const KoraServiceStore::Rating untested;
    const KoraServiceStore::RatingDetail none;
    for (uint32_t i = 0; i < count; ++i) {
      KORA_DataHandleWrapper url;
      KORA_Msg_GetDataAt(batch, Record::kUrl, i, url.Put());
      uint16_t port = 0;
      uint32_t length = 0;
      // The port counts only when the field holds exactly two bytes; otherwise the lookup runs
      // with port 0.
      if (KORA_Msg_GetBinaryAt(url.Get(), Field::kPort, 0, &port, sizeof(port), &length) < 0 ||
          length != sizeof(port)) {
        port = 0;
      }
      const KoraServiceStore::Rating* found =
          table->Find(TextAt(url.Get(), Field::kHost), port, TextAt(url.Get(), Field::kPath));
      // An unlisted URL is answered with a default-constructed Rating, and a rating without detail
      // uses a default-constructed detail.
      const KoraServiceStore::Rating& rating = found ? *found : untested;
      const KoraServiceStore::RatingDetail* detail = table->Detail(rating);
      if (detail == nullptr) detail = &none;
      KORA_DataHandleWrapper record(Record::kRating);
      const KORA_DATA_HANDLE r = record.Get();
      KORA_Msg_PutUInt32(r, Field::kVersion, 0);
      KORA_Msg_PutInt32(r, Field::kStatus, rating.status);
      KORA_Msg_PutUInt32(r, Field::kValue, rating.value);
      KORA_Msg_PutInt32(r, Field::kReason7, rating.reason7);
      KORA_Msg_PutUInt32(r, Field::kCount, rating.categoryCount);
      // Categories and data are written only when their lengths are nonzero, with rating.codes as
      // the number of category bytes. The score is always written as one byte.
      if (rating.codes != 0) KORA_Msg_PutBinary(r, Field::kCategories, rating.categories.data(), rating.codes);
      KORA_Msg_PutBinary(r, Field::kScore, &rating.score, 1);
      if (detail->dataLength != 0) KORA_Msg_PutBinary(r, Field::kData, detail->data.data(), detail->dataLength);
      // The extra value and the text go into a nested record inside the rating record.
      KORA_DataHandleWrapper extra(Record::kRatingExtra);
      KORA_Msg_PutUInt32(extra.Get(), Field::kExtraValue, detail->extraValue);
      KORA_Msg_PutString(extra.Get(), Field::kText, detail->text.c_str(), static_cast<uint32_t>(detail->text.size()));
      KORA_Msg_PutData(r, extra.Get());
      KORA_Msg_PutData(reply, r);
    }
    return kSuccess;
  }

 private:
  Settings& m_settings;
};

}  // namespace

std::shared_ptr<IHandler> MakeRatingHandler(Settings& settings) {
  return std::make_shared<RatingHandler>(settings);
}

}  // namespace KoraService

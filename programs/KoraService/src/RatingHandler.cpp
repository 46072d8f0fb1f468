// Command 0x20E00016: a batch of URLs, each answered with a rating record
// from "<data>\ratings.ini" (one version of the file for the whole batch;
// URLs not listed are untested: status 0, score 71). A batch of more than kMaxRatingUrls URLs is
// refused whole (0xE0FF0007) before any is rated.
#include "Handlers.h"
#include "KoraDataHandleWrapper.h"
#include "KoraStatus.h"
#include "Settings.h"

namespace KoraService {

namespace {

using namespace Kora;

// The batch's and the records' name IDs.
constexpr uint32_t kUrlCount = 0x20A38;
constexpr uint32_t kUrlRecord = 0x101BA;
constexpr uint32_t kHost = 0x20B07;
constexpr uint32_t kPath = 0x20B08;
constexpr uint32_t kPort = 0x20A92;
constexpr uint32_t kRatingRecord = 0x101B8;

class RatingHandler final : public IHandler {
 public:
  explicit RatingHandler(Settings& settings) : m_settings(settings) {}

  int32_t Handle(Caller&, KORA_DATA_HANDLE batch, KORA_DATA_HANDLE reply) override {
    uint32_t count = 0;
    KORA_Msg_GetSizeOf(batch, kUrlRecord, &count);
    if (count > kMaxRatingUrls) return kBadArgument;
    KORA_Msg_PutUInt32(reply, kUrlCount, count);
    const auto table = m_settings.Ratings();
    const KoraServiceStore::Rating untested;
    const KoraServiceStore::RatingDetail none;
    for (uint32_t i = 0; i < count; ++i) {
      KORA_DataHandleWrapper url;
      KORA_Msg_GetDataAt(batch, kUrlRecord, i, url.Put());
      uint16_t port = 0;
      uint32_t length = 0;
      if (KORA_Msg_GetBinaryAt(url.Get(), kPort, 0, &port, sizeof(port), &length) < 0 || length != sizeof(port)) {
        port = 0;
      }
      const KoraServiceStore::Rating* found = table->Find(TextAt(url.Get(), kHost), port, TextAt(url.Get(), kPath));
      const KoraServiceStore::Rating& rating = found ? *found : untested;
      const KoraServiceStore::RatingDetail* detail = table->Detail(rating);
      if (detail == nullptr) detail = &none;
      KORA_DataHandleWrapper record(kRatingRecord);
      const KORA_DATA_HANDLE r = record.Get();
      KORA_Msg_PutUInt32(r, 0x20001, 0);
      KORA_Msg_PutInt32(r, 0x20AA0, rating.status);
      KORA_Msg_PutUInt32(r, 0x20708, rating.value);
      KORA_Msg_PutInt32(r, 0x20B0B, rating.reason7);
      KORA_Msg_PutUInt32(r, 0x20A38, rating.categoryCount);
      if (rating.codes != 0) KORA_Msg_PutBinary(r, 0x20B09, rating.categories.data(), rating.codes);
      KORA_Msg_PutBinary(r, 0x20AA7, &rating.score, 1);
      if (detail->dataLength != 0) KORA_Msg_PutBinary(r, 0x20B0A, detail->data.data(), detail->dataLength);
      KORA_DataHandleWrapper extra(0x101B9);
      KORA_Msg_PutUInt32(extra.Get(), 0x20A96, detail->extraValue);
      KORA_Msg_PutString(extra.Get(), 0x20AA9, detail->text.c_str(), static_cast<uint32_t>(detail->text.size()));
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

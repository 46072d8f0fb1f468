// Command 0x20E00016: a batch of URLs, each answered with a rating record
// from "<data>\ratings.ini". A batch of more than kMaxRatingUrls URLs is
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
constexpr uint32_t kRatingRecord = 0x101B8;

class RatingHandler final : public IHandler {
 public:
  explicit RatingHandler(const Settings& settings) : m_settings(settings) {}

  int32_t Handle(Caller&, KORA_DATA_HANDLE batch, KORA_DATA_HANDLE reply) override {
    uint32_t count = 0;
    KORA_Msg_GetSizeOf(batch, kUrlRecord, &count);
    if (count > kMaxRatingUrls) return kBadArgument;
    KORA_Msg_PutUInt32(reply, kUrlCount, count);
    for (uint32_t i = 0; i < count; ++i) {
      KORA_DataHandleWrapper url;
      KORA_Msg_GetDataAt(batch, kUrlRecord, i, url.Put());
      const Rating rating = m_settings.RatingFor(TextAt(url.Get(), kHost), TextAt(url.Get(), kPath));
      KORA_DataHandleWrapper record(kRatingRecord);
      const KORA_DATA_HANDLE r = record.Get();
      KORA_Msg_PutUInt32(r, 0x20001, 0);
      KORA_Msg_PutInt32(r, 0x20AA0, rating.status);
      KORA_Msg_PutUInt32(r, 0x20708, 0);
      KORA_Msg_PutInt32(r, 0x20B0B, 0);
      KORA_Msg_PutUInt32(r, 0x20A38, static_cast<uint32_t>(rating.categories.size()));
      if (!rating.categories.empty()) {
        KORA_Msg_PutBinary(r, 0x20B09, rating.categories.data(), static_cast<uint32_t>(rating.categories.size()));
      }
      KORA_Msg_PutBinary(r, 0x20AA7, &rating.score, 1);
      KORA_DataHandleWrapper extra(0x101B9);
      KORA_Msg_PutUInt32(extra.Get(), 0x20A96, 0);
      KORA_Msg_PutString(extra.Get(), 0x20AA9, "", 0);
      KORA_Msg_PutData(r, extra.Get());
      KORA_Msg_PutData(reply, r);
    }
    return kSuccess;
  }

 private:
  const Settings& m_settings;
};

}  // namespace

std::shared_ptr<IHandler> MakeRatingHandler(const Settings& settings) {
  return std::make_shared<RatingHandler>(settings);
}

}  // namespace KoraService

// CConfig: the toolbar's configuration (IConfig): first-use flags and the
// settings map, from the toolbar key and two live states of the product.
//
// Holds no data and owns nothing (freed as its concrete type, with no
// virtual destructor). Nothing is cached: every call reads again.
#pragma once

#include "Tessaly/Interfaces.h"

namespace Tessaly {

class CConfig final : public IConfig {
 public:
  bool isFirstLoad() override;
  bool setFirstLoad() override;
  bool isFirstFBScanner() override;
  bool isFirstTwitterScanner() override;
  bool isFirstGooglePlusScanner() override;
  bool isFirstLinkedInScanner() override;
  bool isFirstSaveChanges() override;
  bool isFirstFixTwitter() override;
  bool isFirstFixLinkedIn() override;
  bool getSetting(SettingsMap& settings) override;
  bool notifyConfig() override;

  // The product's web threat protection state (mail 658); false on failure.
  bool getWTPState();
  // The image safe-search state (mail 682, "get"); false on failure.
  bool getImageSafeSearchState();
};

}  // namespace Tessaly

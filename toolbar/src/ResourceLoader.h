// CResourceLoader: the toolbar's localised strings and image paths
// (IResourceLoader), from "resource.ini" in the active locale's folder, then
// in the English folder; and two product facts.
//
// An object is used by one thread at a time. Its four strings are released
// by tb_deleteHelper before the object is deleted.
#pragma once

#include "Tessaly/Interfaces.h"

namespace Tessaly {

class CResourceLoader final : public IResourceLoader {
 public:
  bool init(const wchar_t* baseFolder, const wchar_t* unused, const wchar_t* subFolderA,
            const wchar_t* subFolderB) override;
  ATL::CStringW loadString(const wchar_t* stringId) override;
  ATL::CStringW loadImagePath(const wchar_t* imageId) override;
  ATL::CStringW getCommonResDir() override;
  ATL::CStringW getLocaleResDir() override;
  ATL::CStringW getDefaultResDir() override;
  ATL::CStringW getDefaultResDir2() override;
  ATL::CStringW getPSPromotionImageDir() override;
  ATL::CStringW getProductName() override;
  ATL::CStringW getProductNameDirectly() override;
  ATL::CStringW getURL(const wchar_t* functionId) override;

  ATL::CStringW getProductNameThroughBroker();
  ATL::CStringW getLocaleResFile();
  ATL::CStringW getDefaultResFile();

  // Drops the four strings (tb_deleteHelper, before delete).
  void ReleaseStrings();

 private:
  ATL::CStringW m_strBaseFolder;
  ATL::CStringW m_strActiveLocale;
  ATL::CStringW m_strSubFolderA;
  ATL::CStringW m_strSubFolderB;
};

}  // namespace Tessaly

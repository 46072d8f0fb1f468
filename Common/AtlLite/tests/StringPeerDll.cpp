// atlstring_peer.dll: the other side of the cross-module string tests.
#include <vector>

#include "StringPeer.h"

namespace {

class StringPeer final : public IStringPeer {
 public:
  ATL::CStringW Empty() override { return ATL::CStringW(); }
  ATL::CStringW Text(const wchar_t* text) override { return ATL::CStringW(text); }
  ATL::CStringW Appended(ATL::CStringW text, const wchar_t* tail) override {
    text += tail;
    return text;
  }
  void Keep(const ATL::CStringW& text) override { m_kept.push_back(text); }
  ATL::CStringW Kept() override {
    ATL::CStringW joined;
    for (size_t i = 0; i < m_kept.size(); ++i) {
      if (i > 0) joined += L"|";
      joined += m_kept[i];
    }
    return joined;
  }
  void Forget() override { m_kept.clear(); }
  void Destroy() override { delete this; }

 private:
  std::vector<ATL::CStringW> m_kept;
};

}  // namespace

extern "C" __declspec(dllexport) IStringPeer* MakeStringPeer() { return new StringPeer(); }

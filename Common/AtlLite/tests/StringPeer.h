// A module other than the test's own, built from the same string header and
// reached through an interface, as the add-on reaches Tessaly.dll: its
// strings cross the module boundary in both directions.
#pragma once

#include "AtlLite/AtlString.h"

class IStringPeer {
 public:
  virtual ATL::CStringW Empty() = 0;                   // an empty string made in the DLL
  virtual ATL::CStringW Text(const wchar_t* text) = 0;  // a non-empty one
  // The caller's string, changed in the DLL and handed back.
  virtual ATL::CStringW Appended(ATL::CStringW text, const wchar_t* tail) = 0;
  // The DLL keeps a copy of `text` until Forget.
  virtual void Keep(const ATL::CStringW& text) = 0;
  // The kept copies joined by "|" (made in the DLL).
  virtual ATL::CStringW Kept() = 0;
  virtual void Forget() = 0;
  virtual void Destroy() = 0;
};

using PFN_MakeStringPeer = IStringPeer* (*)();

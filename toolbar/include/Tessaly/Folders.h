// The folders Tessaly.dll works with, as the library resolves them; for
// programs that link the toolbar's code (the host program), not for the
// add-on.
#pragma once

#include <windows.h>

#include <string>

namespace Tessaly {

struct Folders {
  std::wstring module;       // folder of Tessaly.dll
  std::wstring product;      // product installation folder, no trailing "\"
  std::wstring uiFramework;  // product + "\UIFramework"
  std::wstring libraryPath;  // uiFramework + "\Tessaly.dll" (handed to the broker)
  std::wstring toolbar;      // uiFramework + "\Toolbar"
  std::wstring components;   // toolbar + "\components"
};

// Works the folders out for the library file `module`: its own folder, and
// the product folder from the toolbar key ("productpath_key" names the key,
// "productpath_name" the value; one trailing "\" dropped).
Folders ResolveFolders(HMODULE module);

}  // namespace Tessaly

// String tables: "<folder>\StringTable.ini", UTF-8 text parsed by the
// library itself (format in IniText.h), and the product-text lookup built on
// them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Frwk {
namespace Utility {

// Holds a file's lines as UTF-8 text.
class CIniHandler {
 public:
  CIniHandler() = default;
  virtual ~CIniHandler() = default;

  // Reads the whole file; on any failure logs it and leaves no lines.
  void Load(const std::wstring& path);
  const std::vector<std::string>& Lines() const { return m_lines; }

 private:
  std::vector<std::string> m_lines;
};

class CL10nHandler {
 public:
  using Section = std::map<std::wstring, std::wstring>;

  // Folder: the host executable's folder + "L10N\en-us\".
  CL10nHandler();
  virtual ~CL10nHandler() = default;
  CL10nHandler(const CL10nHandler&) = delete;
  CL10nHandler& operator=(const CL10nHandler&) = delete;

  // Folder with a trailing "\"; the file is folder + "StringTable.ini".
  void SetFolder(const std::wstring& folder);
  const std::wstring& Folder() const { return m_wstrFolder; }

  // True when folder + file name exists.
  bool exists() const;
  // Reads the named section (all sections when `section` is empty), each
  // from under its first header. One pass over the file's lines, whatever
  // the number of sections.
  bool loadSection(const std::wstring& section);
  // The stored value, or an empty text.
  const std::wstring& get(const std::wstring& section, const std::wstring& key) const;

  const std::map<std::wstring, Section>& Sections() const { return m_sections; }

 private:
  std::map<std::wstring, Section> m_sections;
  std::wstring m_wstrFolder;
  std::wstring m_wstrEmpty;
  std::wstring m_wstrFileName;
};

// The product's text for `key` from the string table of the current Windows
// session's locale: key_<PLID>, then key_<third field of PLID>, then key.
// The table is looked for under "<ProductPath>\L10N", else under the host
// program's "L10N" folder; a missing or relative ProductPath is logged and
// never read from (it would name whatever the current folder is). Empty when
// any step fails.
std::wstring GetProductText(const std::wstring& key);

}  // namespace Utility
}  // namespace Frwk

#include "CvCommon/Storage.h"

namespace CvCommon {
namespace Storage {

// What a store that does not support an operation answers.
bool Base::OpenForWrite(const Key&, const wchar_t*) { return false; }
bool Base::OpenForEnumeration(const Key&, const wchar_t*) { return false; }
bool Base::ReadBinaryOrDefault(const wchar_t*, ByteArray&, uint32_t*) { return false; }
bool Base::ReadBinary(const wchar_t*, ByteArray&) { return false; }
std::wstring Base::ReadStringOrDefault(const wchar_t*, const wchar_t* defaultText, uint32_t*) {
  return defaultText ? defaultText : L"";
}
uint64_t Base::ReadQWordOrDefault(const wchar_t*, uint64_t, uint32_t*) { return 0; }
uint64_t Base::ReadQWord(const wchar_t*) { return 0; }
uint32_t Base::ReadDWordOrDefault(const wchar_t*, uint32_t defaultValue, uint32_t*) {
  return defaultValue;
}
bool Base::WriteBinary(const wchar_t*, const ByteArray&) { return false; }
bool Base::WriteQWord(const wchar_t*, uint64_t) { return false; }
bool Base::EnumerateSubKeys(std::vector<std::wstring>&) { return false; }
bool Base::EnumerateValues(std::vector<std::wstring>&) { return false; }

}  // namespace Storage
}  // namespace CvCommon

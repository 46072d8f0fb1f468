// The common library's exceptions.
//
// Inside the common library failures are thrown as pointers to heap objects
// (`throw new Storage::Exception(...)`); the catcher owns the object and must
// delete it. `ExceptionPtr` is the one owner used for that, so no catch site
// deletes by hand. Nothing of this crosses an exported function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace CvCommon {

namespace Exception {
class Base {
 public:
  virtual ~Base() = default;
};
}  // namespace Exception

namespace Detail {
// Code, throw-site line and file: the three fields every coded exception has.
class CodedException : public Exception::Base {
 public:
  CodedException(uint32_t code, uint32_t line, const char* file)
      : m_uiCode(code), m_uiLine(line), m_strFile(file ? file : "") {}
  uint32_t Code() const { return m_uiCode; }
  uint32_t Line() const { return m_uiLine; }
  const std::string& File() const { return m_strFile; }

 private:
  uint32_t m_uiCode;
  uint32_t m_uiLine;
  std::string m_strFile;
};
}  // namespace Detail

namespace Storage {
class Exception : public Detail::CodedException {
 public:
  using CodedException::CodedException;
};

// A failing registry read: also names the key path and the value.
class RegException : public Exception {
 public:
  RegException(uint32_t code, uint32_t line, const char* file, std::wstring keyPath,
               std::wstring valueName)
      : Exception(code, line, file),
        m_wstrKeyPath(std::move(keyPath)),
        m_wstrValueName(std::move(valueName)) {}
  const std::wstring& KeyPath() const { return m_wstrKeyPath; }
  const std::wstring& ValueName() const { return m_wstrValueName; }

 private:
  std::wstring m_wstrKeyPath;
  std::wstring m_wstrValueName;
};
}  // namespace Storage

namespace String {
class Exception : public Detail::CodedException {
 public:
  using CodedException::CodedException;
};
}  // namespace String

namespace AccessControl {
class Exception : public Detail::CodedException {
 public:
  using CodedException::CodedException;
};
}  // namespace AccessControl

// Owns a caught exception pointer: `catch (Storage::Exception* p) { ExceptionPtr<...> e(p); }`.
template <typename E>
using ExceptionPtr = std::unique_ptr<E>;

// Takes ownership of a caught pointer in an expression.
template <typename E>
ExceptionPtr<E> Adopt(E* p) noexcept {
  return ExceptionPtr<E>(p);
}

// Common error codes of the storage layer.
namespace ErrorCode {
constexpr uint32_t InvalidHandle = 6;     // object not open, or out of memory
constexpr uint32_t InvalidData = 13;      // a value has the wrong type or size
constexpr uint32_t BadArguments = 160;    // a required root, path, section or name is missing
constexpr uint32_t AlreadyExists = 5010;  // a byte array is allocated twice
}  // namespace ErrorCode

}  // namespace CvCommon

// Cost of the JSON handle library: read a text into a handle and fetch its
// compact text (the two-call FastWriter), against rapidjson used directly in
// the same run: parse into a document (the same safety flags: iterative,
// validating UTF-16) and write it with rapidjson's Writer into a buffer the
// caller keeps.
//
// Payloads: generated mail payloads and broker messages of 0.2 KB to 64 KB
// ("MAIL_ID", "DATA", nested arrays of URL records), and the JSON corpus
// (numbers-heavy, object-heavy and string-heavy documents). The ratio is the
// geometric mean of the per-payload ratios.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KoraJson.h"
#include "rapidjson/document.h"
#include "rapidjson/reader.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

#ifndef TESSALY_TESTDATA_DIR
#error "TESSALY_TESTDATA_DIR must name the shared test data folder"
#endif

using Clock = std::chrono::steady_clock;

namespace {

using Utf16 = rapidjson::UTF16<wchar_t>;

struct Payload {
  std::string name;
  std::wstring text;
};

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0], n);
  return text;
}

// One URL record as the rating and privacy-scanner mails carry them.
std::wstring UrlRecord(int i) {
  static const wchar_t* const kStatus[] = {L"Safe", L"Suspicious", L"Dangerous", L"Untested"};
  std::wstring r = L"{\"URL\":\"https://www.example" + std::to_wstring(i % 97) + L".com/path/to/page_" +
                   std::to_wstring(i) + L"?q=caf\u00e9&id=" + std::to_wstring(i * 7919) + L"\",";
  r += L"\"HOST\":\"www.example" + std::to_wstring(i % 97) + L".com\",\"SCORE\":" + std::to_wstring(i * 37 % 101) +
       L",\"STATUS\":\"" + kStatus[i % 4] + L"\",\"PHISHING\":" + (i % 11 == 0 ? L"true" : L"false") +
       L",\"CATEGORIES\":[" + std::to_wstring(i % 13) + L"," + std::to_wstring(i % 17 + 20) +
       L"],\"TITLE\":\"Seite \u00fcber Caf\u00e9s \u2013 \u4e2d\u6587 \\\"quoted\\\" \\u00e9\",\"VISITS\":" +
       std::to_wstring(4000000000u - static_cast<unsigned>(i)) + L"}";
  return r;
}

// A mail payload of about `bytes` bytes of UTF-16 text.
std::wstring MailPayload(int mailId, size_t bytes) {
  std::wstring records;
  for (int i = 0; (records.size() + 200) * 2 < bytes || i == 0; ++i) {
    if (i > 0) records += L",";
    records += UrlRecord(i);
  }
  return L"{\"MAIL_ID\":" + std::to_wstring(mailId) + L",\"MSG_MODE\":false,\"DATA\":{\"PRODUCT\":\"Peltra\"," +
         L"\"VERSION\":\"1.1.0\",\"LIST\":[" + records + L"],\"LIST_LEN\":" + std::to_wstring(bytes) + L"}}";
}

std::vector<Payload> Payloads() {
  std::vector<Payload> payloads;
  payloads.push_back({"rating request",
                      L"{\"MSG_TYPE\":258,\"RATEURL_IN_URL\":\"http://bit.ly/3xYz\",\"RATEURL_IN_TYPE\":1,"
                      L"\"RATEURL_IN_OPTION\":1,\"RATEURL_IN_SHORT_URL_LIST\":[\"bit.ly\",\"t.co\",\"goo.gl\","
                      L"\"tinyurl.com\",\"ow.ly\"],\"RATEURL_IN_SHORT_URL_LIST_LEN\":5}"});
  payloads.push_back({"rating reply",
                      L"{\"MSG_RETURN_STATUS\":553582592,\"RATEURL_OUT_SCORE\":87,\"RATEURL_OUT_STATUS\":2,"
                      L"\"RATEURL_OUT_PHINSHING\":false}"});
  for (size_t kb : {1, 4, 16, 64}) {
    payloads.push_back({"mail " + std::to_string(kb) + " KB", MailPayload(640 + static_cast<int>(kb), kb * 1024)});
  }
  for (const char* file : {"canada.json", "citm_catalog.json", "twitter.json"}) {
    std::ifstream in(std::string(TESSALY_TESTDATA_DIR) + "/json-corpus/" + file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
      std::printf("missing %s\n", file);
      continue;
    }
    payloads.push_back({file, Widen(bytes)});
  }
  return payloads;
}

template <typename F>
double MicrosecondsPerCall(int calls, F f) {
  // Best of five runs: the figure least disturbed by the rest of the machine.
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
    if (us < best) best = us;
  }
  return best;
}

// Through the handle library: create, read, two-call compact fetch, destroy.
size_t ThroughHandle(const std::wstring& text, std::vector<wchar_t>& out) {
  KORA_JSON_HANDLE h{};
  h.uiVersion = 1;
  KORA_PA_JsonValue_CreateJsonHandle(&h);
  uint32_t length = 0;
  if (KORA_PA_JsonValue_Reader(h, text.c_str()) >= 0 && KORA_PA_JsonValue_FastWriter(h, nullptr, &length) >= 0) {
    out.resize(length + 1);
    uint32_t capacity = length + 1;
    if (KORA_PA_JsonValue_FastWriter(h, out.data(), &capacity) < 0) length = 0;
  }
  KORA_PA_JsonValue_DestroyJsonHandle(&h);
  return length;
}

// rapidjson directly.
size_t Bare(const std::wstring& input, std::vector<wchar_t>& out) {
  rapidjson::GenericDocument<Utf16> document;
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(input.c_str());
  if (document.HasParseError()) return 0;
  rapidjson::GenericStringBuffer<Utf16> buffer;
  rapidjson::Writer<rapidjson::GenericStringBuffer<Utf16>, Utf16, Utf16> writer(buffer);
  document.Accept(writer);
  const wchar_t* text = buffer.GetString();  // adds the terminator (may move the buffer)
  const size_t length = buffer.GetSize() / sizeof(wchar_t);  // GetSize counts bytes
  out.assign(text, text + length + 1);
  return length;
}

}  // namespace

int main() {
  const std::vector<Payload> payloads = Payloads();
  std::printf("%-18s %9s %12s %12s %7s\n", "payload", "KB", "handle us", "rapidjson us", "ratio");
  double logSum = 0;
  int count = 0;
  std::vector<wchar_t> out;
  for (const Payload& payload : payloads) {
    if (ThroughHandle(payload.text, out) == 0 || Bare(payload.text, out) == 0) {
      std::printf("%s: does not parse\n", payload.name.c_str());
      return 1;
    }
    // About 20 ms per run.
    const auto probe = Clock::now();
    Bare(payload.text, out);
    const double once = std::chrono::duration<double, std::micro>(Clock::now() - probe).count();
    const int calls = static_cast<int>(std::max(1.0, 20000.0 / std::max(once, 0.05)));
    size_t sink = 0;
    const double handle = MicrosecondsPerCall(calls, [&] { sink += ThroughHandle(payload.text, out); });
    const double bare = MicrosecondsPerCall(calls, [&] { sink += Bare(payload.text, out); });
    const double ratio = handle / bare;
    std::printf("%-18s %9.1f %12.2f %12.2f %7.3f%s\n", payload.name.c_str(), payload.text.size() * 2 / 1024.0, handle,
                bare, ratio, sink == 0 ? " (no output)" : "");
    logSum += std::log(ratio);
    ++count;
  }
  std::printf("RATIO json_handle_vs_bare_library %.3f (goal <= 1.3)\n", std::exp(logSum / count));
  return 0;
}

// The service's toolbar plug-in answers from "mailreplies.ini" in tests: a
// file where every mail id 641-689 is answered (0x20FF0000 unless `results`
// says otherwise) and `replies` gives reply texts ("<id>=<json>" lines).
#pragma once

#include <cstdint>
#include <map>
#include <string>

inline std::string PluginReplies(const std::string& replies, const std::map<int, int32_t>& results = {}) {
  std::string ini = "[Replies]\r\n" + replies + "[Results]\r\n";
  for (int id = 641; id <= 689; ++id) {
    const auto result = results.find(id);
    ini += std::to_string(id) + "=" + std::to_string(result == results.end() ? 0x20FF0000 : result->second) + "\r\n";
  }
  return ini;
}

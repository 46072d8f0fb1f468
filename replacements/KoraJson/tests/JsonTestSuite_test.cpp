// The JSONTestSuite parsing cases through the reader: y_* must be accepted,
// n_* refused, i_* may go either way but must not fault. Files are UTF-8;
// bytes that are not well-formed UTF-8 reach the reader as lone surrogates.
// Everything accepted must also write and read back to an equal value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JsonApi.h"
#include "JsonTestSupport.h"

#ifndef TESSALY_TESTDATA_DIR
#error "TESSALY_TESTDATA_DIR must name the shared test data folder"
#endif

using namespace KoraJson::Api;
using KoraJsonTest::Json;

namespace {

struct Case {
  std::string name;
  std::u16string text;
};

std::vector<Case> Cases(char prefix) {
  const std::filesystem::path folder = std::filesystem::u8path(TESSALY_TESTDATA_DIR "/JSONTestSuite/test_parsing");
  std::vector<Case> cases;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().u8string();
    if (name.size() < 2 || name[0] != prefix || name[1] != '_') continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    cases.push_back(Case{name, KoraJsonTest::DecodeUtf8(bytes)});
  }
  return cases;
}

// Reads the case; when accepted, checks that both written forms read back
// to an equal value. Returns the reader's result.
KORA_JSON_RESULT Check(const Case& c) {
  Json json;
  const KORA_JSON_RESULT result = ReadText(json.get(), c.text.data(), c.text.size());
  if (result != KORA_JSON_S_OK) {
    EXPECT_EQ(u"null", KoraJsonTest::Fast(json.get())) << c.name;
    return result;
  }
  for (const std::u16string& text : {KoraJsonTest::Fast(json.get()), KoraJsonTest::Styled(json.get())}) {
    Json again;
    EXPECT_EQ(KORA_JSON_S_OK, Reader(again.get(), text.c_str())) << c.name;
    EXPECT_TRUE(KoraJson::DeepEqual(KoraJsonTest::NodeOf(json.get()), KoraJsonTest::NodeOf(again.get())))
        << c.name;
  }
  return result;
}

}  // namespace

TEST(JSONTestSuite, AcceptsEveryValidText) {
  const std::vector<Case> cases = Cases('y');
  ASSERT_FALSE(cases.empty()) << "no test data under " TESSALY_TESTDATA_DIR;
  for (const Case& c : cases) EXPECT_EQ(KORA_JSON_S_OK, Check(c)) << c.name;
}

TEST(JSONTestSuite, RefusesEveryInvalidText) {
  const std::vector<Case> cases = Cases('n');
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) EXPECT_LT(Check(c), 0) << c.name;
}

TEST(JSONTestSuite, ImplementationDefinedTextsDoNotFault) {
  const std::vector<Case> cases = Cases('i');
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    const KORA_JSON_RESULT result = Check(c);
    EXPECT_TRUE(result == KORA_JSON_S_OK || result == KORA_JSON_E_PARSE || result == KORA_JSON_E_LIMIT)
        << c.name << " " << std::hex << result;
  }
}

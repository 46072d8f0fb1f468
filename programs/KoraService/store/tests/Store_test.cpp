// The service's data files in memory: lookups, every field of a rating,
// the URL-filter settings and lists, skipped lines, and reloading.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KoraServiceStore/Store.h"

namespace {

using namespace KoraServiceStore;

std::shared_ptr<const RatingsTable> Ratings(const std::string& lines, Notes* notesOut = nullptr) {
  Notes notes;
  auto table = RatingsTable::Parse("[Ratings]\r\n" + lines, notes);
  if (notesOut) *notesOut = notes;
  return table;
}

// -1 stands for no rating, since stored scores are never negative ("score2.test=-1" is rejected).
int ScoreOf(const RatingsTable& table, const char* host, uint16_t port, const char* path) {
  const Rating* rating = table.Find(host, port, path);
  return rating ? rating->score : -1;
}

// Hosts match case-insensitively and whole, paths by the longest prefix ending at a segment
// boundary: "/ab" falls back to the host's 10 and "/a/bc" to "/a"'s 20. Query and fragment do not
// block a match. Port 0 or an unlisted port such as 443 uses the entry without a port, so
// ("ported.test", 0, "/x") gives 60, not 62.
TEST(RatingsTable, HostThenLongestPathPrefix) {
  const auto table = Ratings(
      "Example.TEST=10\n"
      "example.test/a=20\n"
      "example.test/a/b=30\n"
      "example.test/dir/=40\n"
      "other.test/=50\n"
      "ported.test=60\n"
      "ported.test:8443=61\n"
      "ported.test:8443/x=62\n"
      "[::1]=70\n"
      "[::1]:8080=71\n"
      "fe80::1=72\n");
  // score is -1 where no rating is expected.
  struct Case {
    const char* host;
    uint16_t port;
    const char* path;
    int score;
  } cases[] = {
      {"example.test", 80, "/", 10},         {"EXAMPLE.test", 80, "/zzz", 10},
      {"example.test", 80, "", 10},          {"example.test", 80, "/a", 20},
      {"example.test", 80, "/A/", 20},       {"example.test", 80, "/a?q=1", 20},
      {"example.test", 80, "/a#f", 20},      {"example.test", 80, "/ab", 10},
      {"example.test", 80, "/a/b/c", 30},    {"example.test", 80, "/a/bc", 20},
      {"example.test", 80, "/dir/x", 40},    {"example.test", 80, "/dir", 10},
      {"example.test.evil", 80, "/", -1},    {"sub.example.test", 80, "/", -1},
      {"xample.test", 80, "/", -1},          {"other.test", 80, "/", 50},
      {"other.test", 80, "/deep/path", 50},  {"ported.test", 443, "/", 60},
      {"ported.test", 8443, "/", 61},        {"ported.test", 8443, "/x/y", 62},
      {"ported.test", 0, "/x", 60},          {"[::1]", 80, "/", 70},
      {"[::1]", 8080, "/", 71},              {"fe80::1", 80, "/", 72},
      {"", 80, "/", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.score, ScoreOf(*table, c.host, c.port, c.path)) << c.host << ":" << c.port << c.path;
  }
}

// A record is the score, a hex status, category codes as space-separated hex bytes ("FF" becomes
// -1 as int8_t), then named fields; data is 64 hex digits giving 32 bytes.
TEST(RatingsTable, EveryFieldOfTheRecord) {
  const auto table = Ratings(
      "full.test=12,E00E0003,27 40 7f FF,reason7=1,value=0x10,count=6,extra=99,"
      "data=00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF,text=why not\n"
      "plain.test=95\n"
      "status.test=0,80000001\n");
  const Rating* full = table->Find("full.test", 80, "/");
  ASSERT_NE(nullptr, full);
  EXPECT_EQ(12, full->score);
  EXPECT_EQ(static_cast<int32_t>(0xE00E0003), full->status);
  EXPECT_EQ(1, full->reason7);
  EXPECT_EQ(0x10u, full->value);
  EXPECT_EQ(6u, full->categoryCount);
  ASSERT_EQ(4, full->codes);
  EXPECT_EQ((std::array<int8_t, 4>{0x27, 0x40, 0x7f, -1}), full->categories);
  const RatingDetail* detail = table->Detail(*full);
  ASSERT_NE(nullptr, detail);
  EXPECT_EQ(32, detail->dataLength);
  EXPECT_EQ(0x11, detail->data[1]);
  EXPECT_EQ(0xFF, detail->data[31]);
  EXPECT_EQ(99u, detail->extraValue);
  EXPECT_EQ("why not", detail->text);

  const Rating* plain = table->Find("plain.test", 80, "/");
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(0, plain->status);
  EXPECT_EQ(0u, plain->categoryCount);
  // A record with no named fields has no detail.
  EXPECT_EQ(nullptr, table->Detail(*plain));
  EXPECT_EQ(static_cast<int32_t>(0x80000001), table->Find("status.test", 80, "/")->status);
}

TEST(RatingsTable, MalformedLinesAreSkippedWithANote) {
  const std::string longHost(300, 'h');
  const std::string longPath = "p.test/" + std::string(2100, 'p');
  Notes notes;
  const auto table = Ratings(
      "no-equals.test\n"              // 2
      "=10\n"                         // 3
      "score.test=256\n"              // 4
      "score2.test=-1\n"              // 5
      "status.test=1,XYZ\n"           // 6
      "cats.test=1,0,1 2 3 4 5\n"     // 7
      "cat.test=1,0,100\n"            // 8
      "field.test=1,0,,colour=red\n"  // 9
      "data.test=1,data=abc\n"        // 10
      "text.test=1,text=" + std::string(40, 't') + "\n"  // 11
      "port.test:99999=1\n"           // 12
      "[::1]x=1\n"                    // 13
      + longHost + "=1\n"             // 14
      + longPath + "=1\n"             // 15
      "dup.test=1\n"
      "DUP.test=2\n"                  // 17
      "good.test=5\n",
      &notes);
  EXPECT_EQ(15u, notes.count);
  ASSERT_EQ(15u, notes.lines.size());
  EXPECT_EQ(0u, notes.lines[0].find("line 2: "));
  EXPECT_EQ(0u, notes.lines[14].find("line 17: "));
  EXPECT_EQ(2u, table->Size());
  EXPECT_EQ(5, ScoreOf(*table, "good.test", 80, "/"));
  EXPECT_EQ(1, ScoreOf(*table, "dup.test", 80, "/"));
  EXPECT_EQ(-1, ScoreOf(*table, "score.test", 80, "/"));
}

// Covers a UTF-8 byte-order mark, lines before any section, "; " comments, another section, a
// bracketed name with spaces and another case, "\r\r\n" endings, spaces around key and value, a
// second [Ratings] section, and a last line without a newline. None of these gives a note.
TEST(RatingsTable, FileSyntax) {
  Notes notes;
  const auto table = RatingsTable::Parse(
      "\xEF\xBB\xBFstray=1\r\n; comment=1\r\n[other]\r\nother.test=1\r\n  [ ratings ]  \r\n"
      "  spaced.test  =  7 , 0 \r\r\n[Ratings]\nagain.test=8",
      notes);
  EXPECT_EQ(0u, notes.count) << (notes.lines.empty() ? "" : notes.lines[0]);
  EXPECT_EQ(7, ScoreOf(*table, "spaced.test", 80, "/"));
  EXPECT_EQ(8, ScoreOf(*table, "again.test", 80, "/"));
  EXPECT_EQ(-1, ScoreOf(*table, "stray", 80, "/"));
  EXPECT_EQ(-1, ScoreOf(*table, "other.test", 80, "/"));

  // Notes are bounded: all counted, the first ones kept.
  std::string bad;
  for (int i = 0; i < 1000; ++i) bad += "bad\n";
  // Ratings replaces the caller's notes rather than adding to them, so the count is exactly 1000
  // here.
  Ratings(bad, &notes);
  EXPECT_EQ(1000u, notes.count);
  EXPECT_EQ(kMaxNotesKept, notes.lines.size());
}

TEST(UrlFilterTable, SettingsGroupsAndLists) {
  Notes notes;
  const auto table = UrlFilterTable::Parse(
      "[Filter]\nScoreOn=1\nscorethreshold=0x3C\nWhitelistMode=2\nGroupsA=Adult,Gambling\nValue20AED=-1\n"
      "Colour=1\nScoreOn=0\nSetAOn=yes\n"
      "[Uuc]\nUntestedOn=1\nUntestedEnabled=1\n"
      "[Groups]\nAdult=1,2,3\nGambling=2A\n"
      "[Whitelist]\nhttps://good.test/\nhttp://query.test/a?x=1\n"
      "[Blacklist]\nhttp://blocked.test\nbad.test/phish\nftp://ftp.test/\nhttps://[::1]\n",
      notes);
  EXPECT_EQ(4u, notes.count);  // Colour, the second ScoreOn, SetAOn=yes, ftp://
  EXPECT_EQ(1u, table->FilterValue("ScoreOn"));
  EXPECT_EQ(60u, table->FilterValue("ScoreThreshold"));
  EXPECT_EQ(2u, table->FilterValue("WhitelistMode"));
  EXPECT_EQ(0xFFFFFFFFu, table->FilterValue("Value20AED"));
  EXPECT_EQ(0u, table->FilterValue("SetAOn"));
  EXPECT_EQ("Adult,Gambling", table->FilterText("GroupsA"));
  EXPECT_EQ("", table->FilterText("GroupsB"));
  EXPECT_EQ(1u, table->UucValue("UntestedEnabled"));
  EXPECT_EQ(0u, table->UucValue("UntestedSuspended"));
  ASSERT_EQ(2u, table->Groups().size());
  EXPECT_EQ("Gambling", table->Groups()[1].first);
  EXPECT_EQ("2A", table->Groups()[1].second);

  struct Case {
    UrlList list;
    const char* url;
    bool listed;
  } cases[] = {
      {UrlList::kWhitelist, "https://good.test/", true},
      {UrlList::kWhitelist, "https://GOOD.test/any/path", true},
      {UrlList::kWhitelist, "http://good.test/", false},       // the entry names https
      {UrlList::kWhitelist, "https://good.test.evil/", false},  // whole host names only
      {UrlList::kWhitelist, "http://query.test/a?x=1", true},
      {UrlList::kWhitelist, "http://query.test/a?x=2", false},
      {UrlList::kBlacklist, "http://blocked.test/page", true},
      {UrlList::kBlacklist, "http://blocked.testing/", false},
      {UrlList::kBlacklist, "https://blocked.test/", false},
      {UrlList::kBlacklist, "http://bad.test/phish/kit", true},
      {UrlList::kBlacklist, "https://bad.test/phish", true},  // no scheme: both
      {UrlList::kBlacklist, "http://bad.test/phishing", false},
      {UrlList::kBlacklist, "http://bad.test/", false},
      {UrlList::kBlacklist, "https://[::1]/", true},
      {UrlList::kBlacklist, "bad.test/phish", false},  // not a URL
      {UrlList::kWtpWhitelist, "https://good.test/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.listed, table->IsListed(c.list, c.url)) << c.url;
}

// A file in memory whose stamp the test controls.
struct FakeFile {
  // Guards the fields FakeSource reads and Write sets.
  std::mutex lock;
  std::string bytes;
  FileStamp stamp;
  bool readable = true;
  // Counts Read calls, so a test can tell whether the store read the file again.
  std::atomic<int> reads{0};
  // The clock FakeSource::Now reports; tests move it to make a write look recent or long settled.
  uint64_t now = 1000;
};

class FakeSource final : public IFileSource {
 public:
  explicit FakeSource(FakeFile& file) : m_file(file) {}
  FileStamp Stamp() override {
    std::lock_guard<std::mutex> lock(m_file.lock);
    return m_file.stamp;
  }
  // Fails when the file is marked unreadable or is larger than the store's limit, leaving bytes
  // untouched.
  bool Read(std::string& bytes, uint64_t limit) override {
    std::lock_guard<std::mutex> lock(m_file.lock);
    ++m_file.reads;
    if (!m_file.readable || m_file.bytes.size() > limit) return false;
    bytes = m_file.bytes;
    return true;
  }
  uint64_t Now() override {
    std::lock_guard<std::mutex> lock(m_file.lock);
    return m_file.now;
  }
  // A fixed tick of 10 reported to the store.
  uint64_t Granularity() override { return 10; }

 private:
  FakeFile& m_file;
};

// Sets the stamp to {true, writeTime, size}; a default FileStamp stands for a missing file.
void Write(FakeFile& file, const std::string& bytes, uint64_t writeTime) {
  std::lock_guard<std::mutex> lock(file.lock);
  file.bytes = bytes;
  file.stamp = {true, writeTime, bytes.size()};
}

TEST(ReloadingTable, ReloadsOnChangeAndKeepsWhatItHasOnFailure) {
  FakeFile file;
  std::vector<std::string> reports;
  // Interval 0, so every Current() may check the stamp; the callback collects the store's report
  // lines.
  ReloadingTable<RatingsTable> store(std::make_unique<FakeSource>(file), 0,
                                     [&](const std::string& line) { reports.push_back(line); });
  // Before any Write the stamp is default, so the store holds an empty table.
  EXPECT_EQ(0u, store.Current()->Size());  // no file: empty

  Write(file, "[Ratings]\na.test=10\n", 100);
  // Written at 100 and read at 1000: far apart, so the second Current() sees a settled file and
  // does not read.
  file.now = 1000;  // written long before it is read
  EXPECT_EQ(10, ScoreOf(*store.Current(), "a.test", 0, "/"));
  const int reads = file.reads;
  store.Current();
  EXPECT_EQ(reads, file.reads);  // an unchanged, settled file is not read again

  // The same size and time (a rewrite within the file system's tick) is
  // still seen while the first read was close to the write.
  Write(file, "[Ratings]\na.test=11\n", 995);
  EXPECT_EQ(11, ScoreOf(*store.Current(), "a.test", 0, "/"));
  Write(file, "[Ratings]\na.test=12\n", 995);
  EXPECT_EQ(12, ScoreOf(*store.Current(), "a.test", 0, "/"));
  file.now = 2000;
  store.Current();  // read once more, now settled
  const int settled = file.reads;
  store.Current();
  EXPECT_EQ(settled, file.reads);

  // An unreadable file keeps the table; a removed one empties it.
  file.readable = false;
  // Read fails: the table with score 12 is kept, and the stamp of 1500 is remembered, so turning
  // readable back on alone does not trigger a read.
  Write(file, "[Ratings]\na.test=13\n", 1500);
  EXPECT_EQ(12, ScoreOf(*store.Current(), "a.test", 0, "/"));
  file.readable = true;
  EXPECT_EQ(12, ScoreOf(*store.Current(), "a.test", 0, "/"));  // the same stamp: not tried again
  Write(file, "[Ratings]\na.test=14\n", 1600);
  EXPECT_EQ(14, ScoreOf(*store.Current(), "a.test", 0, "/"));
  {
    std::lock_guard<std::mutex> lock(file.lock);
    // The file disappears: the store drops to an empty table.
    file.stamp = FileStamp();
  }
  EXPECT_EQ(0u, store.Current()->Size());
  Write(file, "[Ratings]\na.test=14\n", 1700);  // back with the text it had
  EXPECT_EQ(14, ScoreOf(*store.Current(), "a.test", 0, "/"));
  // A write time far ahead of the clock is not read again at every check.
  Write(file, "[Ratings]\na.test=15\n", 900000);
  EXPECT_EQ(15, ScoreOf(*store.Current(), "a.test", 0, "/"));
  const int ahead = file.reads;
  store.Current();
  EXPECT_EQ(ahead, file.reads);
  EXPECT_FALSE(reports.empty());
}

TEST(ReloadingTable, IntervalBoundsTheChecks) {
  FakeFile file;
  Write(file, "[Ratings]\na.test=10\n", 100);
  // A 60000 ms interval: the stamp is not looked at again within it, so the rewrite at 200 goes
  // unseen.
  ReloadingTable<RatingsTable> store(std::make_unique<FakeSource>(file), 60000, [](const std::string&) {});
  EXPECT_EQ(10, ScoreOf(*store.Current(), "a.test", 0, "/"));
  Write(file, "[Ratings]\na.test=20\n", 200);
  EXPECT_EQ(10, ScoreOf(*store.Current(), "a.test", 0, "/"));  // not checked again within the minute
}

TEST(ReloadingTable, LookupsSeeTheOldOrTheNewTableNeverAMix) {
  // Version v rates every host with score v; a snapshot taken by a reader
  // must answer the same score for all of them.
  auto version = [](int v) {
    // Version v rates h0.test to h1999.test all with score v.
    std::string text = "[Ratings]\n";
    for (int i = 0; i < 2000; ++i) text += "h" + std::to_string(i) + ".test=" + std::to_string(v) + "\n";
    return text;
  };
  FakeFile file;
  Write(file, version(1), 1);
  ReloadingTable<RatingsTable> store(std::make_unique<FakeSource>(file), 0, [](const std::string&) {});
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, missing{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto table = store.Current();
        const Rating* first = table->Find("h0.test", 0, "/");
        if (first == nullptr) {
          ++missing;
          continue;
        }
        // Samples every 97th host against h0's score; any difference would mean a half-built or
        // mixed table.
        for (int i = 1; i < 2000; i += 97) {
          const Rating* r = table->Find("h" + std::to_string(i) + ".test", 0, "/");
          if (r == nullptr) ++missing;
          else if (r->score != first->score) ++mixed;
        }
        ++lookups;
      }
    });
  }
  for (int v = 2; v <= 40; ++v) {
    Write(file, version(v), static_cast<uint64_t>(v) * 1000);
    {
      std::lock_guard<std::mutex> lock(file.lock);
      // Moves the clock 500 past each write so the new stamp is read and then settled.
      file.now = static_cast<uint64_t>(v) * 1000 + 500;
    }
    while (ScoreOf(*store.Current(), "h1999.test", 0, "/") != v) std::this_thread::yield();
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(0, mixed.load());
  EXPECT_EQ(0, missing.load());
  EXPECT_GT(lookups.load(), 0);
}

}  // namespace

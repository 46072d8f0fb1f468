// Benchmark of the Kora service's in-memory data files: a ratings.ini of
// 1,000,000 hosts (a tenth of them with a path entry too) and a
// urlfilter.ini blacklist of as many entries.
//   - load: parsing the file text into the table, per 100,000 entries;
//   - lookup: a rating (host, port, path) and a list check of a URL, against
//     a probe of std::unordered_map<std::string, uint32_t> holding the same
//     hosts, for the same hosts in the same random order, in the same run.
// Prints "RATIO <name> <value> (goal <= x)": a value below the goal means our
// lookup takes at most that many times the probe's time. Fixed seed.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "KoraServiceStore/Store.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace KoraServiceStore;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr size_t kHosts = 1000000;
constexpr size_t kLookups = 2000000;

std::string RandomHost(std::mt19937_64& random) {
  static const char* const kTlds[] = {".com", ".net", ".org", ".de", ".co.uk", ".info"};
  const size_t length = 5 + random() % 12;
  std::string host;
  if (random() % 4 == 0) host = "www.";
  for (size_t i = 0; i < length; ++i) host.push_back(static_cast<char>('a' + random() % 26));
  return host + kTlds[random() % 6];
}

// The best of three timed runs of `run` over all queries, in ns per query.
template <class Run>
double NanosPerQuery(size_t queries, Run&& run) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    run();
    best = std::min(best, SecondsSince(start) * 1e9 / static_cast<double>(queries));
  }
  return best;
}

}  // namespace

int main() {
  std::mt19937_64 random(20261213);
  std::vector<std::string> hosts;
  hosts.reserve(kHosts);
  std::unordered_map<std::string, uint32_t> map;
  map.reserve(kHosts);
  while (hosts.size() < kHosts) {
    std::string host = RandomHost(random);
    if (map.emplace(host, static_cast<uint32_t>(hosts.size())).second) hosts.push_back(std::move(host));
  }

  // ratings.ini: every host rated, every tenth with a path rated as well.
  std::string ratings = "[Ratings]\r\n";
  std::string blacklist = "[Blacklist]\r\n";
  size_t entries = 0;
  for (size_t i = 0; i < hosts.size(); ++i) {
    ratings += hosts[i] + "=" + std::to_string(random() % 101) + ",0," + std::to_string(10 + random() % 80) + "\r\n";
    blacklist += "http://" + hosts[i] + "/\r\n";
    ++entries;
    if (i % 10 == 0) {
      ratings += hosts[i] + "/login=5,0,2A\r\n";
      ++entries;
    }
  }
  std::printf("ratings.ini: %zu entries, %zu bytes; urlfilter.ini: %zu entries, %zu bytes\n", entries,
              ratings.size(), hosts.size(), blacklist.size());

  // Load at growing sizes: the time per 100k entries stays flat.
  std::shared_ptr<const RatingsTable> table;
  for (size_t share : {10u, 2u, 1u}) {
    size_t cut = ratings.size() / share;
    while (cut < ratings.size() && ratings[cut] != '\n') ++cut;
    Notes notes;
    const auto start = Clock::now();
    auto loaded = RatingsTable::Parse(std::string_view(ratings).substr(0, cut), notes);
    const double seconds = SecondsSince(start);
    std::printf("load ratings %8zu entries: %.3f s, %.1f ms per 100k entries (%zu notes)\n", loaded->Size(), seconds,
                seconds * 1e3 * 1e5 / static_cast<double>(loaded->Size()), notes.count);
    table = std::move(loaded);
  }
  Notes notes;
  auto start = Clock::now();
  const auto filter = UrlFilterTable::Parse(blacklist, notes);
  double seconds = SecondsSince(start);
  std::printf("load blacklist %8zu entries: %.3f s, %.1f ms per 100k entries\n", filter->ListSize(UrlList::kBlacklist),
              seconds, seconds * 1e3 * 1e5 / static_cast<double>(filter->ListSize(UrlList::kBlacklist)));

  // Queries: nine in ten listed hosts, one in ten unknown, random order.
  std::vector<std::string> queries;
  std::vector<std::string> urls;
  queries.reserve(kLookups);
  for (size_t i = 0; i < kLookups; ++i) {
    queries.push_back(i % 10 == 9 ? RandomHost(random) : hosts[random() % hosts.size()]);
    urls.push_back("http://" + queries.back() + "/index.html");
  }

  size_t sink = 0;
  const double probe = NanosPerQuery(kLookups, [&] {
    for (const std::string& host : queries) {
      const auto found = map.find(host);
      sink += found == map.end() ? 0 : found->second;
    }
  });
  const double lookup = NanosPerQuery(kLookups, [&] {
    for (const std::string& host : queries) {
      const Rating* rating = table->Find(host, 443, "/");
      sink += rating ? rating->score : 0;
    }
  });
  const double pathLookup = NanosPerQuery(kLookups, [&] {
    for (const std::string& host : queries) {
      const Rating* rating = table->Find(host, 443, "/login/form?user=1");
      sink += rating ? rating->score : 0;
    }
  });
  const double listed = NanosPerQuery(kLookups, [&] {
    for (const std::string& url : urls) sink += filter->IsListed(UrlList::kBlacklist, url) ? 1 : 0;
  });
  std::printf("unordered_map probe: %.0f ns; rating lookup: %.0f ns (with a 3-segment path: %.0f ns); "
              "blacklist check of a URL: %.0f ns  [%zu]\n",
              probe, lookup, pathLookup, listed, sink % 10);
  std::printf("RATIO ratings_lookup_vs_unordered_map %.2f (goal <= 3)\n", lookup / probe);
  std::printf("RATIO urlfilter_lookup_vs_unordered_map %.2f (goal <= 3)\n", listed / probe);
  return 0;
}

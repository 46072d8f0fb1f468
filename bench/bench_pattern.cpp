// Benchmark of the pattern engine on the short-link check the URL rating
// runs for every URL: try the short-link patterns in order, stop at the
// first that matches. Baselines are measured in the same run:
//   - std::regex (ECMAScript, icase) with the same patterns translated
//     mechanically, compiled once;
//   - our engine compiling every pattern anew for each URL (no cache);
//   - std::regex on patterns that make backtrackers exponential, capped by
//     text length (it is given ever longer texts until one run takes
//     kCapSeconds; ours gets 5,000 characters).
// Prints "RATIO <name> <value> (goal <= x)" lines; a value below the goal
// means ours is that many times the baseline's time. Portable: std::chrono
// only. Fixed seed, so every run sees the same URLs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "PatternEngine/AtlRegExp.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How a short link's path looks.
enum class PathKind { kAlnum, kWord, kDigitsThenAny, kYoutube, kTinyPreview };

struct Service {
  const char* host;  // as typed in a URL
  bool optionalWww;
  PathKind path;
};

// Sixty short-link services with the shapes of their links.
const Service kServices[] = {
    {"bit.ly", true, PathKind::kAlnum},      {"bitly.com", true, PathKind::kAlnum},
    {"t.co", false, PathKind::kAlnum},       {"goo.gl", false, PathKind::kAlnum},
    {"tinyurl.com", true, PathKind::kAlnum}, {"ow.ly", false, PathKind::kAlnum},
    {"is.gd", false, PathKind::kWord},       {"buff.ly", false, PathKind::kAlnum},
    {"rebrand.ly", true, PathKind::kWord},   {"cutt.ly", false, PathKind::kAlnum},
    {"shorturl.at", true, PathKind::kAlnum}, {"rb.gy", false, PathKind::kAlnum},
    {"v.gd", false, PathKind::kWord},        {"tiny.cc", true, PathKind::kAlnum},
    {"lnkd.in", false, PathKind::kWord},     {"youtu.be", false, PathKind::kYoutube},
    {"fb.me", false, PathKind::kAlnum},      {"amzn.to", false, PathKind::kAlnum},
    {"adf.ly", true, PathKind::kDigitsThenAny}, {"bl.ink", false, PathKind::kAlnum},
    {"soo.gd", false, PathKind::kAlnum},     {"s.id", false, PathKind::kAlnum},
    {"t.ly", false, PathKind::kAlnum},       {"x.co", true, PathKind::kAlnum},
    {"shorte.st", false, PathKind::kAlnum},  {"mcaf.ee", false, PathKind::kAlnum},
    {"su.pr", false, PathKind::kAlnum},      {"tr.im", false, PathKind::kAlnum},
    {"po.st", true, PathKind::kAlnum},       {"qr.ae", false, PathKind::kAlnum},
    {"wp.me", false, PathKind::kWord},       {"dlvr.it", false, PathKind::kAlnum},
    {"ift.tt", false, PathKind::kAlnum},     {"trib.al", false, PathKind::kAlnum},
    {"db.tt", false, PathKind::kAlnum},      {"clck.ru", true, PathKind::kWord},
    {"u.to", true, PathKind::kWord},         {"1url.com", true, PathKind::kAlnum},
    {"linktr.ee", true, PathKind::kWord},    {"t2m.io", true, PathKind::kAlnum},
    {"urlz.fr", true, PathKind::kAlnum},     {"ouo.io", true, PathKind::kAlnum},
    {"bc.vc", true, PathKind::kAlnum},       {"short.cm", true, PathKind::kAlnum},
    {"cli.gs", true, PathKind::kAlnum},      {"snip.ly", true, PathKind::kAlnum},
    {"tinyurl.com", true, PathKind::kTinyPreview}, {"bit.do", true, PathKind::kWord},
    {"mzl.la", true, PathKind::kAlnum},      {"on.fb.me", false, PathKind::kAlnum},
    {"j.mp", true, PathKind::kAlnum},        {"ht.ly", true, PathKind::kAlnum},
    {"tiny.pl", true, PathKind::kAlnum},     {"zpr.io", true, PathKind::kAlnum},
    {"chilp.it", true, PathKind::kAlnum},    {"moourl.com", true, PathKind::kAlnum},
    {"yourls.org", true, PathKind::kAlnum},  {"app.page.link", false, PathKind::kAlnum},
    {"goo.su", true, PathKind::kAlnum},      {"l.ead.me", true, PathKind::kAlnum},
};
constexpr std::size_t kServiceCount = sizeof(kServices) / sizeof(kServices[0]);

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The service's pattern in our language.
std::wstring OurPattern(const Service& s) {
  std::string p = "^https?://";
  if (s.optionalWww) p += "(www\\.)?";
  for (const char* c = s.host; *c; ++c) {
    if (*c == '.') p += '\\';
    p += *c;
  }
  switch (s.path) {
    case PathKind::kAlnum: p += "/\\a+$"; break;
    case PathKind::kWord: p += "/[a-z0-9_\\-]+$"; break;
    case PathKind::kDigitsThenAny: p += "/\\z/.+$"; break;
    case PathKind::kYoutube: p += "/[a-z0-9_\\-]+(\\?.*)?$"; break;
    case PathKind::kTinyPreview: p += "/preview\\.php\\?num={\\a+}$"; break;
  }
  return Widen(p);
}

// Our language to ECMAScript, character by character: braces capture,
// parentheses do not, abbreviations become what they stand for, "." takes
// line ends too. ("!" is not used by these patterns.)
std::string ToEcmaScript(const std::wstring& ours) {
  std::string out;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const char c = static_cast<char>(ours[i]);
    switch (c) {
      case '{': out += '('; break;
      case '}': out += ')'; break;
      case '(': out += "(?:"; break;
      case '.': out += "[\\s\\S]"; break;
      case '[':
        for (; i < ours.size() && ours[i] != ']'; ++i) {
          if (ours[i] == '\\') out += static_cast<char>(ours[i++]);
          out += static_cast<char>(ours[i]);
        }
        out += ']';
        break;
      case '\\': {
        const char e = static_cast<char>(ours[++i]);
        switch (e) {
          case 'a': out += "(?:[a-zA-Z0-9])"; break;
          case 'b': out += "(?:[ \\t])"; break;
          case 'c': out += "(?:[a-zA-Z])"; break;
          case 'd': out += "(?:[0-9])"; break;
          case 'h': out += "(?:[0-9a-fA-F])"; break;
          case 'n': out += "(?:\\r|(?:\\r?\\n))"; break;
          case 'q': out += "(?:(?:\"[^\"]*\")|(?:'[^']*'))"; break;
          case 'w': out += "(?:[a-zA-Z]+)"; break;
          case 'z': out += "(?:[0-9]+)"; break;
          default: out += '\\'; out += e; break;
        }
        break;
      }
      default: out += c; break;
    }
  }
  return out;
}

struct Url {
  std::wstring wide;
  std::string narrow;
  bool shortLink;
};

// Half short links (some with upper-case hosts, lengths spread over
// 20-2000), half ordinary or nearly-short URLs.
std::vector<Url> MakeUrls(std::size_t count) {
  std::mt19937 random(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string word = alnum + "_-";
  auto run = [&](const std::string& from, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += from[pick(from.size())];
    return s;
  };
  auto targetLength = [&] {  // log-uniform in [20, 2000]
    return static_cast<std::size_t>(20.0 * std::pow(100.0, (random() % 10000) / 10000.0));
  };
  std::vector<Url> urls;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t length = targetLength();
    std::string url = pick(2) ? "https://" : "http://";
    Url u;
    u.shortLink = n % 2 == 0;
    const Service& s = kServices[pick(kServiceCount)];
    if (u.shortLink) {
      if (s.optionalWww && pick(2)) url += "www.";
      std::string host = s.host;
      if (pick(4) == 0) std::transform(host.begin(), host.end(), host.begin(), ::toupper);
      url += host + "/";
      const std::size_t rest = length > url.size() + 1 ? length - url.size() : 1;
      switch (s.path) {
        case PathKind::kAlnum: url += run(alnum, rest); break;
        case PathKind::kWord: url += run(word, rest); break;
        case PathKind::kDigitsThenAny: url += "12345/http://example.com/" + run(word, rest); break;
        case PathKind::kYoutube: url += run(word, 11) + "?t=" + run(alnum, rest); break;
        case PathKind::kTinyPreview: url += "preview.php?num=" + run(alnum, rest); break;
      }
    } else if (pick(3) == 0) {
      // Nearly a short link: the path has a character the pattern refuses.
      url += std::string(s.host) + "/" + run(alnum, 5) + "/?q=" + run(alnum, length / 2);
    } else {
      url += "www." + run("abcdefghijklmnopqrstuvwxyz", 3 + pick(10)) + ".com";
      while (url.size() < length) url += "/" + run(word, 1 + pick(12));
      url += "?id=" + run(alnum, 8) + "&ref=" + run(alnum, 6);
    }
    u.narrow = url;
    u.wide = Widen(url);
    urls.push_back(std::move(u));
  }
  return urls;
}

// Runs `body` over the URLs until at least `minSeconds` have passed (and at
// least once); returns seconds per pass.
double TimePasses(double minSeconds, const std::function<void()>& body) {
  const Clock::time_point start = Clock::now();
  int passes = 0;
  do {
    body();
    ++passes;
  } while (SecondsSince(start) < minSeconds);
  return SecondsSince(start) / passes;
}

void PrintRatio(const char* name, double value, double goal) {
  std::printf("RATIO %s %.4f (goal <= %.1f)\n", name, value, goal);
}

// Pathological pattern: ours on 5,000 characters against std::regex on the
// longest text it handles within kCapSeconds.
constexpr double kCapSeconds = 0.15;

void Pathological(const char* name, const std::wstring& ours,
                  const std::function<std::string(std::size_t)>& makeText) {
  const std::regex baseline(ToEcmaScript(ours), std::regex::ECMAScript | std::regex::icase);
  std::size_t n = 8;
  double stdSeconds = 0;
  for (;; n += 2) {
    const std::string text = makeText(n);
    const Clock::time_point start = Clock::now();
    std::smatch m;
    std::regex_search(text, m, baseline);
    stdSeconds = SecondsSince(start);
    if (stdSeconds >= kCapSeconds || n >= 64) break;
  }
  ATL::CAtlRegExpW re;
  re.Parse(ours.c_str(), false);
  const std::string big = makeText(5000);
  const std::wstring wide = Widen(big);
  const double ourSeconds = TimePasses(0.05, [&] {
    ATL::CAtlREMatchContextW context;
    re.Match(wide.c_str(), &context);
  });
  std::printf("INFO %s: std::regex capped at %zu characters (%.3f s); ours %.6f s on 5000\n",
              name, n, stdSeconds, ourSeconds);
  PrintRatio(name, ourSeconds / stdSeconds, 1.0);
}

}  // namespace

int main() {
  const Clock::time_point begin = Clock::now();
  std::vector<std::wstring> patterns;
  std::vector<std::regex> stdPatterns;
  for (const Service& s : kServices) {
    patterns.push_back(OurPattern(s));
    stdPatterns.emplace_back(ToEcmaScript(patterns.back()),
                             std::regex::ECMAScript | std::regex::icase);
  }
  std::vector<std::shared_ptr<const ATL::CAtlRegExpW>> compiled;
  for (const std::wstring& p : patterns) {
    ATL::REParseError error;
    compiled.push_back(PatternEngine::GetCompiledPattern(p, false, &error));
    if (!compiled.back()) {
      std::printf("ERROR pattern does not parse: %ls (%d)\n", p.c_str(), error);
      return 1;
    }
  }
  const std::vector<Url> urls = MakeUrls(10000);

  // First matching pattern per URL, by each method; -1 for none.
  auto oursFirst = [&](const Url& u) {
    ATL::CAtlREMatchContextW context;
    for (std::size_t i = 0; i < compiled.size(); ++i) {
      if (compiled[i]->MatchText(u.wide.data(), u.wide.size(), &context)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  auto recompileFirst = [&](const Url& u) {
    ATL::CAtlREMatchContextW context;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      ATL::CAtlRegExpW re;
      re.Parse(patterns[i].c_str(), false);
      if (re.Match(u.wide.c_str(), &context)) return static_cast<int>(i);
    }
    return -1;
  };
  auto stdFirst = [&](const Url& u) {
    std::smatch m;
    for (std::size_t i = 0; i < stdPatterns.size(); ++i) {
      // Every pattern starts with "^": tell std::regex not to try later starts.
      if (std::regex_search(u.narrow, m, stdPatterns[i],
                            std::regex_constants::match_continuous)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };

  // Agreement first (a benchmark of wrong answers is worthless).
  int matched = 0, disagree = 0, mislabelled = 0;
  for (const Url& u : urls) {
    const int ours = oursFirst(u);
    matched += ours >= 0;
    mislabelled += (ours >= 0) != u.shortLink;
    if (ours != stdFirst(u)) ++disagree;
  }
  std::printf("INFO %zu patterns, %zu URLs: %d short links found, %d unexpected, "
              "%d answers differ from std::regex\n",
              patterns.size(), urls.size(), matched, mislabelled, disagree);

  int sink = 0;
  const double oursTime = TimePasses(1.0, [&] {
    for (const Url& u : urls) sink += oursFirst(u);
  });
  const double stdTime = TimePasses(1.0, [&] {
    for (const Url& u : urls) sink += stdFirst(u);
  });
  const double recompileTime = TimePasses(1.0, [&] {
    for (const Url& u : urls) sink += recompileFirst(u);
  });
  std::printf("INFO per URL: ours %.2f us, std::regex %.2f us, recompiling %.2f us (%d)\n",
              oursTime * 1e6 / urls.size(), stdTime * 1e6 / urls.size(),
              recompileTime * 1e6 / urls.size(), sink & 1);
  PrintRatio("pattern_first_match_vs_std_regex", oursTime / stdTime, 1.0);
  PrintRatio("pattern_cached_vs_recompile", oursTime / recompileTime, 0.5);

  Pathological("pattern_pathological_a_or_a_vs_std_regex", L"(a|a)*c",
               [](std::size_t n) { return std::string(n, 'a'); });
  Pathological("pattern_pathological_nested_plus_vs_std_regex", L"(x+x+)+y",
               [](std::size_t n) { return std::string(n, 'x'); });
  Pathological("pattern_pathological_word_or_digit_vs_std_regex", L"(\\w|\\d)+\\.xyz",
               [](std::size_t n) {
                 std::string s;
                 while (s.size() < n) s += "ab12";
                 return s.substr(0, n);
               });
  std::printf("INFO total %.1f s\n", SecondsSince(begin));
  return 0;
}

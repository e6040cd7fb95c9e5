#include "utils/UrlParser.h"
#include "utils/UrlParserSweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

using ovra::qel::utils::cQelUrlParser;
using ovra::qel::utils::maskSecretsInText;
using ovra::qel::utils::maskUrlSecrets;
using ovra::qel::utils::runEveryUrlOperation;
using ovra::qel::utils::urlSplitsRejoin;
using P = cQelUrlParser;

TEST(UrlParser, ProtocolAndScheme) {
    const std::pair<std::string, int> rows[] = {
        {"file:///tmp/a.mp4", 0},
        {"http://h/a", 1},
        {"HTTPS://h/a", 1},
        {"rtmp://h/live/k", 2},
        {"RTMPE://h/live/k", 2},
        {"rtsps://h/x", 3},
        {"RtspT://h/x", 3},
        {"tcp://h:1", 4},
        {"udp+rtp://h:1", 5},
        {"srt://h:9000?streamid=a", 6},
        {"SRT://h:9000", 6},
        {"fake://", 7},
        {"play://", 8},
        {"Snapshot:///tmp/x.jpg", 9},
        {"ftp://h/x", 10},
        {"127.0.0.1:1935", 10},
        {"", 10},
        {"://h", 10},
        {"rtmps://h/live/k", 10},
    };
    for (const auto& [url, protocol] : rows) EXPECT_EQ(P::GetProtocol(url), protocol) << url;

    EXPECT_EQ(P::GetSchemeString("RTMP+X://h"), "rtmp");
    EXPECT_EQ(P::GetSchemeModificatorString("rtmp+X://h"), "x");
    EXPECT_EQ(P::GetSchemeModificatorString("rtmp://h/a+b"), "");
    EXPECT_EQ(P::GetSchemeModificatorString("rtmp+x"), "");
    EXPECT_EQ(P::GetSchemeString("udp+x"), "udp");
    EXPECT_EQ(P::GetSchemeString("plain text"), "");
}

TEST(UrlParser, HostPortAndUserInformation) {
    struct Row {
        std::string url, host, port, user, password;
    };
    const Row rows[] = {
        {"rtmp://user:secret@example.com:1936/live/key", "example.com", "1936", "user", "secret"},
        {"rtmp://user@example.com/live", "example.com", "1935", "user", ""},
        {"rtmp://example.com/live", "example.com", "1935", "", ""},
        {"rtsp://h/x", "h", "554", "", ""},
        {"https://h/x", "h", "443", "", ""},
        {"HTTPS://h/x", "h", "80", "", ""},
        {"http://h/a:b/c", "h", "80", "", ""},
        {"http://h:8080?x=1", "h", "8080", "", ""},
        {"srt://h:9000?streamid=#!::r=live/x,m=publish", "h", "9000", "", ""},
        {"srt://h?streamid=a:b", "h", "", "", ""},
        {"file:///tmp/a", "", "", "", ""},
        {"no scheme here", "", "", "", ""},
        // An "@" in the path or query is no user information.
        {"http://h/p?mail=a@b.c", "h", "80", "", ""},
        {"srt://h:9000?streamid=user@live", "h", "9000", "", ""},
        // A password holding "@" (unencoded): the user information ends at the authority's last "@".
        {"rtmp://u:p@ss@h:1/a", "h", "1", "u", "p@ss"},
        // IPv6 literals keep their brackets; their colons are no port.
        {"rtmp://[::1]:1936/live/k", "[::1]", "1936", "", ""},
        {"rtsp://u:p@[fe80::1]/x", "[fe80::1]", "554", "u", "p"},
        {"srt://[::1]:9000?streamid=x", "[::1]", "9000", "", ""},
        {"rtmp://h:/live", "h", "1935", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(P::GetHost(r.url), r.host) << r.url;
        EXPECT_EQ(P::GetPort(r.url), r.port) << r.url;
        EXPECT_EQ(P::GetUsername(r.url), r.user) << r.url;
        EXPECT_EQ(P::GetPassword(r.url), r.password) << r.url;
    }
    EXPECT_EQ(P::GetPortInteger("rtmp://h:1936/a"), 1936);
    EXPECT_EQ(P::GetPortInteger("rtmp://h:-5/a"), -5);
    EXPECT_EQ(P::GetPortInteger("rtmp://h:12ab/a"), 12);
    EXPECT_EQ(P::GetPortInteger("rtmp://h:ab/a"), 0);
    EXPECT_EQ(P::GetPortInteger("rtmp://h:99999999999/a"), 0);
    EXPECT_EQ(P::GetPortInteger("srt://h"), 0);
}

TEST(UrlParser, PathAndQuery) {
    struct Row {
        std::string url, fullPath, path, query, dirName;
    };
    const Row rows[] = {
        {"http://h/a/b?x=1", "a/b?x=1", "a/b", "x=1", "a"},
        {"http://h/p?a=1&b=2", "p?a=1&b=2", "p", "a=1&b=2", ""},
        // A query straight after the host: no path, and the query is still the query.
        {"http://h?a=1", "?a=1", "", "a=1", ""},
        {"rtmp://h?next=/x/y", "?next=/x/y", "", "next=/x/y", ""},
        {"rtmp://h", "", "", "", ""},
        {"srt://h:9000?streamid=a&latency=200", "srt://h:9000?streamid=a&latency=200", "srt://h:9000",
         "streamid=a&latency=200", "srt:/"},
        {"file:///tmp/a/b.ts", "/tmp/a/b.ts", "/tmp/a/b.ts", "", "/tmp/a"},
        {"x?a=1", "x?a=1", "x", "a=1", ""},
        {"ftp://h/x?a=1", "ftp://h/x?a=1", "ftp://h/x", "a=1", "ftp://h"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(P::GetFullPath(r.url), r.fullPath) << r.url;
        EXPECT_EQ(P::GetPath(r.url), r.path) << r.url;
        EXPECT_EQ(P::GetQuery(r.url), r.query) << r.url;
        EXPECT_EQ(P::GetDirName(r.url), r.dirName) << r.url;
    }
    EXPECT_EQ(P::GetPathIndex("rtmp://h"), std::string::npos);
    EXPECT_EQ(P::GetQueryParameters("rtmp://h/a?x=1?y"), "?x=1?y");
    EXPECT_EQ(P::StripParameters("rtmp://h/a?x=1?y"), "rtmp://h/a");
    EXPECT_EQ(P::StripParameters("rtmp://h/a"), "rtmp://h/a");
}

TEST(UrlParser, QueryMapsAndLists) {
    auto map = P::GetQueryMap("foo://h/x?a=1;b=2&a=3&=4&c&d=");
    EXPECT_EQ(map, (P::QueryMap{{"a", "3"}, {"b", "2"}, {"d", ""}}));
    map = P::GetQueryMap("srt://h:1?streamid=#!::r=a=b,m=publish;latency=20");
    EXPECT_EQ(map["streamid"], "#!::r=a=b,m=publish");
    EXPECT_EQ(map["latency"], "20");

    auto list = P::GetOrderedQueryParameters("http://h/p?a=1&&b&c=&=x&a=2");
    EXPECT_EQ(list, (P::QueryList{{"a", "1"}, {"b", ""}, {"c=", ""}, {"=x", ""}, {"a", "2"}}));

    EXPECT_EQ(P::GetExternalQuery("http://h/p?z=1&user-sid=2&a=3&doxy=4&qwid=5&qworx=6"), "a=3&z=1");
    EXPECT_EQ(P::GetExternalQuery("http://h/p?sid=1"), "");
}

TEST(UrlParser, AddingAndRemovingParameters) {
    struct Row {
        std::string url, key, result;
    };
    const Row removals[] = {
        {"srt://h:1?streamid=abc", "streamid", "srt://h:1"},
        {"srt://h:1?streamid=abc;latency=200", "streamid", "srt://h:1?latency=200"},
        {"srt://h:1?latency=200&streamid=abc&maxbw=5", "streamid", "srt://h:1?latency=200&maxbw=5"},
        {"srt://h:1?streamidx=1&streamid=2", "streamid", "srt://h:1?streamidx=1"},
        {"srt://h:1?streamid&a=streamid=1", "streamid", "srt://h:1?streamid&a=streamid=1"},
        // Mixed separators: nothing but the stream id is lost.
        {"srt://h:1?streamid=a;latency=200&x=1", "streamid", "srt://h:1?latency=200&x=1"},
        {"srt://h:1", "streamid", "srt://h:1"},
        {"srt://h:1?", "streamid", "srt://h:1"},
    };
    for (const auto& r : removals) EXPECT_EQ(P::RemoveQueryParameter(r.url, r.key), r.result) << r.url;

    EXPECT_EQ(P::AddQueryParameter("srt://h:1", "maxbw", "-1"), "srt://h:1?maxbw=-1");
    EXPECT_EQ(P::AddQueryParameter("srt://h:1?latency=2", "maxbw", "-1"), "srt://h:1?latency=2&maxbw=-1");
    EXPECT_EQ(P::AddQueryParameter("http://h/p", "flag", ""), "http://h/p?flag");
    // A URL ending in "?" or "&" takes the parameter as it is; one with a query after the host gets "&".
    EXPECT_EQ(P::AddQueryParameter("http://h/p?", "k", "v"), "http://h/p?k=v");
    EXPECT_EQ(P::AddQueryParameter("rtmp://h?x", "k", "v"), "rtmp://h?x&k=v");
    EXPECT_EQ(P::AddQueryMap("http://h/p", {}), "http://h/p");
    EXPECT_EQ(P::AddQueryMap("http://h/p?a=1", {{"c", ""}, {"b", "2"}}), "http://h/p?a=1&b=2&c=");

    std::vector<std::string> tokens{"keep"};
    P::Tokenize(";;a;b;;;", tokens, ";");
    EXPECT_EQ(tokens, (std::vector<std::string>{"keep", "a", "b"}));
    P::Tokenize("", tokens, ";");
    EXPECT_EQ(tokens.size(), 3u);
}

TEST(UrlParser, EditingInPlace) {
    struct Row {
        std::string url, host, port, path;
        std::string withHost, withPort, withPath;
    };
    const Row rows[] = {
        {"rtmp://h:1/live/k", "x", "2", "a/b", "rtmp://x:1/live/k", "rtmp://h:2/live/k", "rtmp://h:1/a/b"},
        {"rtmp://h", "x", "2", "a", "rtmp://x", "rtmp://h", "rtmp://h/a"},
        {"http://h/p?q=1", "x", "2", "n", "http://x/p?q=1", "http://h/p?q=1", "http://h/n"},
        // A ":" in the path does not end the host; a port followed by a query keeps the query.
        {"http://h/a:b", "x", "2", "n", "http://x/a:b", "http://h/a:b", "http://h/n"},
        {"srt://h:9000?latency=1", "x", "9001", "n", "srt://x:9000?latency=1", "srt://h:9001?latency=1", "n"},
        {"rtmp://u:p@h:1/a", "x", "2", "n", "rtmp://u:p@x:1/a", "rtmp://u:p@h:2/a", "rtmp://u:p@h:1/n"},
        {"rtmp://[::1]:1/a", "[::2]", "2", "n", "rtmp://[::2]:1/a", "rtmp://[::1]:2/a", "rtmp://[::1]:1/n"},
        {"http://h?q=1", "x", "2", "n", "http://x?q=1", "http://h?q=1", "http://h/n"},
        {"nothing", "x", "2", "n", "nothing", "nothing", "n"},
    };
    for (const auto& r : rows) {
        std::string u = r.url;
        P::ReplaceHost(u, r.host);
        EXPECT_EQ(u, r.withHost);
        u = r.url;
        P::ReplacePort(u, r.port);
        EXPECT_EQ(u, r.withPort);
        u = r.url;
        P::ReplaceFullPath(u, r.path);
        EXPECT_EQ(u, r.withPath);
    }
    std::string text = "a\"b\"";
    P::StrCharEscape(text, '"');
    EXPECT_EQ(text, "a\\\"b\\\"");
    std::string mixed = "MiXeD-1";
    EXPECT_EQ(P::StringLwr(mixed), "mixed-1");
    EXPECT_EQ(mixed, "mixed-1");
    EXPECT_EQ(P::StringUpr(mixed), "MIXED-1");
}

TEST(UrlParser, EscapeAndUnescape) {
    EXPECT_EQ(P::Escape("http://h/a b/c?z=x y&a=1/2"), "http://h/a%20b/c?a=1%2F2&z=x%20y");
    EXPECT_EQ(P::Escape("http://h/p?b=1&a&b=2"), "http://h/p?b=2");
    EXPECT_EQ(P::Escape("http://h/caf\xC3\xA9"), "http://h/caf%C3%A9");
    EXPECT_EQ(P::Escape("srt://h:1?streamid=#!::r=a,m=publish"), "srt://h:1?streamid=%23%21%3A%3Ar%3Da%2Cm%3Dpublish");
    // Nothing to encode without a path: the URL as it stands.
    EXPECT_EQ(P::Escape("rtmp://h"), "rtmp://h");
    EXPECT_EQ(P::Escape("http://h?a=b c"), "http://h?a=b%20c");

    EXPECT_EQ(P::Unescape("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(P::Unescape("100%"), "");
    EXPECT_EQ(P::Unescape("%zz"), "");
    EXPECT_EQ(P::Unescape("a%00b"), "");
    EXPECT_EQ(P::Unescape(""), "");
}

TEST(UrlParser, UnsafeUrls) {
    EXPECT_TRUE(P::IsSafeUrl("srt://h:1?streamid=#!::r=live/x,m=publish&passphrase=abcdefghij"));
    EXPECT_TRUE(P::IsSafeUrl(""));
    for (const std::string bad : {"rtmp://h/a b", "rtmp://h/a\tb", "rtmp://h/a\"b", "rtmp://h/a'b", "rtmp://h/a\\b",
                                  "rtmp://h/a\x01", "rtmp://h/a\x7f", "rtmp://h/a\n"})
        EXPECT_FALSE(P::IsSafeUrl(bad)) << bad;
}

TEST(DomainRecognition, NamesAndAddresses) {
    struct Row {
        std::string text, domain;
        bool isIp;
    };
    const Row rows[] = {
        {"WWW.Example.CO.UK", "example.co.uk", false},
        {"a.bbbb.cc.dd", "bbbb.cc.dd", false},
        {"www.science.museum", "science.museum", false},
        {"abc.museum", "abc.museum", false},
        {"www.abc.com", "www.abc.com", false},
        {"mail.stream.example.org", "example.org", false},
        {"192.168.1.255", "IP Address", true},
        {"0.0.0.0", "IP Address", true},
        {"192.168.1.256", "256", false},
        {"1.2.3", "3", false},
        {"1.2.3.4\n", "4\n", false},
        {"::1", "IP Address", true},
        {"fe80::1", "IP Address", true},
        {"::ffff:192.0.2.1", "IP Address", true},
        {"FE80::ABCD", "IP Address", true},
        {"::1\n", "::1\n", false},
        {"example.com.", "example.com.", false},
        {"", "", false},
        {"www.xn--p1ai", "www.xn--p1ai", false},
        {"xn--p1ai", "xn--p1ai", false},
        {"Name.XN--P1AI", "name.xn--p1ai", false},
        {"localhost", "localhost", false},
        {"a..b", ".b", false},
    };
    for (const auto& r : rows) {
        bool isIp = !r.isIp;
        EXPECT_EQ(P::GetDomain(r.text, isIp), r.domain) << r.text;
        EXPECT_EQ(isIp, r.isIp) << r.text;
    }
    bool isIp = false;
    std::string longLabel(100000, 'a');
    EXPECT_EQ(P::GetDomain(longLabel + ".com", isIp), longLabel + ".com");
}

TEST(DomainRecognition, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&wrong] {
            for (int n = 0; n < 200; ++n) {
                bool isIp = false;
                if (P::GetDomain("www.example.co.uk", isIp) != "example.co.uk" || isIp) ++wrong;
                if (P::GetDomain("10.0.0.1", isIp) != "IP Address" || !isIp) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(UrlSecrets, MaskedForLogLines) {
    const std::pair<std::string, std::string> rows[] = {
        {"rtmp://127.0.0.1:1935/live/sk_live_123", "rtmp://127.0.0.1:1935/live/***"},
        {"rtmp://h/app/inst/key?x=1", "rtmp://h/app/***?x=***"},
        {"rtmp://h/live", "rtmp://h/live"},
        {"rtmp://user:pa55@h/live/k", "rtmp://user:***@h/live/***"},
        {"https://token@h/p", "https://***@h/p"},
        {"srt://h:9000?streamid=#!::r=live/key,m=publish&passphrase=verysecret1&latency=200&maxbw=-1",
         "srt://h:9000?streamid=***&passphrase=***&latency=200&maxbw=-1"},
        {"srt://h:9000?latency=200;streamid=k", "srt://h:9000?latency=200;streamid=***"},
        {"rtsp://h:554/cam?token=abc", "rtsp://h:554/cam?token=***"},
        {"rtsp://h:554/cam", "rtsp://h:554/cam"},
    };
    for (const auto& [url, masked] : rows) EXPECT_EQ(maskUrlSecrets(url), masked) << url;

    std::string description =
        "videotestsrc ! x264enc ! flvmux name=muxer ! rtmp2sink location=\"rtmp://h/live/KEY1\" name=out "
        "mpegtsmux ! srtsink uri=\"srt://h:1?passphrase=PASS2&maxbw=-1\" streamid=\"#!::r=live/KEY3,m=publish\" "
        "passphrase=PASS4 name=x";
    std::string masked = maskSecretsInText(description);
    for (const char* secret : {"KEY1", "PASS2", "KEY3", "PASS4"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    EXPECT_EQ(masked,
              "videotestsrc ! x264enc ! flvmux name=muxer ! rtmp2sink location=\"rtmp://h/live/***\" name=out "
              "mpegtsmux ! srtsink uri=\"srt://h:1?passphrase=***&maxbw=-1\" streamid=\"***\" passphrase=*** name=x");
    EXPECT_EQ(maskSecretsInText("streamid=\"a\\\"b\" rest"), "streamid=\"***\" rest");
    EXPECT_EQ(maskSecretsInText("no secrets here"), "no secrets here");
}

// Random and mutated URLs, for a bounded time: no operation may crash, throw or read out of bounds (run under the
// address sanitizer in CI), and the parts that split a URL put it back together.
TEST(UrlParserFuzz, RandomAndMutatedInputs) {
    const std::string seeds[] = {"rtmp://u:p@h:1935/live/key?x=1",
                                 "srt://[::1]:9000?streamid=#!::r=a,m=publish;latency=20&maxbw=5",
                                 "http://h/a/b?c=d&e",
                                 "file:///tmp/a%20b",
                                 "udp+rtp://h:1",
                                 "://",
                                 "x://@",
                                 "a:",
                                 "%00%zz%",
                                 ""};
    const std::string alphabet = ":/?@+&;=%[]#.\\\"' abcHTSRP0129\x01\xff";
    std::mt19937 rng(12345);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string url = seeds[pick(std::size(seeds))];
        for (size_t m = pick(6); m-- > 0;) {
            switch (pick(3)) {
                case 0: url.insert(url.empty() ? 0 : pick(url.size() + 1), 1, alphabet[pick(alphabet.size())]); break;
                case 1:
                    if (!url.empty()) url.erase(pick(url.size()), 1);
                    break;
                default:
                    if (!url.empty()) url[pick(url.size())] = alphabet[pick(alphabet.size())];
            }
        }
        ASSERT_NO_THROW(runEveryUrlOperation(url)) << url;
        ASSERT_TRUE(urlSplitsRejoin(url)) << url;
        ++runs;
    }
    EXPECT_GT(runs, 1000u);
}

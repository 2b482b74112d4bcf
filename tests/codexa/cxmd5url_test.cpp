// MD5, URL and UTF-8 functions of libcodexa.
#include "cxmd5url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hexDigest(const unsigned char d[16])
{
    char out[33];
    MD5HexPrint(d, out, 16, '\0');
    return out;
}

TEST(Md5, Rfc1321Suite)
{
    struct Case {
        const char *text, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        unsigned char d[16];
        MD5String(c.text, d);
        EXPECT_EQ(hexDigest(d), c.digest) << '"' << c.text << '"';
    }
}

TEST(Md5, PiecewiseUpdatesMatchOneShotAndFinalClearsContext)
{
    std::string data;
    for (int i = 0; i < 1000; i++)
        data += (char)(i * 7 + 3);
    unsigned char whole[16];
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()), (unsigned)data.size());
    MD5Final(whole, &ctx);
    for (size_t i = 0; i < sizeof ctx; i++)
        ASSERT_EQ(reinterpret_cast<unsigned char *>(&ctx)[i], 0) << "byte " << i;

    // Pieces that straddle the 64-byte blocks in every way.
    for (size_t step : {1, 3, 55, 56, 63, 64, 65, 127}) {
        unsigned char d[16];
        MD5Init(&ctx);
        for (size_t pos = 0; pos < data.size(); pos += step) {
            size_t n = std::min(step, data.size() - pos);
            MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data() + pos), (unsigned)n);
        }
        MD5Final(d, &ctx);
        EXPECT_EQ(std::memcmp(d, whole, 16), 0) << "step " << step;
    }
}

TEST(Md5, HexPrinters)
{
    const unsigned char two[] = {1, 2};
    char out[64];
    EXPECT_STREQ(MD5HexPrint(two, out, 2, ':'), "01:02");
    EXPECT_STREQ(MD5HexPrint(two, out, 2, '\0'), "0102");
    EXPECT_STREQ(MD5HexPrint(two, out, 0, ':'), "");

    const unsigned char line[] = {'A', 0x01, 0xE9, ' ', 0x7F};
    EXPECT_STREQ(MD5HexPrintEx(line, out, 5, ' ', '.', '|', '?', 2),
                 "41 01 e9 20 7f .. ..|A?\xE9 ?");
    EXPECT_STREQ(MD5HexPrintEx(line, out, 2, '\0', '-', '|', '.', 1), "4101--|A.");
}

TEST(Url, Decode)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"%41", "A"},          {"%zz", "%zz"},     {"%4", "%4"},   {"%", "%"},
        {"a%2Fb%2fc", "a/b/c"}, {"%%41", "%A"},    {"100%", "100%"}, {"%e9t%C3%A9", "\xE9t\xC3\xA9"},
        {"plain", "plain"},
    };
    for (const Case &c : cases) {
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        std::strcpy(buf, c.in);
        size_t oldLen = std::strlen(c.in);
        DecodeURL(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        for (size_t i = std::strlen(c.out); i <= oldLen; i++)
            EXPECT_EQ(buf[i], '\0') << c.in << " tail byte " << i;

        std::strcpy(buf, c.in);
        EXPECT_EQ(DecodeURLEx(buf), (int)std::strlen(c.out)) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(Url, EncodeRefusesWhatDoesNotFit)
{
    char buf[16] = "a\xE9 b";
    EXPECT_EQ(EncodeURL(buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "a%e9%20b");

    // "a b" becomes "a%20b": 5 characters and the zero byte need 6.
    char tight[8] = "a b";
    EXPECT_EQ(EncodeURL(tight, 5), -1);
    EXPECT_STREQ(tight, "a b");
    EXPECT_EQ(EncodeURL(tight, 6), 5);
    EXPECT_STREQ(tight, "a%20b");
    EXPECT_EQ(EncodeURL(nullptr, 10), -1);
}

TEST(Url, ParseIPAddr)
{
    struct Case {
        const char *in, *host, *port;
    } cases[] = {
        {"example.org", "example.org", nullptr},
        {"example.org:80", "example.org", "80"},
        {"example.org:", "example.org", nullptr},
        {"[::1]:8080", "::1", "8080"},
        {"[fe80::1]", "fe80::1", nullptr},
        {"::1", nullptr, nullptr},
        {"fe80::1:80", nullptr, nullptr},
        {"[::1", nullptr, nullptr},
        {"[::1]x", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        std::string buf = c.in;
        char *port = reinterpret_cast<char *>(1);
        char *host = ParseIPAddr(buf.data(), &port);
        if (c.host)
            EXPECT_STREQ(host, c.host) << c.in;
        else
            EXPECT_EQ(host, nullptr) << c.in;
        if (c.port)
            EXPECT_STREQ(port, c.port) << c.in;
        else
            EXPECT_EQ(port, nullptr) << c.in;
    }
}

TEST(Url, ParseURLAndInternetURL)
{
    struct Case {
        const char *url, *scheme, *user, *password, *host, *port, *path;
    } cases[] = {
        {"http://user:pw@host:80/path/x", "http", "user", "pw", "host", "80", "path/x"},
        {"ftp://host", "ftp", nullptr, nullptr, "host", nullptr, nullptr},
        {"ftp://anon@host/", "ftp", "anon", nullptr, "host", nullptr, ""},
        {"http://u:p@ss@h/x", "http", "u", "p@ss", "h", nullptr, "x"},
        {"http://[::1]:99/a", "http", nullptr, nullptr, "::1", "99", "a"},
        {"mailto:a@b", "mailto", nullptr, nullptr, nullptr, nullptr, "a@b"},
        {"noscheme", nullptr, nullptr, nullptr, nullptr, nullptr, "noscheme"},
    };
    auto same = [](const char *got, const char *want) {
        return want ? (got && std::strcmp(got, want) == 0) : got == nullptr;
    };
    for (const Case &c : cases) {
        std::string buf = c.url;
        char *scheme, *rest, *user, *password, *host, *port, *path;
        ParseURL(buf.data(), &scheme, &rest);
        ParseInternetURL(rest, &user, &password, &host, &port, &path);
        EXPECT_TRUE(same(scheme, c.scheme)) << c.url;
        EXPECT_TRUE(same(user, c.user)) << c.url;
        EXPECT_TRUE(same(password, c.password)) << c.url;
        EXPECT_TRUE(same(host, c.host)) << c.url;
        EXPECT_TRUE(same(port, c.port)) << c.url;
        EXPECT_TRUE(same(path, c.path)) << c.url;
    }
}

TEST(Url, MaskPasswordHidesEveryPartOfIt)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"http://user:secret@host:80/p?q=1", "http://user:*****@host:80/p?q=1"},
        {"http://host/path", "http://host/path"},
        {"http://user@host/", "http://user@host/"},
        {"ftp://u:se@cr@et@h/", "ftp://u:*****@h/"},
        {"//u:secret@h", "//u:*****@h"},
        {"http://u:@h", "http://u:*****@h"},
    };
    for (const Case &c : cases) {
        char out[260];
        EXPECT_STREQ(MaskPasswordInURL(c.in, out), c.out) << c.in;
    }

    // A URL longer than the result: cut, but the password never shows.
    std::string longUrl = "http://u:secret@h/" + std::string(400, 'p');
    char out[260];
    MaskPasswordInURL(longUrl.c_str(), out);
    EXPECT_EQ(std::strlen(out), 259u);
    EXPECT_EQ(std::string(out).find("secret"), std::string::npos);
    EXPECT_EQ(std::string(out).rfind("http://u:*****@h/p", 0), 0u);

    std::string longPassword = "http://u:" + std::string(300, 's') + "@h/";
    MaskPasswordInURL(longPassword.c_str(), out);
    EXPECT_STREQ(out, "http://u:*****@h/");
}

std::vector<uint32_t> decode(const std::string &bytes, bool *ok, int room = 4096)
{
    std::vector<uint32_t> out(room / 4 + 1);
    int size = room;
    *ok = UTF8Decode(out.data(), &size, reinterpret_cast<const unsigned char *>(bytes.data()),
                     (int)bytes.size()) == 1;
    out.resize(size / 4);
    return out;
}

TEST(Utf8, EncodeLengthsAndLimits)
{
    struct Case {
        uint32_t cp;
        const char *bytes;  // null: refused
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xF0, "\xC3\xB0"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, nullptr},
        {0xDFFF, nullptr},
        {0x110000, nullptr},
        {0x7FFFFFFF, nullptr},
        {0x80000000, nullptr},
    };
    for (const Case &c : cases) {
        unsigned char out[8];
        int size = sizeof out;
        int r = UTF8Encode(out, &size, &c.cp, 4);
        if (!c.bytes) {
            EXPECT_EQ(r, 0) << std::hex << c.cp;
            continue;
        }
        ASSERT_EQ(r, 1) << std::hex << c.cp;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), c.bytes) << std::hex << c.cp;
        EXPECT_EQ(out[size], 0);
        bool ok;
        EXPECT_EQ(decode(c.bytes, &ok), std::vector<uint32_t>{c.cp});
        EXPECT_TRUE(ok);
    }
}

TEST(Utf8, EncodeFailsWhenTheResultDoesNotFit)
{
    const uint32_t text[] = {'a', 0xF0, 'b'};  // 4 bytes
    unsigned char out[8];
    int size = 4;  // exactly the bytes, no room for the zero byte
    EXPECT_EQ(UTF8Encode(out, &size, text, sizeof text), 1);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::memcmp(out, "a\xC3\xB0"
                               "b",
                          4),
              0);
    size = 3;
    EXPECT_EQ(UTF8Encode(out, &size, text, sizeof text), 0);
    size = 2;  // the two-byte form must not be cut
    EXPECT_EQ(UTF8Encode(out, &size, text, sizeof text), 0);
    EXPECT_EQ(size, 1);
}

TEST(Utf8, DecodeRefusesMalformedInput)
{
    const char *bad[] = {
        "\xC3\x41",             // continuation missing
        "\x80",                 // stray continuation
        "a\xBF",                // stray continuation after text
        "\xC0\x80",             // overlong NUL
        "\xC1\xBF",             // overlong
        "\xE0\x80\xAF",         // overlong "/"
        "\xE0\x9F\xBF",         // overlong
        "\xF0\x8F\xBF\xBF",     // overlong
        "\xED\xA0\x80",         // surrogate
        "\xED\xBF\xBF",         // surrogate
        "\xF4\x90\x80\x80",     // above U+10FFFF
        "\xF5\x80\x80\x80",     // no such lead byte
        "\xF8\x88\x80\x80\x80", // old five-byte form
        "\xFE",
        "\xFF",
        "\xE2\x82",             // input ends inside the sequence
        "\xF0\x9F\x98",
        "\xC3",
        // after runs of ASCII longer than a word of eight bytes
        "0123456789abcdef\x80",
        "0123456789abcdefgh\xC3\x41",
        "01234567\xE2\x82",
    };
    for (const char *b : bad) {
        bool ok;
        decode(b, &ok);
        EXPECT_FALSE(ok) << testing::PrintToString(std::string(b));
        EXPECT_EQ(IsValidUTF8(b), 0) << testing::PrintToString(std::string(b));
    }
    EXPECT_EQ(IsValidUTF8("plain ASCII text"), 1);
    EXPECT_EQ(IsValidUTF8(""), 1);
    EXPECT_EQ(IsValidUTF8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"), 1);
}

TEST(Utf8, DecodeFailsWhenTheCodePointsDoNotFit)
{
    bool ok;
    std::vector<uint32_t> got = decode("a\xC3\xB0z", &ok, 12);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, (std::vector<uint32_t>{'a', 0xF0, 'z'}));
    decode("a\xC3\xB0z", &ok, 8);
    EXPECT_FALSE(ok);
    decode("a\xC3\xB0z", &ok, 11);  // room counts whole code points
    EXPECT_FALSE(ok);

    // A long ASCII run against room that ends inside or at the end of it.
    const std::string ascii = "twenty ASCII letters";
    struct Room {
        int bytes;
        bool fits;
    } rooms[] = {{80, true}, {84, true}, {79, false}, {76, false}, {64, false}, {32, false}};
    for (const Room &r : rooms) {
        got = decode(ascii.c_str(), &ok, r.bytes);
        EXPECT_EQ(ok, r.fits) << r.bytes;
        if (r.fits) {
            EXPECT_EQ(got, std::vector<uint32_t>(ascii.begin(), ascii.end()));
        }
    }

    int size = 0;
    const unsigned char in[] = "\xE2\x82\xAC!";
    EXPECT_EQ(UTF8Decode(nullptr, &size, in, 4), 1);
    EXPECT_EQ(size, 8);
}

}  // namespace

/* The base64 functions, rotN and the base64 exit of libcodexa against
   coreutils base64 and tr. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "base64.h"
#include "plugtest.h"

// Checks base64 coding and character rotation by running the same data through the shell's base64
// and tr and comparing the bytes, with literal strings for the edge cases. Data for base64 goes
// through a temporary file, and the body helpers size their buffers with the library's own size
// functions plus one guard byte, so a wrong size shows up as well as a wrong character. The exit
// tests fill the call block of a Call, pass it to B64AdapterEntry and then read return code,
// message and result from the same object, so every flag must be set before the call. The last
// test loads the built shared library and looks its symbols up by name.
extern "C" void B64AdapterEntry(EXIT_CALL_BLOCK *pBlock);

using namespace plugtest;

namespace {

/* What coreutils base64 makes of data, with extra options. */
std::string CoreutilsEncode(const std::string &data, const std::string &options) {
    // The data is read from a file, not put on the command line, so zero bytes, quotes and
    // newlines reach base64 unchanged.
    TempDir dir;
    WriteFile(dir / "in", data);
    return ShellOutput("base64 " + options + " < " + Quote(dir / "in"));
}

std::string CoreutilsDecode(const std::string &text, int *status) {
    TempDir dir;
    WriteFile(dir / "in", text);
    // -i skips characters outside the alphabet; without it the CR of each CR LF line end would
    // make base64 fail.
    return ShellOutput("base64 -d -i < " + Quote(dir / "in"), status);
}

// Expects plain LF text: a CR LF already present would come out as CR CR LF.
std::string ToCrLf(const std::string &text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

std::string EncodeBody(const std::string &data) {
    // The extra last byte is a guard. '#' is not in the base64 alphabet, so an encoder that writes
    // one character too many must change it.
    std::string out(static_cast<size_t>(b64EncodedBodySize(static_cast<int>(data.size()))) + 1, '#');
    int n = b64EncodeBody(data.data(), out.data(), static_cast<int>(data.size()));
    EXPECT_EQ(out.back(), '#') << "wrote past the size it gave";
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string DecodeBody(const std::string &text) {
    // The size is an upper bound, because line breaks and padding count towards it: 78 characters
    // give 60, though a full line holds 57 bytes. The returned count then cuts the string to the
    // real length.
    std::string out(static_cast<size_t>(b64DecodedBodySize(static_cast<int>(text.size()))) + 1, '#');
    int n = b64DecodeBody(text.data(), out.data(), static_cast<int>(text.size()));
    EXPECT_EQ(out.back(), '#') << "wrote past the size it gave";
    out.resize(static_cast<size_t>(n));
    return out;
}

// 57 bytes are 19 groups of three and fill one line of 76 characters, so 56 to 58 and 113 to 115
// lie around one and two full lines.
const size_t kSizes[] = {0, 1, 2, 3, 4, 56, 57, 58, 113, 114, 115, 1000, 65537, 300001};

TEST(Base64Body, EncodesAsBase64W76WithCrLfLines) {
    for (size_t n : kSizes) {
        std::string data = SampleData(n, static_cast<unsigned>(n));
        std::string ours = EncodeBody(data);
        // For encoding, the size function must be exact, not just large enough.
        EXPECT_EQ(ours.size(), static_cast<size_t>(b64EncodedBodySize(static_cast<int>(n)))) << n;
        EXPECT_EQ(ours, ToCrLf(CoreutilsEncode(data, "-w76"))) << n;
        int st = -1;
        EXPECT_EQ(CoreutilsDecode(ours, &st), data) << n;
        EXPECT_EQ(st, 0);
    }
}

TEST(Base64Body, LineLengthsAtTheEdges) {
    // 57 bytes make 76 characters plus CR LF, 78 in all; the 58th byte adds a line of its own,
    // "YQ==" and CR LF, for 84.
    EXPECT_EQ(EncodeBody(std::string(57, 'a')).size(), 78u);
    std::string two = EncodeBody(std::string(58, 'a'));
    EXPECT_EQ(two.size(), 84u);
    EXPECT_EQ(two.substr(76, 2), "\r\n");
    EXPECT_EQ(two.substr(78), "YQ==\r\n");
    EXPECT_EQ(EncodeBody(""), "");
}

/* Lines of any width, LF or CR LF, and no line breaks at all. */
TEST(Base64Body, DecodesWhatBase64WritesAtAnyLineWidth) {
    std::string data = SampleData(20000, 5);
    // Widths 50, 3 and 1 are not multiples of four, so groups are split across lines and the
    // decoder has to carry a partial group over the break.
    for (const char *width : {"-w76", "-w64", "-w50", "-w3", "-w1", "-w0"}) {
        std::string text = CoreutilsEncode(data, width);
        EXPECT_EQ(DecodeBody(text), data) << width;
        EXPECT_EQ(DecodeBody(ToCrLf(text)), data) << width << " CR LF";
    }
}

TEST(Base64Body, PaddingClosesAPieceAndAZeroByteEndsTheBody) {
    EXPECT_EQ(DecodeBody("QQ==QUI=QUJD"), "AABABC");
    EXPECT_EQ(DecodeBody("QU\r\nJD\r\n"), "ABC");
    // The length 9 is given because a plain literal would end at its zero byte, and the second
    // group would never reach the decoder.
    EXPECT_EQ(DecodeBody(std::string("QUJD\0QUJD", 9)), "ABC");
    EXPECT_EQ(DecodeBody("  Q U J D  !"), "ABC");
}

TEST(Base64Block, GroupsAndPaddingMatchBase64W0) {
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 1000}) {
        std::string data = SampleData(n, 9);
        std::string out(static_cast<size_t>(b64EncodeBlkSize(static_cast<int>(n))), '\0');
        int len = b64EncodeBlk(data.data(), out.data(), static_cast<int>(n));
        EXPECT_EQ(static_cast<size_t>(len), out.size()) << n;
        std::string expect = CoreutilsEncode(data, "-w0");
        EXPECT_EQ(out, expect) << n;

        // The decoded size counts whole groups, so for one byte of data the buffer starts at three
        // and is cut to one by the returned count.
        std::string back(static_cast<size_t>(b64DecodeBlkSize(len)), '\0');
        back.resize(static_cast<size_t>(b64DecodeBlk(out.data(), back.data(), len)));
        EXPECT_EQ(back, data) << n;
    }
    // The fifth byte stays zero and ends the string for the comparison; the returned 4 counts
    // characters only.
    char four[5] = {};
    EXPECT_EQ(b64EncodeBlk("M", four, 1), 4);
    EXPECT_STREQ(four, "TQ==");
    EXPECT_EQ(b64EncodeBlk("Ma", four, 2), 4);
    EXPECT_STREQ(four, "TWE=");
}

TEST(Base64Block, ShortLastGroupsAndForeignCharacters) {
    // A lone "Q" has the value 16; its six bits shifted left by two give 64, which is '@'. Unlike
    // the body decoder, which skips foreign characters, the block decoder takes them as value 0.
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"QQ", "A"},            /* filled up with "=" */
        {"QUI", "AB"},
        {"Q", std::string(1, '@')}, /* the first byte is always written */
        {"QQ==QUJD", "A"},      /* decoding stops after padding */
        {"!!!!", std::string(3, '\0')}, /* not in the alphabet: 0 */
    };
    for (const auto &k : cases) {
        std::string out(8, '\0');
        out.resize(static_cast<size_t>(b64DecodeBlk(k.text.data(), out.data(), static_cast<int>(k.text.size()))));
        EXPECT_EQ(out, k.bytes) << k.text;
    }
}

TEST(Base64, SizesAndSingleGroups) {
    EXPECT_EQ(b64EncodeBlkSize(0), 0);
    EXPECT_EQ(b64EncodeBlkSize(4), 8);
    EXPECT_EQ(b64DecodeBlkSize(5), 6);
    EXPECT_EQ(b64EncodedBodySize(0), 0);
    EXPECT_EQ(b64EncodedBodySize(1), 6);
    // 55 bytes need 19 groups, the last one padded, so they take the same 78 characters as 57
    // bytes.
    EXPECT_EQ(b64EncodedBodySize(55), 78);
    EXPECT_EQ(b64DecodedBodySize(78), 60);
    EXPECT_STREQ(charset, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    EXPECT_EQ(sizeof charset, 65u);

    const char in[] = "Man";
    char out[4];
    EXPECT_EQ(b64Encode(in, out), in);
    EXPECT_EQ(std::string(out, 4), "TWFu");
    char bytes[3];
    EXPECT_EQ(b64Decode(out, bytes), out);
    EXPECT_EQ(std::string(bytes, 3), "Man");
}

/* rotN against tr with the same rotation written out as character sets. */
TEST(RotN, RotatesWithinLettersAndDigitsLikeTr) {
    auto rotated = [](const std::string &from, int by, int span) {
        std::string to;
        // The remainder of a negative number is negative in C++, so span is added before the
        // second remainder: -27 with span 26 gives -1, then 25, and 'A' becomes 'Z'.
        int k = ((by % span) + span) % span;
        for (int i = 0; i < span; ++i)
            to += from[static_cast<size_t>((i + k) % span)];
        return to;
    };
    const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", lower = "abcdefghijklmnopqrstuvwxyz", digits = "0123456789";
    const std::string text = "Hello, World! 0123456789 xyz ABC {}[]";
    for (auto [n, m] : {std::pair{13, 5}, {0, 0}, {1, 1}, {25, 9}, {26, 10}, {27, 11}, {-1, -1}, {-13, -3},
                        {-27, -21}, {1000003, -1000003}}) {
        std::string cmd = "printf '%s' " + Quote(text) + " | tr " + Quote(upper + lower + digits) + " " +
                          Quote(rotated(upper, n, 26) + rotated(lower, n, 26) + rotated(digits, m, 10));
        std::string expect = ShellOutput(cmd);
        std::string ours = text;
        // The rotation works in place and returns its argument, so each pair starts from a fresh
        // copy of text.
        EXPECT_EQ(rotN(ours.data(), n, m), ours.data());
        EXPECT_EQ(ours, expect) << n << "," << m;
    }
}

/* ---- the exit ---- */

std::string Result(const Call &c) { return c.result(); }

TEST(B64AdapterEntry, EncodesAndDecodesAsAnInputOrExitCall) {
    std::string data = SampleData(5000, 3);
    Call enc("-encode", data);
    enc.b.bInput = 1;
    B64AdapterEntry(&enc.b);
    ASSERT_EQ(enc.b.nReturnCode, 0);
    EXPECT_EQ(enc.message(), "Success");
    EXPECT_EQ(enc.command, "-ENCODE") << "the command is left in capitals";
    EXPECT_EQ(Result(enc), ToCrLf(CoreutilsEncode(data, "-w76")));
    EXPECT_GE(malloc_usable_size(enc.b.pResult), enc.b.dwResultLen + 10u);

    /* An EXIT map function: output side, return code 1 on entry. */
    Call dec("x -Decode y", ToCrLf(CoreutilsEncode(data, "-w50")));
    // On the output side, return code 1 on entry asks for a result; PutCallAllocatesNoResult
    // enters with 0 and gets none.
    dec.b.nReturnCode = 1;
    B64AdapterEntry(&dec.b);
    ASSERT_EQ(dec.b.nReturnCode, 0);
    EXPECT_EQ(dec.command, "X -DECODE Y");
    EXPECT_TRUE(Result(dec) == data);

    // -ENCODE wins even when -DECODE stands first.
    Call both("-DECODE -ENCODE", "abc");
    both.b.bInput = 1;
    B64AdapterEntry(&both.b);
    ASSERT_EQ(both.b.nReturnCode, 0);
    EXPECT_EQ(Result(both), "YWJj\r\n");
}

TEST(B64AdapterEntry, EmptyInputGivesAnEmptyResultBuffer) {
    Call c("-ENCODE");
    c.b.bInput = 1;
    B64AdapterEntry(&c.b);
    EXPECT_EQ(c.b.nReturnCode, 0);
    EXPECT_EQ(c.b.dwResultLen, 0u);
    ASSERT_NE(c.b.pResult, nullptr);
    EXPECT_GE(malloc_usable_size(c.b.pResult), 10u);
}

TEST(B64AdapterEntry, UnknownCommandLeavesTheResultAlone) {
    for (const char *command : {"-ENCOD", "", "encode", "-DE CODE", "DECODE"}) {
        Call c(command, "abc");
        c.b.bInput = 1;
        char marker = 0;
        // The preset pointer and length show that a refused command writes neither field.
        c.b.pResult = &marker;
        c.b.dwResultLen = 7;
        B64AdapterEntry(&c.b);
        EXPECT_EQ(c.b.nReturnCode, -1) << command;
        EXPECT_EQ(c.message(), "Unrecognized command: must be -ENCODE or -DECODE");
        EXPECT_EQ(c.b.pResult, &marker);
        EXPECT_EQ(c.b.dwResultLen, 7u);
        // marker ends its life before c does, so its address must not stay in the block when c is
        // destroyed.
        c.b.pResult = nullptr;
    }
    Call none("", "abc");
    none.b.pszCommand = nullptr;
    B64AdapterEntry(&none.b);
    EXPECT_EQ(none.b.nReturnCode, -1);
}

/* An input card's call delivers its data whole and says that nothing
 * follows; map-function and output calls leave the flag alone. */
TEST(B64AdapterEntry, AnInputCardsCallEndsItsSource) {
    const struct {
        const char *name;
        int32_t input, mapFunction, expect;
    } cases[] = {
        {"input card", 1, 0, 0},
        {"GET map function", 1, 1, 1},
        {"output card", 0, 0, 1},
    };
    for (const auto &k : cases) {
        Call c("-ENCODE", "abc");
        c.b.bInput = k.input;
        c.b.bMapFunction = k.mapFunction;
        // Set to 1 beforehand so that clearing it is visible; only an input call without a map
        // function does so.
        c.b.nCardTransaction = 1;
        B64AdapterEntry(&c.b);
        EXPECT_EQ(c.b.nReturnCode, 0) << k.name;
        EXPECT_EQ(c.b.nCardTransaction, k.expect) << k.name;
    }
}

/* An output card or PUT takes no result over: none is made. */
TEST(B64AdapterEntry, PutCallAllocatesNoResult) {
    Call c("-ENCODE", "some data of an output card");
    c.b.bInput = 0;
    c.b.nReturnCode = 0;
    B64AdapterEntry(&c.b);
    EXPECT_EQ(c.b.nReturnCode, 0);
    EXPECT_EQ(c.message(), "Success");
    EXPECT_EQ(c.b.pResult, nullptr);
    EXPECT_EQ(c.b.dwResultLen, 0u);
}

/* 4e9 bytes encode to more than 32 bits can count: refused before any work. */
TEST(B64AdapterEntry, ResultTooLargeForTheBlockIsRefused) {
    char byte = 'x';
    Call c("-ENCODE");
    c.b.bInput = 1;
    c.b.pInput = &byte; /* never read: the size is checked first */
    // 4000000000 bytes are 1333333334 groups, or 5333333336 characters even without line breaks,
    // above the 32-bit limit of 4294967295.
    c.b.dwInputLen = 4000000000u;
    B64AdapterEntry(&c.b);
    EXPECT_EQ(c.b.nReturnCode, -1);
    EXPECT_EQ(c.b.pResult, nullptr);
    EXPECT_NE(c.message().find("too large"), std::string::npos) << c.message();
}

TEST(CodexaLibrary, ExportsTheExitAndItsTables) {
    // RTLD_NOW resolves functions at load, so an undefined one fails here and not at its first
    // call.
    void *h = dlopen(BuiltLibrary("libcodexa.so").c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char *name : {"B64AdapterEntry", "charset", "b64EncodeBody", "b64DecodeBody", "rotN"})
        EXPECT_NE(dlsym(h, name), nullptr) << name;
    ExpectAdapterTables(h, "codexa", false, 0, 1, "B64AdapterEntry", "B64AdapterEntry");
    dlclose(h);
}

} // namespace

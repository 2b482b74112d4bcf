/* The compression adapter against gzip, pigz and Python's zlib. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adptcfg.h"
#include "plugtest.h"

extern "C" {
// Drives a compression adapter's Get and Put through exit call blocks and lets gzip, pigz and
// Python's zlib judge the bytes. A test builds a Call from a command line and optional memory
// data, passes its block to one entry point, then checks the return code, the message and either
// the result buffer (Get) or the target file (Put). Plain input gets compressed and compressed
// input restored, as the switches and the first bytes decide. Files live in temporary directories,
// whose listings also show whether a Put left something behind.
void Get(EXIT_CALL_BLOCK *pBlock);
void Put(EXIT_CALL_BLOCK *pBlock);
int InitializeAdapter(void);
int ShutdownAdapter(void);
}

using namespace plugtest;

namespace {

// Goes into shell commands unquoted, so the path may hold no blanks or shell characters.
const char kPython[] = "/usr/bin/python3";

/* -FILE with the path in double quotes (temporary paths hold "-"). */
std::string FileArg(const std::string &path) { return "-FILE \"" + path + "\""; }

// A damaged file can still yield part of its data before gzip gives up, so the text alone proves
// little; pass status and expect 0 to know that gzip accepted the whole file.
std::string Gunzip(const std::string &path, int *status = nullptr) {
    return ShellOutput("gzip -dc " + Quote(path), status);
}

// The script stands in single quotes for the shell, so its own strings have to use double quotes.
// A cut or damaged stream makes Python raise, which shows as a non-zero status.
std::string PyZlibDecompress(const std::string &path, int *status = nullptr) {
    return ShellOutput(std::string(kPython) + " -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\").read()))' " +
                           Quote(path),
                       status);
}

/* Compresses a file with an outside tool into another file. */
void Compress(const std::string &tool, const std::string &from, const std::string &to) {
    // ASSERT_EQ needs a function returning void, and a failure leaves just this helper: the
    // calling test is marked failed but goes on with whatever file is there.
    ASSERT_EQ(Shell(tool + " < " + Quote(from) + " > " + Quote(to)), 0) << tool;
}

// Sorted, because a directory is listed in no particular order and callers compare with a fixed
// list. Hidden files are included, so a forgotten temporary file shows up whatever its name.
std::vector<std::string> DirEntries(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The parameter is the number of bytes of sample data; the values are listed where the suite is
// instantiated below.
struct Sizes : ::testing::TestWithParam<size_t> {};

/* ---- Put and Get compress; gzip and Python restore ---- */

TEST_P(Sizes, PutOfPlainDataWritesGzipThatGzipRestores) {
    TempDir dir;
    std::string data = SampleData(GetParam());
    // Without -ACTION the outcome has to be the same as with an explicit COMPRESSTOGZIP.
    for (const char *action : {"", " -ACTION COMPRESSTOGZIP"}) {
        std::string out = dir / "out.gz";
        // Each round has a new block with a null pContext, so the second Put replaces out.gz
        // instead of adding to it. For size 0 the block holds a null pInput and length 0, and a
        // valid gzip file of nothing is still expected.
        Call c(FileArg(out) + action, data);
        Put(&c.b);
        ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
        EXPECT_EQ(c.message(), "Success");
        EXPECT_EQ(c.b.pResult, nullptr);
        EXPECT_EQ(Shell("gzip -t " + Quote(out)), 0);
        int st = -1;
        // The data and the exit status are checked apart: gzip could print the right bytes and
        // still complain about the trailer.
        EXPECT_EQ(Gunzip(out, &st), data);
        EXPECT_EQ(st, 0);
    }
}

TEST_P(Sizes, PutCompressToZlibWritesWhatPythonZlibRestores) {
    TempDir dir;
    std::string data = SampleData(GetParam());
    std::string out = dir / "out.z";
    Call c(FileArg(out) + " -STREAM PLAIN -ACTION COMPRESSTOZLIB", data);
    Put(&c.b);
    ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
    int st = -1;
    EXPECT_EQ(PyZlibDecompress(out, &st), data);
    EXPECT_EQ(st, 0);
}

TEST_P(Sizes, GetCompressesMemoryAndFileData) {
    TempDir dir;
    std::string data = SampleData(GetParam());
    std::string plain = dir / "plain";
    WriteFile(plain, data);
    struct Case {
        // A command that names the plain file goes with memory = false, so that the block carries
        // no data and Get has to open the file. The zlib flag picks the outside tool that restores
        // the result.
        std::string command;
        bool memory;
        bool zlib;
    };
    const Case cases[] = {
        {"-ACTION AUTO", true, false},
        {"-ACTION COMPRESSTOGZIP", true, false},
        {"-STREAM PLAIN -ACTION COMPRESSTOZLIB", true, true},
        {FileArg(plain), false, false},
        {FileArg(plain) + " -ACTION COMPRESSTOGZIP", false, false},
        {FileArg(plain) + " -STREAM PLAIN -ACTION COMPRESSTOZLIB", false, true},
    };
    for (const auto &k : cases) {
        // For sizes 0 and 1 this leaves the three file cases; from 2 bytes on all six run.
        if (k.memory && data.size() < 2)
            continue; /* no memory input: Get reads -FILE; one byte is below */
        Call c(k.command, k.memory ? data : std::string());
        Get(&c.b);
        ASSERT_EQ(c.b.nReturnCode, 0) << k.command << ": " << c.message();
        std::string got = dir / "got";
        // The outside tools read files, so the result buffer is written out first; WriteFile
        // truncates, so nothing of the previous case remains.
        WriteFile(got, c.result());
        int st = -1;
        EXPECT_EQ(k.zlib ? PyZlibDecompress(got, &st) : Gunzip(got, &st), data) << k.command;
        EXPECT_EQ(st, 0) << k.command;
    }
}

// Seven sizes for three parameterised tests make 21 runs: nothing, one and two bytes around the
// point where two leading bytes exist to tell the type, one below and one above a million, and
// 3,000,017 bytes.
INSTANTIATE_TEST_SUITE_P(Data, Sizes, ::testing::Values(0, 1, 2, 1000, 999999, 1000001, 3 * 1000 * 1000 + 17));

/* What outside tools compress, Get (memory and file) and Put restore. */
TEST(Q7gzip, RestoresWhatOutsideToolsCompress) {
    TempDir dir;
    // The seed is fixed, so a failure can be repeated with the same bytes. The data mixes words
    // with random runs and so has parts that compress well and parts that hardly do.
    std::string data = SampleData(2500000, 11);
    std::string plain = dir / "plain";
    WriteFile(plain, data);
    const std::string py = std::string(kPython) +
                           " -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))'";
    // The first five write gzip, the last two zlib streams, so both formats pass through the same
    // three checks below without the command naming the stream type.
    const std::string tools[] = {"gzip -c", "gzip -1 -c", "gzip -9 -n -c", "pigz -c", "pigz -p 4 -b 128 -c",
                                 "pigz -z -c", py};
    for (const auto &tool : tools) {
        SCOPED_TRACE(tool);
        std::string packed = dir / "packed";
        Compress(tool, plain, packed);
        std::string bytes = ReadFile(packed);

        Call mem("-ACTION DECOMPRESS", bytes);
        Get(&mem.b);
        ASSERT_EQ(mem.b.nReturnCode, 0) << mem.message();
        // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both strings, millions of
        // binary bytes, when they differ.
        EXPECT_TRUE(mem.result() == data);

        // No -ACTION and no -STREAM here: the packed file's own first bytes have to lead to
        // decompression.
        Call file(FileArg(packed));
        Get(&file.b);
        ASSERT_EQ(file.b.nReturnCode, 0) << file.message();
        EXPECT_TRUE(file.result() == data);

        // The same name is used for each tool; a new block starts with a null context, so Put
        // replaces what the tool before left.
        std::string out = dir / "restored";
        Call put(FileArg(out) + " -ACTION COMPRESSTOGZIP", bytes); /* compressed data decompresses whatever the action */
        Put(&put.b);
        ASSERT_EQ(put.b.nReturnCode, 0) << put.message();
        EXPECT_TRUE(ReadFile(out) == data);
    }
}

/* Several gzip members give all of their data, as gzip -dc does. */
TEST(Q7gzip, EveryMemberOfAMultiMemberFileCounts) {
    TempDir dir;
    // The three parts add up to 370,001 bytes; a reader that stopped after the first member would
    // return 300,000. The middle member holds a single byte, which is fine here although a lone
    // gzip of one byte in memory is refused in the failure table below.
    std::string a = SampleData(300000, 1), b = "x", c = SampleData(70000, 3);
    WriteFile(dir / "a", a);
    WriteFile(dir / "b", b);
    WriteFile(dir / "c", c);
    std::string multi = dir / "multi.gz";
    // The braces let one redirection collect the output of three commands, which puts three
    // complete gzip members one after the other in the file.
    ASSERT_EQ(Shell("cd " + Quote(dir.path()) + " && { gzip -c a; pigz -c b; gzip -1 -c c; } > multi.gz"), 0);
    std::string expect = Gunzip(multi);
    // Checks the test's own input first: if gzip does not see all three parts, the comparisons
    // below would mean nothing.
    ASSERT_EQ(expect, a + b + c);

    Call mem("-STREAM AUTO", ReadFile(multi));
    Get(&mem.b);
    ASSERT_EQ(mem.b.nReturnCode, 0) << mem.message();
    EXPECT_TRUE(mem.result() == expect);

    Call file(FileArg(multi));
    Get(&file.b);
    ASSERT_EQ(file.b.nReturnCode, 0) << file.message();
    EXPECT_TRUE(file.result() == expect);

    std::string out = dir / "out";
    Call put(FileArg(out), ReadFile(multi));
    Put(&put.b);
    ASSERT_EQ(put.b.nReturnCode, 0) << put.message();
    EXPECT_TRUE(ReadFile(out) == expect);
}

/*
 * Data that grows far beyond any first guess of its size (zeros), a zlib
 * stream without a size, and a gzip member with a header CRC, right and
 * wrong, as Python's zlib writes them: Get (memory and file) gives what
 * Python's zlib gives, and refuses what it refuses.
 */
TEST(Q7gzip, DecompressesWhatZlibDoesAndRefusesWhatItRefuses) {
    TempDir dir;
    // For the gzip kinds the script writes header and trailer itself and asks zlib for raw deflate
    // data (-15). Flag byte 2 announces a header CRC, the low 16 bits of the CRC-32 over the ten
    // header bytes; "badcrc" flips some of its bits while the data and the trailer stay right, so
    // nothing else can cause the refusal.
    const std::string py = std::string(kPython) + " -c '" +
                           "import sys,zlib,struct\n"
                           "d=sys.stdin.buffer.read(); kind=sys.argv[1]\n"
                           "if kind==\"zlib\": sys.stdout.buffer.write(zlib.compress(d,9)); sys.exit()\n"
                           "h=bytes([0x1f,0x8b,8,2,0,0,0,0,0,3])\n"
                           "c=zlib.crc32(h)&0xffff\n"
                           "if kind==\"badcrc\": c^=0x5a5a\n"
                           "o=zlib.compressobj(6,zlib.DEFLATED,-15)\n"
                           "sys.stdout.buffer.write(h+struct.pack(\"<H\",c)+o.compress(d)+o.flush()+"
                           "struct.pack(\"<II\",zlib.crc32(d),len(d)&0xffffffff))' ";
    struct Case {
        const char *kind;
        std::string data;
        bool restored;
    } cases[] = {
        {"zlib", std::string(3000000, '\0'), true},
        {"zlib", SampleData(70000, 5), true},
        {"hcrc", SampleData(70000, 6), true},
        {"badcrc", SampleData(70000, 7), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " of " + std::to_string(c.data.size()) + " bytes");
        WriteFile(dir / "plain", c.data);
        std::string packed = dir / "packed";
        // py ends with a blank after the closing quote, so the kind added here becomes the
        // script's first argument.
        Compress(py + c.kind, dir / "plain", packed);
        Call mem("-ACTION DECOMPRESS", ReadFile(packed));
        Get(&mem.b);
        Call file(FileArg(packed));
        Get(&file.b);
        for (Call *call : {&mem, &file}) {
            if (c.restored) {
                ASSERT_EQ(call->b.nReturnCode, 0) << call->message();
                EXPECT_TRUE(call->result() == c.data);
            } else {
                // The compressed data itself is intact, so a reader that skipped the header CRC
                // would succeed. A refusal must also hand back no buffer.
                EXPECT_EQ(call->b.nReturnCode, -1);
                EXPECT_EQ(call->b.pResult, nullptr);
            }
        }
    }
}

/* Zero bytes after the last member are ignored, as gzip -dc ignores them. */
TEST(Q7gzip, TrailingZerosAfterTheLastMemberAreIgnored) {
    TempDir dir;
    std::string data = SampleData(5000);
    WriteFile(dir / "plain", data);
    std::string padded = dir / "padded.gz";
    Compress("gzip -c", dir / "plain", padded);
    // The 512 zeros begin no further member: reading on as if they did would turn a complete file
    // into an error.
    WriteFile(padded, ReadFile(padded) + std::string(512, '\0'));
    // Confirms that gzip restores the padded file, which is the behaviour the adapter is held to.
    ASSERT_EQ(Gunzip(padded), data);

    Call mem("", ReadFile(padded));
    mem.command = "-ACTION AUTO";
    // The constructor took the address of the old command's characters. Assigning a new string may
    // move them, so the block's pointer has to be set again.
    mem.b.pszCommand = mem.command.data();
    Get(&mem.b);
    EXPECT_EQ(mem.b.nReturnCode, 0) << mem.message();
    EXPECT_TRUE(mem.result() == data);

    Call file(FileArg(padded));
    Get(&file.b);
    EXPECT_EQ(file.b.nReturnCode, 0) << file.message();
    EXPECT_TRUE(file.result() == data);
}

/* One byte is plain data (below two bytes); its gzip form round-trips. */
TEST(Q7gzip, OneByteOfMemoryDataIsCompressed) {
    TempDir dir;
    // 0x1f is the first half of gzip's two-byte mark. With no second byte to confirm it, the data
    // has to count as plain, just as a zero byte or a letter does.
    for (std::string one : {std::string(1, '\x1f'), std::string(1, '\0'), std::string("A")}) {
        Call c("-ACTION AUTO", one);
        Get(&c.b);
        ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
        WriteFile(dir / "one.gz", c.result());
        EXPECT_EQ(Gunzip(dir / "one.gz"), one);
    }
}

/* Two bytes whose 16-bit value is a multiple of 31 are a zlib stream. */
/*
 * AUTO takes data for zlib only when it begins with a header zlib reads: one
 * pair of bytes in 31 passes the header's check value alone, and plain data
 * beginning so was refused as a broken zlib stream.
 */
TEST(Q7gzip, StreamTypeFollowsTheFirstTwoBytes) {
    // A zlib header read as a big-endian 16-bit number is a multiple of 31. "Ad" is 0x4164 = 16740
    // = 31 x 540 but names method 4's wrong nibble, 1 instead of 8; two zeros give 0, also a
    // multiple, with method 0. 0x881C = 34844 = 31 x 1124 has method 8 but a window code of 8,
    // above zlib's limit of 7. "ab" is 24930, which leaves 6. All four must therefore be
    // compressed as plain data.
    const struct {
        const char *name;
        std::string data;
    } plain[] = {
        {"text whose first bytes pass the check value", "Address 1\nAddress 2\n"},
        {"two zero bytes", std::string(2, '\0')},
        {"method 8 with a window zlib refuses", std::string("\x88\x1c", 2) + "rest"},
        {"no check value", "ab"},
    };
    for (const auto &c : plain) {
        TempDir dir;
        Call get("-ACTION AUTO", c.data);
        Get(&get.b);
        ASSERT_EQ(get.b.nReturnCode, 0) << c.name << ": " << get.message();
        WriteFile(dir / "got.gz", get.result());
        EXPECT_EQ(Gunzip(dir / "got.gz"), c.data) << c.name;

        // Put has to judge the type as Get does; otherwise the same text would pass one way and
        // fail the other.
        Call put(FileArg(dir / "put.gz"), c.data);
        Put(&put.b);
        ASSERT_EQ(put.b.nReturnCode, 0) << c.name << ": " << put.message();
        EXPECT_EQ(Gunzip(dir / "put.gz"), c.data) << c.name;
    }

    /* zlib data (78 9C) is still decompressed, in memory and into a file. */
    TempDir dir;
    WriteFile(dir / "plain", "Address 1\n");
    Compress(std::string(kPython) + " -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'",
             dir / "plain", dir / "z");
    const std::string z = ReadFile(dir / "z");
    // Makes sure that the sample begins with the header meant here: 0x789C = 30876 = 31 x 996,
    // method 8, window code 7, so it passes the tests that the plain samples above fail.
    ASSERT_EQ(z.substr(0, 2), std::string("\x78\x9c", 2));
    Call get("-ACTION AUTO", z);
    Get(&get.b);
    ASSERT_EQ(get.b.nReturnCode, 0) << get.message();
    EXPECT_EQ(get.result(), "Address 1\n");
    Call put(FileArg(dir / "out"), z);
    Put(&put.b);
    ASSERT_EQ(put.b.nReturnCode, 0) << put.message();
    EXPECT_EQ(ReadFile(dir / "out"), "Address 1\n");
}

/* ---- failures ---- */

struct FailureCase {
    const char *name;
    // True sends the case through Put, false through Get.
    bool put;
    std::string command; /* "@" stands for the case's file */
    std::string data;    /* memory input; empty = file input */
    std::string file;    /* contents of the case's file ("" = no file) */
    // The text before ": "; the reason after it is checked for its length alone, since it may
    // differ with the system or the library.
    const char *message;
};

// gzip's output has been read to its end before the directory goes away on return, so the caller
// gets a complete copy.
std::string GzipOf(const std::string &data) {
    TempDir dir;
    WriteFile(dir / "p", data);
    return ShellOutput("gzip -c " + Quote(dir / "p"));
}

// pigz stands in for gzip here because its -z switch writes the zlib format.
std::string ZlibOf(const std::string &data) {
    TempDir dir;
    WriteFile(dir / "p", data);
    return ShellOutput("pigz -z -c " + Quote(dir / "p"));
}

// Each row is one failing call. A wrong command line or an unreadable input ends in the general
// Get or Put text, while later failures name the stream type and where the data came from, so the
// text also shows how far the call got. Whatever the row, the code must be -1 and neither a result
// nor a new file may remain.
TEST(Q7gzip, EveryFailureHasItsText) {
    const std::string text = SampleData(20000);
    const std::string gz = GzipOf(text);
    const std::string zl = ZlibOf(text);
    // Half of the stream keeps its header, so the type is still recognised and the failure comes
    // from the data that runs out.
    const std::string cutGz = gz.substr(0, gz.size() / 2);
    const std::string cutZl = zl.substr(0, zl.size() / 2);
    const std::string junkGz = gz + std::string(8, '\0') + "junk\n"; /* zeros pad; the rest is not gzip */
    const std::string junkZl = zl + "junk\n";
    const std::string zerosZl = zl + std::string(8, '\0'); /* a zlib stream is not padded */
    // Two zlib streams in a row are an error, unlike two gzip members, whose data are joined.
    const std::string twoZl = zl + zl;
    std::string badZl = zl;
    // Bytes 10 and 11 lie behind the two-byte zlib header. The type is still recognised, and the
    // damage is met during decompression.
    badZl[10] = static_cast<char>(~badZl[10]);
    badZl[11] = static_cast<char>(~badZl[11]);
    const FailureCase cases[] = {
        {"unknown switch", false, "-FOO", "abc", "", "Get_function_failed"},
        {"no leading dash", false, "FILE x", "abc", "", "Get_function_failed"},
        {"bad stream value", false, "-STREAM BZIP2", "abc", "", "Get_function_failed"},
        {"bad action value", false, "-ACTION SQUEEZE", "abc", "", "Get_function_failed"},
        {"empty command", false, " \t ", "abc", "", "Get_function_failed"},
        {"unterminated quote", false, "-FILE \"abc", "abc", "", "Get_function_failed"},
        {"missing input file", false, "-FILE \"@.none\"", "", "", "Get_function_failed"},
        {"put: bad stream value", true, "-STREAM BZIP2 -FILE \"@\"", "abc", "", "Put_function_failed"},
        {"put: unknown switch", true, "-FILE \"@\" -X", "abc", "", "Put_function_failed"},
        {"gzip to zlib", false, "-ACTION COMPRESSTOZLIB", gz, "", "GetGzipFromMemory_failed_-_already_compressed"},
        {"gzip to gzip", false, "-ACTION COMPRESSTOGZIP", gz, "", "GetGzipFromMemory_failed_-_already_compressed"},
        {"forced gzip, plain data", false, "-STREAM GZIP", text, "", "GetGzipFromMemory_failed_-_data_is_not_in_GZIP_format"},
        {"three bytes", false, "-STREAM GZIP", "\x1f\x8b\x08", "", "GetGzipFromMemory_failed_-_data_is_not_in_GZIP_format"},
        {"gzip of one byte", false, "-STREAM AUTO", GzipOf("x"), "", "GetGzipFromMemory_failed_-_data_is_not_in_GZIP_format"},
        {"gzip of nothing", false, "-ACTION AUTO", GzipOf(""), "", "GetGzipFromMemory_failed_-_data_is_not_in_GZIP_format"},
        {"gzip cut short", false, "-ACTION AUTO", cutGz, "", "GetGzipFromMemory_failed_-_read_data"},
        {"zlib to gzip", false, "-ACTION COMPRESSTOGZIP", zl, "", "GetZlibFromMemory_failed"},
        {"zlib cut short", false, "-ACTION AUTO", cutZl, "", "GetZlibFromMemory_failed"},
        {"zlib damaged", false, "-ACTION AUTO", badZl, "", "GetZlibFromMemory_failed"},
        {"plain decompressed", false, "-ACTION DECOMPRESS", text, "", "GetPlainFromMemory_failed"},
        {"gzip file to zlib", false, "-FILE \"@\" -ACTION COMPRESSTOZLIB", "", gz, "GetGzipFromFile_failed"},
        {"forced gzip, plain file", false, "-FILE \"@\" -STREAM GZIP", "", text, "GetGzipFromFile_failed"},
        {"gzip file of nothing", false, "-FILE \"@\"", "", GzipOf(""), "GetGzipFromFile_failed"},
        {"gzip file cut short", false, "-FILE \"@\"", "", cutGz, "GetGzipFromFile_failed"},
        {"gzip file, junk after it", false, "-FILE \"@\"", "", junkGz, "GetGzipFromFile_failed"},
        {"gzip, junk after it", false, "-ACTION AUTO", junkGz, "", "GetGzipFromMemory_failed_-_read_data"},
        {"put gzip, junk after it", true, "-FILE \"@.out\"", junkGz, "", "PutGzip_failed"},
        {"zlib file to gzip", false, "-FILE \"@\" -ACTION COMPRESSTOGZIP", "", zl, "GetZlibFromFile_failed"},
        {"zlib file cut short", false, "-FILE \"@\"", "", cutZl, "GetZlibFromFile_failed"},
        {"zlib, junk after it", false, "-ACTION AUTO", junkZl, "", "GetZlibFromMemory_failed"},
        {"zlib, zeros after it", false, "-STREAM ZLIB -ACTION DECOMPRESS", zerosZl, "", "GetZlibFromMemory_failed"},
        {"zlib file, junk after it", false, "-FILE \"@\"", "", junkZl, "GetZlibFromFile_failed"},
        {"zlib file, a second stream after it", false, "-FILE \"@\"", "", twoZl, "GetZlibFromFile_failed"},
        {"put zlib, junk after it", true, "-FILE \"@.out\"", junkZl, "", "PutZlib_failed"},
        {"put zlib, zeros after it", true, "-FILE \"@.out\"", zerosZl, "", "PutZlib_failed"},
        {"plain file decompressed", false, "-FILE \"@\" -ACTION DECOMPRESS", "", text, "GetPlainFromFile_failed"},
        {"put zlib damaged", true, "-FILE \"@.out\"", badZl, "", "PutZlib_failed"},
        {"put zlib cut short", true, "-FILE \"@.out\"", cutZl, "", "PutZlib_failed"},
        {"put zlib, no directory", true, "-FILE \"@.none/out\"", zl, "", "PutZlib_failed"},
        {"put gzip cut short", true, "-FILE \"@.out\"", cutGz, "", "PutGzip_failed"},
        {"put gzip, no directory", true, "-FILE \"@.none/out\"", gz, "", "PutGzip_failed"},
        {"put plain decompressed", true, "-FILE \"@.out\" -ACTION DECOMPRESS", text, "", "PutPlain_failed"},
        {"put plain, no file name", true, "-ACTION COMPRESSTOGZIP", text, "", "PutPlain_failed"},
        {"put plain to zlib, no directory", true, "-FILE \"@.none/out\" -ACTION COMPRESSTOZLIB", text, "",
         "PutPlain_failed"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        std::string path = dir / "case";
        // Rows without contents get no file, so a command naming "@" then points to a path that
        // does not exist yet.
        if (!k.file.empty())
            WriteFile(path, k.file);
        std::string command = k.command;
        // Turns -FILE "@.none/out" into the path of "case.none/out" in the temporary directory,
        // whose parent is missing. The search restarts at the beginning after each replacement, so
        // the path itself must hold no "@" or the loop would not end.
        for (size_t at; (at = command.find('@')) != std::string::npos;)
            command.replace(at, 1, path);
        Call c(command, k.data);
        c.b.pResult = nullptr;
        k.put ? Put(&c.b) : Get(&c.b);
        EXPECT_EQ(c.b.nReturnCode, -1);
        /* The failure's own text, then why. */
        const std::string head = std::string(k.message) + ": ";
        // rfind from position 0 can match at the very start and nowhere else, so a result of 0
        // means that the message begins with head. The same test is used further down.
        EXPECT_EQ(c.message().rfind(head, 0), 0u) << c.message();
        // More than five characters have to follow the head, so an empty or token reason does not
        // pass.
        EXPECT_GT(c.message().size(), head.size() + 5) << c.message();
        EXPECT_EQ(c.b.pResult, nullptr);
        EXPECT_EQ(c.b.dwResultLen, 0u);
        /* A failed Put leaves no file behind. */
        std::vector<std::string> expect;
        if (!k.file.empty())
            expect.push_back("case");
        // The listing may show the row's own input and nothing more: neither an "@.out" target nor
        // a half-written temporary file.
        EXPECT_EQ(DirEntries(dir.path()), expect);
    }
}

TEST(Q7gzip, NullCommandFailsTheParse) {
    for (bool put : {false, true}) {
        Call c("", "abc");
        // Set after construction, because Call always points the block at its own string; an empty
        // command would be a different case from a null one.
        c.b.pszCommand = nullptr;
        put ? Put(&c.b) : Get(&c.b);
        EXPECT_EQ(c.b.nReturnCode, -1);
        EXPECT_EQ(c.message(), std::string(put ? "Put" : "Get") +
                                   "_function_failed: GZIP command line parsing failure because of null command line.");
    }
}

/* The message says why: the file (its end, when the path is long) and the
 * system's error, the switch; room is left for the caller to name the adapter. */
TEST(Q7gzip, FailureMessagesSayWhy) {
    TempDir dir;
    // The long names force the message to shorten the path: the rows with a path expect "..."
    // where its beginning would stand.
    const std::string deep = dir / "a-directory-with-a-long-name/and-another-one";
    fs::create_directories(deep);
    const struct {
        const char *name;
        bool put;
        std::string command;
        // Start and end are compared apart, since where the path is cut depends on how long the
        // temporary directory's name is. An empty tail matches any message.
        std::string head, tail; /* of the message */
    } cases[] = {
        {"missing file", false, FileArg(deep + "/none.gz"), "Get_function_failed: cannot read ...",
         "/none.gz: No such file or directory"},
        {"a directory", false, FileArg(deep), "Get_function_failed: cannot read ...", "and-another-one: Is a directory"},
        {"no file, no data", false, "-ACTION AUTO",
         "Get_function_failed: nothing to read: no -FILE and no data", ""},
        {"unknown switch", false, "-FROB 1", "Get_function_failed: GZIP command line parsing failure: unknown option -FROB.",
         ""},
        {"put, no directory", true, FileArg(deep + "/no/out.gz"), "PutPlain_failed: cannot write ...",
         "/no/out.gz: No such file or directory"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The Get rows carry no data, so Get has to turn to -FILE, or to report that there is
        // neither. Put gets plain data, so its failure can come from the target alone.
        Call c(k.command, k.put ? "plain data" : "");
        k.put ? Put(&c.b) : Get(&c.b);
        EXPECT_EQ(c.b.nReturnCode, -1);
        const std::string m = c.message();
        EXPECT_EQ(m.rfind(k.head, 0), 0u) << m;
        // The size is tested first: with a message shorter than the tail the subtraction would
        // wrap round to a huge position and compare would throw.
        EXPECT_TRUE(m.size() >= k.tail.size() && m.compare(m.size() - k.tail.size(), k.tail.size(), k.tail) == 0) << m;
        // The limit holds for the long paths too, which is why they have to be cut.
        EXPECT_LE(m.size(), 84u) << m;
    }
}

/*
 * A relative -FILE is the map's, taken from the directory of the map's path
 * in the block, wherever the process's working directory is; without an
 * absolute map path it is the working directory's.  A card's Get says its
 * source has no more data; a GET map function's and a Put's flag stays.
 */
TEST(Q7gzip, RelativeFilesAreTheMapsAndACardsGetEndsItsSource) {
    TempDir dir;
    const std::string data = "a|1\nb|2\n";
    WriteFile(dir / "in.txt", data);
    ASSERT_EQ(Shell("gzip -c " + Quote(dir / "in.txt") + " > " + Quote(dir / "in.gz")), 0);
    // No such file is ever made: the directory part of the path is all that the lookup of a
    // relative name needs.
    std::string map = dir / "m.kvb";
    const struct {
        const char *name;
        const char *mapName; /* "@" the map in dir */
        // The flag as given, the flag expected afterwards, and the return code. A card's Get turns
        // 1 into 0 even in the two rows where the read fails, while the GET map function leaves 1
        // as it is. Those two rows fail because in.gz lies beside the map and not in the working
        // directory.
        int32_t mapFunction, transaction, expectTransaction, rc;
    } cases[] = {
        {"card, transactional", "@", 0, 1, 0, 0},
        {"card, not transactional", "@", 0, 0, 0, 0},
        {"GET map function", "@", 1, 1, 1, 0},
        {"relative map path: the working directory", "m.kvb", 0, 1, 0, -1},
        {"no map path: the working directory", nullptr, 0, 1, 0, -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Call c("-FILE in.gz");
        // The null test must come first, since a std::string may not be built from a null pointer.
        // "@" cannot be the path itself because the directory is not known until the test runs.
        c.b.pszMapName = k.mapName && std::string(k.mapName) == "@" ? map.data() : const_cast<char *>(k.mapName);
        c.b.bMapFunction = k.mapFunction;
        c.b.bInput = 1;
        c.b.nCardTransaction = k.transaction;
        Get(&c.b);
        EXPECT_EQ(c.b.nReturnCode, k.rc) << c.message();
        EXPECT_EQ(c.b.nCardTransaction, k.expectTransaction);
        if (k.rc == 0) {
            EXPECT_EQ(c.result(), data);
        }
    }
    /* Put writes the relative name beside the map. */
    Call put("-FILE out.gz", data);
    // bMapFunction stays 0, so this is a card's Put: the flag must still be 1 afterwards, where a
    // card's Get would have cleared it.
    put.b.pszMapName = map.data();
    put.b.nCardTransaction = 1;
    Put(&put.b);
    ASSERT_EQ(put.b.nReturnCode, 0) << put.message();
    EXPECT_EQ(put.b.nCardTransaction, 1);
    EXPECT_EQ(Gunzip(dir / "out.gz"), data);
}

/* A file shorter than its size says (here a sysfs file) is a failed read. */
TEST(Q7gzip, ShortReadOfTheInputFileIsAFailure) {
    const char *sysfs = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st {};
    // sysfs reports a nominal size that is larger than what a read returns. Where the file is
    // missing or its size is true there is nothing to test, hence the skip.
    if (stat(sysfs, &st) != 0 || static_cast<size_t>(st.st_size) <= ReadFile(sysfs).size())
        GTEST_SKIP() << "no file here reads shorter than its size";
    for (auto [action, message] : {std::pair{"COMPRESSTOGZIP", "GetPlainFromFileToGzip_failed"},
                                   std::pair{"COMPRESSTOZLIB", "GetPlainFromFileToZlib_failed"}}) {
        // -STREAM PLAIN settles the type beforehand, so the call reaches the step that compresses
        // the file and finds fewer bytes than announced. The path holds no dash or blank and can
        // do without quotes.
        Call c(std::string("-STREAM PLAIN -FILE ") + sysfs + " -ACTION " + action);
        Get(&c.b);
        EXPECT_EQ(c.b.nReturnCode, -1);
        EXPECT_EQ(c.message().rfind(std::string(message) + ": ", 0), 0u) << c.message();
        EXPECT_EQ(c.b.pResult, nullptr);
    }
}

/* 4 GiB and more: the trailers count modulo 2^32 and must not size anything. */
TEST(Q7gzip, PutOfMoreThan4GiBIsWrittenWhole) {
    TempDir dir;
    // 64 pieces of 67,108,864 bytes are exactly 4,294,967,296, or 2^32. With the ten bytes of the
    // marker a 32-bit total would come out as 10, so a size taken from it would lose nearly
    // everything.
    const uint64_t piece = 64ull << 20;
    ASSERT_EQ(Shell("head -c " + std::to_string(piece) + " /dev/zero | gzip -c > " + Quote(dir / "piece.gz")), 0);
    // The piece is compressed zeros and therefore small: the 64 copies fit in memory easily, while
    // the restored file may need 4 GiB of room in the temporary directory.
    std::string one = ReadFile(dir / "piece.gz");
    std::string data;
    for (int i = 0; i < 64; ++i)
        data += one;
    data += GzipOf("END-MARKER");
    const uint64_t total = 64 * piece + 10; /* 4 GiB and 10 bytes */

    std::string out = dir / "big";
    Call c(FileArg(out), data);
    Put(&c.b);
    ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
    ASSERT_EQ(fs::file_size(out), total);
    // cmp and tail look at the file in place, so the test never holds 4 GiB itself. Together they
    // cover it without a gap: first the zeros, then the last ten bytes.
    EXPECT_EQ(Shell("cmp -s -n " + std::to_string(64 * piece) + " " + Quote(out) + " /dev/zero"), 0);
    EXPECT_EQ(ShellOutput("tail -c 10 " + Quote(out)), "END-MARKER");
}

/* ---- Put writes whole files or none ---- */

TEST(Q7gzip, FailedPutLeavesTheExistingTargetAsItWas) {
    TempDir dir;
    std::string target = dir / "target";
    WriteFile(target, "previous contents");
    std::string gz = GzipOf(SampleData(400000));
    // Cutting just the last 100 bytes lets most of the data come out before the error is met. A
    // Put that wrote straight into the target would by then have destroyed the old contents.
    Call c(FileArg(target), gz.substr(0, gz.size() - 100));
    Put(&c.b);
    EXPECT_EQ(c.b.nReturnCode, -1);
    EXPECT_EQ(ReadFile(target), "previous contents");
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"target"});
}

/* Marks a file immutable (or not): the rename onto it fails with EPERM. */
bool SetImmutable(const std::string &path, bool on) {
    // Opened for reading, because an immutable file cannot be opened for writing and the flag must
    // also be taken off again.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The present flags are read first and one bit is changed, so other attributes survive. If
    // either call fails, for lack of privilege or of support in the file system, the result is
    // false.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

/* Every put whose last step, the rename onto its target, fails says the
 * system's reason, keeps the target and leaves no new file behind. */
TEST(Q7gzip, PutWhoseRenameFailsSaysWhy) {
    const std::string text = SampleData(3000);
    const struct {
        const char *name, *action, *message;
        std::string data;
    } cases[] = {
        {"plain to gzip", "COMPRESSTOGZIP", "PutPlain_failed", text},
        {"plain to zlib", "COMPRESSTOZLIB", "PutPlain_failed", text},
        {"gzip restored", "AUTO", "PutGzip_failed", GzipOf(text)},
        {"zlib restored", "AUTO", "PutZlib_failed", ZlibOf(text)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string target = dir / "out";
        WriteFile(target, "previous contents");
        // Without the flag the rename would succeed and the case would show nothing, so the test
        // is skipped instead of failed.
        if (!SetImmutable(target, true))
            GTEST_SKIP() << "files cannot be made immutable here";
        Call c(FileArg(target) + " -ACTION " + k.action, k.data);
        Put(&c.b);
        // Taken off before any check: the temporary directory cannot delete an immutable file and
        // ignores errors, so it would stay behind for good.
        SetImmutable(target, false);
        EXPECT_EQ(c.b.nReturnCode, -1);
        const std::string m = c.message(), head = std::string(k.message) + ": cannot write ",
                          tail = "/out: Operation not permitted";
        EXPECT_EQ(m.rfind(head, 0), 0u) << m;
        EXPECT_TRUE(m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0) << m;
        EXPECT_EQ(ReadFile(target), "previous contents");
        EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"out"});
    }
}

/*
 * The new file a killed put left goes at the next put onto its file: only
 * one of an ended process, and not while a writer holds it (a process of
 * that number in another PID namespace).
 */
TEST(Q7gzip, PutRemovesTheLeftOverOfAnEndedPutThatNobodyHolds) {
    TempDir dir;
    pid_t ended = fork();
    ASSERT_GE(ended, 0);
    // _exit ends the child at once, without running the exit handlers or flushing the output
    // buffers it shares by copy with the test program.
    if (ended == 0)
        _exit(0);
    // The child has to be waited for: until then it remains as a zombie, and its process number
    // still counts as existing.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string target = dir / "target";
    // The name of a left-over is the target, the writer's process number, a further number and
    // ".q7gz". Both files carry the ended process's number, so the lock is the one thing that
    // tells them apart.
    const std::string left = target + "." + std::to_string(ended) + ".1.q7gz";
    const std::string held = target + "." + std::to_string(ended) + ".2.q7gz";
    WriteFile(left, "cut");
    WriteFile(held, "being written");
    const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The lock belongs to this open file and not to the process, so it also stands in the way of a
    // Put that opens the file anew in the same process. It has to be held until Put has returned.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    Call c(FileArg(target), "plain data");
    Put(&c.b);
    close(holder);
    ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
    EXPECT_EQ(Gunzip(target), "plain data");
    // The unlocked left-over is gone and the locked one stays. "target" sorts first because it is
    // the beginning of the other name.
    EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"target", fs::path(held).filename().string()}));
}

/*
 * An output card is put once a burst with the context the last call left:
 * the first burst replaces the file, each later one adds to it, and a later
 * burst that fails leaves what the earlier ones wrote.
 */
TEST(Q7gzip, EachBurstOfACardAddsToTheFileItsFirstBurstWrote) {
    TempDir dir;
    const std::string target = dir / "target";
    void *context = nullptr;
    // Plays the caller's part: it hands in the context of the previous burst and keeps what Put
    // leaves there, after a failure too. Setting context to null starts a new series. The message
    // is copied out before the Call goes away.
    auto burst = [&](const std::string &command, const std::string &data) {
        Call c(command + " " + FileArg(target), data);
        c.b.pContext = context;
        Put(&c.b);
        context = c.b.pContext;
        return std::pair{c.b.nReturnCode, c.message()};
    };

    WriteFile(target, "from the run before");
    // With a null context this burst replaces the old contents, which is why "from the run before"
    // is missing from the final comparison.
    EXPECT_EQ(burst("-ACTION AUTO", "a|1\nb|2\n").first, 0);
    EXPECT_EQ(burst("-ACTION AUTO", "").first, 0); /* a burst without data adds nothing */
    EXPECT_EQ(burst("-ACTION AUTO", "c|3\n").first, 0);
    EXPECT_EQ(Gunzip(target), "a|1\nb|2\nc|3\n");

    /* Decompressed bursts: one that fails is cut back off the file. */
    context = nullptr;
    EXPECT_EQ(burst("-ACTION AUTO", GzipOf("x\n")).first, 0);
    const std::string cut = GzipOf(SampleData(300000));
    // Much of this stream decompresses before the cut is met. The final "x\ny\n" shows that those
    // bytes were taken off again and that the next burst continued where the last good one ended.
    EXPECT_EQ(burst("-ACTION AUTO", cut.substr(0, cut.size() - 100)).first, -1);
    EXPECT_EQ(burst("-ACTION AUTO", GzipOf("y\n")).first, 0);
    EXPECT_EQ(ReadFile(target), "x\ny\n");

    /* A zlib file takes one stream: a second burst fails and says why. */
    context = nullptr;
    EXPECT_EQ(burst("-ACTION COMPRESSTOZLIB", "z1\n").first, 0);
    auto [rc, message] = burst("-ACTION COMPRESSTOZLIB", "z2\n");
    EXPECT_EQ(rc, -1);
    EXPECT_NE(message.find("bursts"), std::string::npos) << message;
    // The refused second burst must leave the first one's stream complete and readable.
    EXPECT_EQ(PyZlibDecompress(target), "z1\n");
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"target"});

    /* Calls of the PUT map function replace the file each time. */
    Call f(FileArg(target), "only this\n");
    f.b.bMapFunction = 1;
    // Hands over the context the zlib bursts left: with bMapFunction set it must not lead to
    // adding, so the zlib file is replaced by a gzip file.
    f.b.pContext = context;
    Put(&f.b);
    ASSERT_EQ(f.b.nReturnCode, 0) << f.message();
    EXPECT_EQ(Gunzip(target), "only this\n");
}

TEST(Q7gzip, PutReplacesTheTargetAndKeepsItsPermissions) {
    TempDir dir;
    std::string target = dir / "target";
    WriteFile(target, "old");
    // 0640 is unlikely to come about by chance: a newly created file usually gets 0644 or 0600, so
    // the mode has to have been copied from the old target.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    std::string data = SampleData(100000);
    // Put is given the link, yet the data has to arrive in the file it points to; a plain rename
    // onto the name would turn the link into a file.
    Call c(FileArg(dir / "link") + " -ACTION COMPRESSTOZLIB", data);
    Put(&c.b);
    ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
    EXPECT_EQ(PyZlibDecompress(target), data);
    struct stat st {};
    // lstat looks at the link itself; stat below follows it to the target.
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type and leaves the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"link", "target"}));
}

/* A pipe as target is written through, not replaced by a file. */
TEST(Q7gzip, PutToAPipeWritesThroughIt) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string data = SampleData(200000);
    // The reader has to be started first: opening a FIFO for writing waits until somebody opens it
    // for reading, so Put would otherwise block for ever.
    FILE *reader = popen(("gzip -dc < " + Quote(fifo)).c_str(), "r");
    ASSERT_NE(reader, nullptr);
    Call c(FileArg(fifo), data);
    Put(&c.b);
    std::string got;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, reader)) > 0;)
        got.append(buf, n);
    // gzip's exit status: 0 means that it saw a complete stream, trailer included, and not a pipe
    // closed early.
    EXPECT_EQ(pclose(reader), 0);
    ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
    EXPECT_TRUE(got == data);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    // Still a FIFO: a rename onto the name would have left a regular file there.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"fifo"});
}

/* A -FILE that is a FIFO is read from its first byte, whatever its data
 * (the type check reads two bytes that the pipe gives only once). */
TEST(Q7gzip, GetReadsAFifoFromItsFirstByte) {
    const std::string data = SampleData(300000);
    const struct {
        const char *name;
        std::string written;
        const char *command;
    } cases[] = {
        {"gzip", GzipOf(data), ""},
        {"zlib", ZlibOf(data), ""},
        {"plain, compressed to gzip", data, ""},
        {"plain, compressed to zlib", data, " -ACTION COMPRESSTOZLIB"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string fifo = dir / "in";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening the FIFO for writing blocks until Get opens it for reading, so the writer needs
        // its own thread. It is joined after Get, since the data is larger than a pipe usually
        // holds and Get has to drain it.
        std::thread writer([&] { WriteFile(fifo, k.written); });
        Call c(FileArg(fifo) + k.command);
        Get(&c.b);
        writer.join();
        ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
        std::string got = c.result();
        // The two rows that write the sample unchanged come back compressed. They are restored by
        // a second Get from memory, which has to recognise gzip or zlib by itself.
        if (k.written == data) {
            /* What it compressed restores the data. */
            Call back("-ACTION DECOMPRESS", got);
            Get(&back.b);
            ASSERT_EQ(back.b.nReturnCode, 0) << back.message();
            got = back.result();
        }
        EXPECT_TRUE(got == data);
    }
}

/* Calls on different threads share nothing. */
TEST(Q7gzip, CallsOnManyThreadsAreIndependent) {
    TempDir dir;
    std::vector<std::thread> threads;
    // One slot for each thread, so no lock is needed; the slots are read after all threads have
    // been joined.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            std::string data = SampleData(200000 + static_cast<size_t>(t) * 1000, static_cast<unsigned>(t));
            std::string path = dir / ("out" + std::to_string(t));
            for (int round = 0; round < 5; ++round) {
                // Rounds 1 and 3 write zlib, rounds 0, 2 and 4 gzip. Each Put replaces a file of
                // the other format, and the Get after it must not rely on the type of the round
                // before.
                Call put(FileArg(path) + (round % 2 ? " -ACTION COMPRESSTOZLIB" : ""), data);
                Put(&put.b);
                Call get(FileArg(path) + " -ACTION DECOMPRESS");
                Get(&get.b);
                if (put.b.nReturnCode != 0 || get.b.nReturnCode != 0 || get.result() != data)
                    ++failures[static_cast<size_t>(t)];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    // Thread 3 used 200,000 + 3 x 1,000 = 203,000 bytes with seed 3, and its last round, number 4,
    // wrote gzip.
    EXPECT_EQ(Gunzip(dir / "out3"), SampleData(203000, 3)) << "the last Put of each thread wrote gzip";
}

/* ---- block fields and command syntax ---- */

TEST(Q7gzip, AdapterDataIsLeftAsTheCallerGaveIt) {
    TempDir dir;
    int marker = 0;
    for (bool put : {false, true}) {
        // Get runs first, when the file "f" does not exist yet, and is still expected to succeed:
        // data in the block comes before -FILE.
        Call c(FileArg(dir / "f") + " -ACTION COMPRESSTOGZIP", "some data");
        c.b.pAdapterData = &marker;
        put ? Put(&c.b) : Get(&c.b);
        EXPECT_EQ(c.b.nReturnCode, 0) << c.message();
        EXPECT_EQ(c.b.pAdapterData, &marker);
    }
}

TEST(Q7gzip, SwitchesAndValuesIgnoreCaseAndQuotesHoldAnyName) {
    TempDir dir;
    std::string odd = dir / "a \"quoted\" -name";
    // Inside the quotes a doubled quote stands for one, and the blank and dash before "name" do
    // not begin a new switch. The result has to be the name in odd.
    std::string escaped = "\"" + (dir / "a \"\"quoted\"\" -name") + "\"";
    std::string data = SampleData(3000);
    // Tabs, repeated blanks, a trailing blank and mixed case are all part of the check, and -level
    // with its value has to be accepted as well.
    Call put(" \t-file " + escaped + "\t-Stream plain  -action compresstozlib -level 9 ", data);
    Put(&put.b);
    ASSERT_EQ(put.b.nReturnCode, 0) << put.message();
    EXPECT_EQ(PyZlibDecompress(odd), data);

    Call get("-FiLe " + escaped + " -STREAM Zlib -Action DeCompress");
    Get(&get.b);
    ASSERT_EQ(get.b.nReturnCode, 0) << get.message();
    EXPECT_TRUE(get.result() == data);
    // Exactly one file, with the quotes in its name: a wrongly split or unescaped name would show
    // up here.
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"a \"quoted\" -name"});
}

/* ---- traces ---- */

class TraceTest : public ::testing::Test {
protected:
    // A trace file given without a directory lands in the working directory, so the tests move
    // into one of their own. That directory is shared by the whole process.
    void SetUp() override {
        ASSERT_NE(getcwd(m_cwd, sizeof m_cwd), nullptr);
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
    }
    // Runs before m_dir is destroyed, so the process has left the directory when it is removed and
    // later tests start where they expect to.
    void TearDown() override { ASSERT_EQ(chdir(m_cwd), 0); }
    TempDir m_dir;
    char m_cwd[4096];
};

TEST_F(TraceTest, TraceFollowsTheSwitchesInTraceModeOne) {
    std::string data = SampleData(2000);
    {
        // -T has no file name here, and the trace is then looked for under the default name,
        // q7gzip.mtr.
        Call c("-T -ACTION COMPRESSTOZLIB", data);
        c.b.wTraceMode = 1;
        Get(&c.b);
        ASSERT_EQ(c.b.nReturnCode, 0);
    }
    std::string trace = ReadFile("q7gzip.mtr");
    EXPECT_NE(trace.find("GetPlainFromMemory"), std::string::npos) << trace;

    {
        // The plus sign asks for appending. The forced stream type makes the call fail on plain
        // data, so an error line can be looked for.
        Call c("-TRACE+ q7gzip.mtr -STREAM GZIP", data); /* fails: not gzip */
        c.b.wTraceMode = 1;
        Get(&c.b);
        ASSERT_EQ(c.b.nReturnCode, -1);
    }
    std::string appended = ReadFile("q7gzip.mtr");
    EXPECT_EQ(appended.compare(0, trace.size(), trace), 0) << "appended";
    // The search starts behind the first call's text, so the line must come from the second call.
    EXPECT_NE(appended.find("File is not in GZIP format.", trace.size()), std::string::npos) << appended;

    {
        /* Errors only: a successful call writes nothing. */
        Call ok("-TE errs.mtr -ACTION COMPRESSTOGZIP", data);
        ok.b.wTraceMode = 1;
        Get(&ok.b);
        ASSERT_EQ(ok.b.nReturnCode, 0);
        // Adds to the same file the successful call was given. Whatever that call had written
        // would still be there for the checks below.
        Call bad("-TE+ errs.mtr -ACTION DECOMPRESS", data);
        bad.b.wTraceMode = 1;
        Get(&bad.b);
        ASSERT_EQ(bad.b.nReturnCode, -1);
    }
    std::string errs = ReadFile("errs.mtr");
    // Written the long way round: the failure text has to be found.
    EXPECT_EQ(errs.find("GetPlainFromMemory_failed") == std::string::npos, false) << errs;
    // The ordinary progress line must be absent, which shows that -TE recorded neither the
    // successful call nor the steps of the failing one.
    EXPECT_EQ(errs.find(">> GetPlainFromMemory"), std::string::npos) << errs;

    {
        // -T wins over -TE, so the file holds the warning and the full trace of a successful call.
        Call both("-T both.mtr -TE -ACTION COMPRESSTOGZIP", data);
        both.b.wTraceMode = 1;
        Get(&both.b);
        ASSERT_EQ(both.b.nReturnCode, 0);
    }
    std::string both = ReadFile("both.mtr");
    EXPECT_NE(both.find("Both -T and -TE options are specified. Ignoring -TE option"), std::string::npos) << both;
    EXPECT_NE(both.find("GetPlainFromMemory"), std::string::npos) << both;
}

TEST_F(TraceTest, OtherTraceModesAndLevelWriteNoTraceFile) {
    for (const char *command : {"-T -ACTION COMPRESSTOGZIP", "-LEVEL 9 -ACTION COMPRESSTOGZIP"}) {
        for (uint16_t mode : {0, 1, 2}) {
            // The letter after the dash tells the two commands apart. -T in mode 1 does write a
            // file and is tested above, which leaves five calls: -T in modes 0 and 2, -LEVEL in
            // modes 0, 1 and 2.
            if (mode == 1 && command[1] == 'T')
                continue;
            Call c(command, "plain text");
            c.b.wTraceMode = mode;
            Get(&c.b);
            EXPECT_EQ(c.b.nReturnCode, 0);
        }
    }
    // "." is the fixture's own directory, empty at the start, so any trace file under any name
    // would be noticed.
    EXPECT_TRUE(DirEntries(".").empty());
}

TEST_F(TraceTest, TraceModeThreeAppendsToTheBlocksTraceFile) {
    WriteFile("given.trc", "first line\n");
    Call c("-FILE out.gz", "plain text for the file");
    // The command holds no trace switch: in mode 3 the block alone turns the trace on and names
    // the file.
    c.b.wTraceMode = 3;
    std::snprintf(c.b.szTraceFile, sizeof c.b.szTraceFile, "%s", "given.trc");
    Put(&c.b);
    ASSERT_EQ(c.b.nReturnCode, 0) << c.message();
    std::string trace = ReadFile("given.trc");
    EXPECT_EQ(trace.rfind("first line\n", 0), 0u) << trace;
    // "plain text for the file" has 23 characters, hence the two counts. The lines are compared as
    // the adapter spells them, "succesfully" included, so a changed spelling there has to be
    // changed here too.
    for (const char *line : {"Stream type PLAIN ", "ACTION_TYPE = COMPRESSTOGZIP", "Preparing to write 23 bytes",
                             "Number of bytes succesfully written 23"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    EXPECT_EQ(Gunzip("out.gz"), "plain text for the file");
}

/* ---- exports ---- */

TEST(Q7gzip, LibraryExportsItsEntriesAndTables) {
    void *h = dlopen(BuiltLibrary("libq7gzip.so").c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char *name : {"Get", "Put", "InitializeAdapter", "ShutdownAdapter"})
        EXPECT_NE(dlsym(h, name), nullptr) << name;
    // Called through the declarations at the top and not through h, which serves here to look up
    // symbols.
    EXPECT_EQ(InitializeAdapter(), 0);
    EXPECT_EQ(ShutdownAdapter(), 0);

    // Expects a non-null text pointer, a flag of 1 and 7 as the first value in both groups. It has
    // to run before dlclose, because the tables and the strings they point to belong to the loaded
    // library.
    ExpectAdapterTables(h, "q7gzip", true, 1, 7, "Get", "Put");
    dlclose(h);
}

} // namespace

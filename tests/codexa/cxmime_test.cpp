// Header lines, RFC 822 messages and MIME entities of libcodexa.
#include "cxmime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// A malloc'd, null-terminated header array built from strings.
struct Headers {
    char **array = nullptr;
    explicit Headers(const std::vector<std::string> &lines)
    {
        array = static_cast<char **>(std::calloc(lines.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < lines.size(); i++)
            array[i] = strdup(lines[i].c_str());
    }
    Headers() = default;
    ~Headers() { FreeHeaders(array); }
    Headers(const Headers &) = delete;
    Headers &operator=(const Headers &) = delete;
};

std::vector<std::string> lines(char **array, int count)
{
    std::vector<std::string> v;
    for (int i = 0; i < count; i++)
        v.push_back(array[i]);
    EXPECT_EQ(array[count], nullptr);
    return v;
}

struct Text {
    char *p = nullptr;
    ~Text() { std::free(p); }
    std::string str(int n) const { return p ? std::string(p, n) : std::string("<null>"); }
};

TEST(HeaderLines, UnfoldsContinuationLines)
{
    const char *text = "Subject: one\r\n\ttwo\r\n  three\r\nTo: x\r\n\r\nbody";
    char *line;
    int n = GetHeader(text, &line);
    EXPECT_EQ(n, (int)std::strlen("Subject: one\r\n\ttwo\r\n  three\r\n"));
    EXPECT_STREQ(line, "Subject: one two three\r\n");
    std::free(line);
    int m = GetHeader(text + n, &line);
    EXPECT_STREQ(line, "To: x\r\n");
    std::free(line);
    EXPECT_EQ(GetHeader(text + n + m, &line), 0);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(CountHeaders(text), 2);

    EXPECT_EQ(CountHeaders("\r\nA: b\r\n"), 0);
    EXPECT_EQ(GetHeader("A: no line end", &line), 0);
    EXPECT_EQ(line, nullptr);
    // A continuation that never ends does not count as read.
    EXPECT_EQ(GetHeader("A: b\r\n c", nullptr), 6);
}

TEST(HeaderLines, FindByNameAndValue)
{
    Headers h({"Received: a\r\n", "content-type: text/plain\r\n", "Received: \t b\r\n"});
    EXPECT_EQ(FindHeaderByName("Received:", h.array, 0, -1), 0);
    EXPECT_EQ(FindHeaderByName("Received:", h.array, 0, 0), 2);
    EXPECT_EQ(FindHeaderByName("Received:", h.array, 0, 2), -1);
    EXPECT_EQ(FindHeaderByName("Received:", h.array, 2, 0), -1);  // the count limits the search
    EXPECT_EQ(FindHeaderByName("Received:", h.array, 0, -7), 0);
    EXPECT_EQ(FindHeaderByName("CONTENT-TYPE:", h.array, 0, -1), 1);
    EXPECT_EQ(FindHeaderByName("Received:", h.array, -1, -1), -1);
    EXPECT_EQ(FindHeaderByName(nullptr, h.array, 0, -1), -1);

    char *value;
    EXPECT_EQ(FindHeaderValue("Received:", h.array, 0, &value, 0), 2);
    EXPECT_STREQ(value, "b\r\n");
    std::free(value);
    EXPECT_EQ(FindHeaderValue("X-None:", h.array, 0, &value, -1), -1);
    EXPECT_EQ(value, nullptr);

    char **copy = CopyHeaders(h.array, 2);
    EXPECT_EQ(lines(copy, 2), (std::vector<std::string>{h.array[0], h.array[1]}));
    FreeHeaders(copy);
    EXPECT_EQ(CopyHeaders(nullptr, 0), nullptr);
    FreeHeaders(nullptr);
}

TEST(Parameters, SplitsMainValueAndNamedParameters)
{
    struct Case {
        const char *text, *main;
        std::vector<std::pair<std::string, std::string>> params;
    } cases[] = {
        {"word; name=\"a\\\"b\"\r\n", "word", {{"name", "a\"b"}}},
        {"text/plain; charset=us-ascii; format=flowed", "text/plain",
         {{"charset", "us-ascii"}, {"format", "flowed"}}},
        {"multipart/mixed;\r\n boundary=\"x; y\"", "multipart/mixed", {{"boundary", "x; y"}}},
        {"a; b; c=1", "a", {{"c", "1"}}},  // later bare values are dropped
        {"k=v", nullptr, {{"k", "v"}}},
        {"", nullptr, {}},
        {"x; q=\"unclosed", "x", {{"q", "unclosed"}}},
    };
    for (const Case &c : cases) {
        char *main, **names, **values;
        int count;
        int r = GetParameters(c.text, &main, &names, &values, &count);
        EXPECT_EQ(r, (int)c.params.size()) << c.text;
        ASSERT_EQ(count, (int)c.params.size()) << c.text;
        if (c.main)
            EXPECT_STREQ(main, c.main) << c.text;
        else
            EXPECT_EQ(main, nullptr) << c.text;
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(names[i], c.params[i].first) << c.text;
            EXPECT_EQ(values[i], c.params[i].second) << c.text;
        }
        EXPECT_EQ(names[count], nullptr);
        EXPECT_EQ(values[count], nullptr);
        std::free(main);
        FreeHeaders(names);
        FreeHeaders(values);
    }
    EXPECT_EQ(CountParameters("a; b=1; c=\"x;y\""), 3);

    char *name, *value;
    EXPECT_EQ(GetParameter("  n=\"v\";rest", &name, &value), 8);
    EXPECT_STREQ(name, "n");
    EXPECT_STREQ(value, "v");
    std::free(name);
    std::free(value);
}

TEST(Parameters, FindHeaderAndParameterValue)
{
    Headers h({"To: a\r\n", "Content-Type: multipart/mixed; Boundary=\"b1\"; x=2\r\n",
               "X-Only: k=v\r\n"});
    char *main, *param;
    EXPECT_EQ(FindHeaderAndParameterValue("Content-Type:", h.array, 3, &main, -1, "bound", &param),
              1);
    EXPECT_STREQ(main, "multipart/mixed");
    EXPECT_STREQ(param, "b1");
    std::free(main);
    std::free(param);

    // Without a main value the whole value comes back.
    EXPECT_EQ(FindHeaderAndParameterValue("X-Only:", h.array, 3, &main, -1, "k", &param), 2);
    EXPECT_STREQ(main, "k=v\r\n");
    EXPECT_EQ(param, nullptr);
    std::free(main);

    EXPECT_EQ(FindHeaderAndParameterValue("Content-Type:", h.array, 0, &main, -1, "x", &param),
              -1);
    EXPECT_EQ(main, nullptr);
    EXPECT_EQ(param, nullptr);
}

TEST(Rfc822, ComposeEndsTheBodyWithOneLineEnd)
{
    Headers h({"From: a\r\n", "To: b\r\n"});
    struct Case {
        const char *body, *message;
    } cases[] = {
        {"hello", "From: a\r\nTo: b\r\n\r\nhello\r\n"},
        {"hello\r\n", "From: a\r\nTo: b\r\n\r\nhello\r\n"},
        {"", "From: a\r\nTo: b\r\n\r\n\r\n"},
        {"x\n", "From: a\r\nTo: b\r\n\r\nx\n\r\n"},
    };
    for (const Case &c : cases) {
        Text out;
        int n = ComposeRFC822Message(h.array, 0, c.body, &out.p);
        EXPECT_EQ(out.str(n), c.message);
        EXPECT_EQ(n, (int)std::strlen(c.message));
    }
    Text out;
    EXPECT_EQ(ComposeRFC822MessageEx(h.array, -1, "b", 1, &out.p), 0);
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(ComposeRFC822MessageEx(h.array, 1, nullptr, 0, &out.p), 0);
    EXPECT_EQ(ComposeRFC822MessageEx(h.array, 1, "b\0c", 3, &out.p), 16);
    EXPECT_EQ(out.str(16), std::string("From: a\r\n\r\nb\0c\r\n", 16));
}

TEST(Rfc822, DecomposeCopiesNoMoreThanIsThere)
{
    struct Case {
        const char *message;
        int headers;
        const char *body;  // null: none
    } cases[] = {
        {"A: 1\r\nB: 2\r\n\r\nthe body\r\n", 2, "the body\r\n"},
        {"Content-Length: 5\r\n\r\n0123456789", 1, "01234"},
        {"Content-Length: 500\r\n\r\n012", 1, "012"},
        {"Content-Length: -3\r\n\r\n012", 1, "012"},
        {"Content-Length: junk\r\n\r\n012", 1, "012"},
        {"A: 1\r\nB: 2\r\n", 2, nullptr},
        {"\r\nonly body", 0, "only body"},
    };
    for (const Case &c : cases) {
        char **h;
        int count;
        char *body;
        int n = DecomposeRFC822Message(c.message, &h, &count, &body);
        EXPECT_EQ(count, c.headers) << c.message;
        if (c.body) {
            EXPECT_STREQ(body, c.body) << c.message;
            EXPECT_EQ(n, (int)std::strlen(c.body)) << c.message;
        } else {
            EXPECT_EQ(body, nullptr) << c.message;
            EXPECT_EQ(n, 0);
        }
        std::free(body);
        FreeHeaders(h);
    }
}

TEST(Mime, Base64ObjectRoundTrip)
{
    std::string data;
    for (int i = 0; i < 300; i++)
        data += (char)(i * 31);  // NUL bytes included
    Headers h({"Content-Type: application/octet-stream\r\n",
               "Content-Transfer-Encoding: BASE64\r\n"});
    Text out;
    int n = ComposeMIMEObject(h.array, 0, data.data(), (int)data.size(), 1, &out.p);
    ASSERT_GT(n, 0);
    std::string text = out.str(n);
    std::string body = text.substr(text.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.substr(0, 78).size(), 78u);
    EXPECT_EQ(body.substr(76, 2), "\r\n");

    char **headers, *decoded;
    int count, length;
    EXPECT_EQ(DecomposeMIMEObject(out.p, &headers, &count, &decoded, &length), (int)data.size());
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(decoded, length), data);
    std::free(decoded);
    FreeHeaders(headers);

    // Without a length out the body stays as it is.
    char *raw;
    DecomposeMIMEObject(out.p, nullptr, nullptr, &raw, nullptr);
    EXPECT_EQ(std::string(raw), body);
    std::free(raw);

    Text refused;
    EXPECT_EQ(ComposeMIMEObject(h.array, 0, "x", 1, 2, &refused.p), 0);
    EXPECT_EQ(refused.p, nullptr);
    EXPECT_EQ(ComposeMIMEObject(h.array, 0, nullptr, 0, 0, &refused.p), 0);
}

TEST(Mime, MultipartRoundTripAndMalformedDelimiters)
{
    Headers h({"Content-Type: multipart/mixed; boundary=\"==:_-+-+-+.+.+-+-+-_:==\"\r\n"});
    Headers parts({"Content-Type: text/plain\r\n\r\nfirst\r\n", "\r\nsecond, no headers"});
    Text out;
    int n = ComposeMIMEMultipart(h.array, 0, parts.array, 0, nullptr, &out.p);
    ASSERT_GT(n, 0);
    EXPECT_NE(out.str(n).find("--==:_-+-+-+.+.+-+-+-_:==--\r\n"), std::string::npos);

    char **headers, **got;
    int count, partCount;
    EXPECT_EQ(DecomposeMIMEMultipart(out.p, &headers, &count, &got, &partCount), 2);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(lines(got, partCount), (std::vector<std::string>{parts.array[0], parts.array[1]}));
    FreeHeaders(got);
    FreeHeaders(headers);

    struct Case {
        const char *body;
        std::vector<std::string> parts;
    } cases[] = {
        {"preamble\r\n--b \t\r\none\r\n--b\r\ntwo\r\n--b--\r\nepilogue\r\n", {"one", "two"}},
        {"--b\r\none\r\n--b junk\r\ntwo\r\n--b--\r\n", {}},
        {"--b\r\nlast part without close", {"last part without close"}},
        {"no delimiter at all", {}},
        {"--bb\r\nx\r\n--b--\r\n", {}},  // the delimiter is followed by "b": malformed
    };
    for (const Case &c : cases) {
        std::string message = "Content-Type: multipart/mixed; BOUNDARY=a; boundary=b\r\n\r\n";
        message += c.body;
        char **p = nullptr;
        int k = -1;
        DecomposeMIMEMultipart(message.c_str(), nullptr, nullptr, &p, &k);
        EXPECT_EQ(k, (int)c.parts.size()) << c.body;
        if (k > 0) {
            EXPECT_EQ(lines(p, k), c.parts) << c.body;
        }
        FreeHeaders(p);
    }
}

TEST(Mime, MessageSplitsContentHeadersIntoTheEntity)
{
    const char *message =
        "From: a\r\nContent-Type: text/plain\r\nSubject: s\r\nContent-Transfer-Encoding: 7bit\r\n"
        "\r\nhi\r\n";
    char **headers;
    int count;
    Text entity;
    int n = DecomposeMIMEMessage(message, &headers, &count, &entity.p);
    EXPECT_EQ(lines(headers, count), (std::vector<std::string>{"From: a\r\n", "Subject: s\r\n"}));
    EXPECT_EQ(entity.str(n),
              "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nhi\r\n");

    Text again;
    int m = ComposeMIMEMessage(headers, count, entity.p, &again.p);
    EXPECT_EQ(again.str(m), "From: a\r\nSubject: s\r\nContent-Type: text/plain\r\n"
                            "Content-Transfer-Encoding: 7bit\r\n\r\nhi\r\n");
    FreeHeaders(headers);
}

TEST(Mime, AttachmentHeadersCannotBeInjected)
{
    struct Case {
        const char *name, *type;
        bool accepted;
    } cases[] = {
        {"report.pdf", "application/pdf", true},
        {"a\r\nBcc: victim@example.org", nullptr, false},
        {"a\nb", nullptr, false},
        {"a.txt", "text/plain\r\nX-Evil: 1", false},
        {"a.txt", "text/plain\rX", false},
    };
    for (const Case &c : cases) {
        Text out;
        int n = ComposeMIMEAttachment("data", 4, c.name, c.type, &out.p);
        EXPECT_EQ(n > 0, c.accepted) << c.name;
        EXPECT_EQ(out.p != nullptr, c.accepted) << c.name;
    }

    Text out;
    int n = ComposeMIMEAttachment("hi", 2, "say \"x\"\\.txt", "", &out.p);
    EXPECT_EQ(out.str(n), "Content-Type: application/octet-stream; name=\"say \\\"x\\\"\\\\.txt\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "Content-Disposition: attachment; filename=\"say \\\"x\\\"\\\\.txt\"\r\n"
                          "\r\naGk=\r\n");

    std::string longName(259, 'n');
    Text ok, tooLong, longType;
    EXPECT_GT(ComposeMIMEAttachment("x", 1, longName.c_str(), nullptr, &ok.p), 0);
    longName += 'n';
    EXPECT_EQ(ComposeMIMEAttachment("x", 1, longName.c_str(), nullptr, &tooLong.p), 0);
    std::string type = "application/" + std::string(250, 't');
    EXPECT_EQ(ComposeMIMEAttachment("x", 1, "a", type.c_str(), &longType.p), 0);
}

TEST(Mime, AttachmentNamedByExtensionGetsAGeneratedName)
{
    for (const char *ext : {".pdf", ".tar.gz"}) {
        Text out;
        int n = ComposeMIMEAttachment("x", 1, ext, "application/pdf", &out.p);
        ASSERT_GT(n, 0);
        std::string text = out.str(n);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex("filename=\"(file[A-Za-z0-9]{6})(\\.[a-z.]+)\"")))
            << text;
        EXPECT_EQ(m[2].str(), ext);
        EXPECT_NE(text.find("name=\"" + m[1].str() + ext + "\"\r\n"), std::string::npos);
    }
}

}  // namespace

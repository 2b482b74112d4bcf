// Runs libcodexa functions for the tests against outside references.
//
//   cxdriver md5 FILE                  hexadecimal digest of the file
//   cxdriver urlenc-table              for each byte 1..255: its encoding
//   cxdriver urldec                    decodes stdin, raw bytes out
//   cxdriver utf8dec                   stdin: one hex byte string a line;
//                                      out: "1 cp..." (hex) or "0"
//   cxdriver utf8enc                   stdin: hex code points a line;
//                                      out: "1 hexbytes" or "0"
//   cxdriver attach NAME TYPE          stdin: data; out: the attachment
//   cxdriver multipart BOUNDARY FILE.. out: a multipart message with one
//                                      attachment a file
//   cxdriver decompose                 stdin: a message; out: JSON with the
//                                      headers, the decoded body and the
//                                      decomposed parts, bytes as hex
#include "cxmd5url.h"
#include "cxmime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readAll(std::istream &in)
{
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hex(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string unhex(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += (char)std::stoi(s.substr(i, 2), nullptr, 16);
    return out;
}

int md5(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 2;
    MD5_CTX ctx;
    MD5Init(&ctx);
    // Uneven reads cross the block boundaries.
    std::vector<char> buf(65536 + 17);
    while (in) {
        in.read(buf.data(), (std::streamsize)buf.size());
        MD5Update(&ctx, reinterpret_cast<unsigned char *>(buf.data()), (unsigned)in.gcount());
    }
    unsigned char d[16];
    char text[33];
    MD5Final(d, &ctx);
    std::printf("%s\n", MD5HexPrint(d, text, 16, '\0'));
    return 0;
}

int urlencTable()
{
    for (int c = 1; c < 256; c++) {
        char buf[8] = {(char)c, 0};
        if (EncodeURL(buf, sizeof buf) < 0)
            return 1;
        std::printf("%d %s\n", c, buf);
    }
    return 0;
}

int urldec()
{
    std::string s = readAll(std::cin);
    int n = DecodeURLEx(s.data());
    std::fwrite(s.data(), 1, (size_t)n, stdout);
    return 0;
}

int utf8dec()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string bytes = unhex(line);
        std::vector<uint32_t> out(bytes.size() + 1);
        int size = (int)(out.size() * 4);
        int r = UTF8Decode(out.data(), &size, reinterpret_cast<const unsigned char *>(bytes.data()),
                           (int)bytes.size());
        std::printf("%d", r);
        if (r)
            for (int i = 0; i < size / 4; i++)
                std::printf(" %x", out[i]);
        std::printf("\n");
    }
    return 0;
}

int utf8enc()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<uint32_t> points;
        unsigned long cp;
        while (in >> std::hex >> cp)
            points.push_back((uint32_t)cp);
        std::vector<unsigned char> out(points.size() * 4 + 1);
        int size = (int)out.size();
        int r = UTF8Encode(out.data(), &size, points.data(), (int)(points.size() * 4));
        if (r)
            std::printf("1 %s\n", hex(out.data(), (size_t)size).c_str());
        else
            std::printf("0\n");
    }
    return 0;
}

int attach(const char *name, const char *type)
{
    std::string data = readAll(std::cin);
    char *out = nullptr;
    int n = ComposeMIMEAttachment(data.data(), (int)data.size(), name, type, &out);
    if (!out)
        return 1;
    std::fwrite(out, 1, (size_t)n, stdout);
    std::free(out);
    return 0;
}

int multipart(const char *boundary, int nfiles, char **files)
{
    std::vector<char *> parts;
    for (int i = 0; i < nfiles; i++) {
        std::ifstream in(files[i], std::ios::binary);
        std::string data = readAll(in);
        const char *slash = std::strrchr(files[i], '/');
        char *part = nullptr;
        ComposeMIMEAttachment(data.data(), (int)data.size(), slash ? slash + 1 : files[i], nullptr,
                              &part);
        if (!part)
            return 1;
        parts.push_back(part);
    }
    parts.push_back(nullptr);
    std::string type = std::string("Content-Type: multipart/mixed; boundary=\"") + boundary + "\"\r\n";
    char *headers[] = {const_cast<char *>("From: sender@example.org\r\n"),
                       const_cast<char *>("MIME-Version: 1.0\r\n"), type.data(), nullptr};
    char *out = nullptr;
    int n = ComposeMIMEMultipart(headers, 0, parts.data(), 0, boundary, &out);
    for (char *p : parts)
        std::free(p);
    if (!out)
        return 1;
    std::fwrite(out, 1, (size_t)n, stdout);
    std::free(out);
    return 0;
}

std::string headersJson(char **headers, int count)
{
    std::string s = "[";
    for (int i = 0; i < count; i++) {
        s += i ? ",\"" : "\"";
        s += hex(headers[i], std::strlen(headers[i]));
        s += '"';
    }
    return s + "]";
}

// {"headers": [...], "body": hex} of one MIME object.
std::string objectJson(const char *text)
{
    char **headers = nullptr, *body = nullptr;
    int count = 0, length = 0;
    DecomposeMIMEObject(text, &headers, &count, &body, &length);
    std::string s = "{\"headers\":";
    s += headers ? headersJson(headers, count) : std::string("null");
    s += ",\"body\":";
    if (body) {
        s += '"';
        s += hex(body, (size_t)length);
        s += '"';
    } else {
        s += "null";
    }
    s += '}';
    FreeHeaders(headers);
    std::free(body);
    return s;
}

int decompose()
{
    std::string message = readAll(std::cin);
    char **headers = nullptr, **parts = nullptr;
    int count = 0, partCount = 0;
    DecomposeMIMEMultipart(message.c_str(), &headers, &count, &parts, &partCount);
    std::string s = objectJson(message.c_str());
    s.pop_back();
    s += ",\"parts\":[";
    for (int i = 0; i < partCount; i++) {
        s += i ? "," : "";
        s += objectJson(parts[i]);
    }
    s += "]}";
    std::printf("%s\n", s.c_str());
    FreeHeaders(headers);
    FreeHeaders(parts);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "md5" && argc == 3)
        return md5(argv[2]);
    if (cmd == "urlenc-table")
        return urlencTable();
    if (cmd == "urldec")
        return urldec();
    if (cmd == "utf8dec")
        return utf8dec();
    if (cmd == "utf8enc")
        return utf8enc();
    if (cmd == "attach" && argc == 4)
        return attach(argv[2], argv[3]);
    if (cmd == "multipart" && argc >= 3)
        return multipart(argv[2], argc - 3, argv + 3);
    if (cmd == "decompose")
        return decompose();
    std::fprintf(stderr, "usage: cxdriver md5|urlenc-table|urldec|utf8dec|utf8enc|attach|"
                         "multipart|decompose ...\n");
    return 2;
}

// mapc - the map compiler: map source in, compiled map (*.kvb) out.
//   mapc SOURCE [-o OUTPUT]     OUTPUT defaults to SOURCE with extension .kvb
//   mapc SOURCE -o FILE.h --c-array NAME
//                               a C header holding the compiled map as the
//                               array NAME and its length NAME_len, for a
//                               program that carries a built-in map
#include "replacefile.h"
#include "sourcefile.h"
#include "stdfds.h"
#include "vornmap.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
// Turns one map source file into either a binary compiled map or a C header that embeds it. The
// command line is checked in full before any file is touched; then the source is read, compiled in
// memory and written by a single replace call. Exit status 2 means a bad command line, 1 a failed
// read, compile or write.
const char kUsage[] =
    "usage: mapc SOURCE [-o OUTPUT] [--c-array NAME]\n"
    "Compiles map source into a compiled map (SOURCE with the extension .kvb\n"
    "unless -o names the output); with --c-array NAME and -o FILE.h, a C header\n"
    "holding the compiled map as the array NAME and its length NAME_len.\n";
}

int main(int argc, char** argv)
{
    holdStandardDescriptors();
    std::string src, out, arrayName;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "-?") {
            fputs(kUsage, stdout);
            return 0;
        }
        // Caught before the branches below, so a trailing option is named in the message instead
        // of getting the bare usage text.
        if ((a == "-o" || a == "--c-array") && i + 1 == argc) {
            fprintf(stderr, "mapc: %s needs a value\n", a.c_str());
            fputs(kUsage, stderr);
            return 2;
        }
        // The next argument is taken whatever it looks like, even with a leading dash; a repeated
        // option overrides the earlier one.
        if (a == "-o" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--c-array" && i + 1 < argc)
            arrayName = argv[++i];
        else if (src.empty() && a[0] != '-')
            src = a;
        else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    // The casts matter: the ctype functions are undefined for negative char values. An empty name
    // leaves this false, which only counts when a name was given.
    bool nameOk = !arrayName.empty() && !isdigit(static_cast<unsigned char>(arrayName[0]));
    for (char c : arrayName)
        nameOk = nameOk && (isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!arrayName.empty() && (!nameOk || out.empty())) {
        fprintf(stderr, "mapc: --c-array needs a C name and -o\n");
        return 2;
    }
    if (src.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (out.empty()) {
        const size_t slash = src.find_last_of('/');
        const size_t dot = src.find_last_of('.');
        // A dot counts only after the last slash: a/b.src gives a/b.kvb, while maps.d/order gives
        // maps.d/order.kvb.
        out = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? src.substr(0, dot) : src) + ".kvb";
    }
    std::string text, image, error;
    if (!readSourceFile(src.c_str(), &text, &error)) {
        fprintf(stderr, "mapc: cannot read %s: %s\n", src.c_str(), error.c_str());
        return 1;
    }
    if (!vorn::CompileSource(text, image, error)) {
        fprintf(stderr, "mapc: %s: %s\n", src.c_str(), error.c_str());
        return 1;
    }
    if (!arrayName.empty()) {
        std::string h = "/* Compiled from " + src + " by mapc. */\n";
        h += "static const unsigned char " + arrayName + "[] = {";
        for (size_t i = 0; i < image.size(); ++i) {
            char b[16];
            // Twelve bytes to a line: i = 0 opens the first line without a comma, i = 12 ends the
            // line before with one. The longest piece is 10 characters, so b holds it.
            snprintf(b, sizeof b, "%s0x%02x", i % 12 ? ", " : (i ? ",\n    " : "\n    "),
                     static_cast<unsigned char>(image[i]));
            h += b;
        }
        h += "\n};\nstatic const unsigned int " + arrayName + "_len = " + std::to_string(image.size()) + "u;\n";
        // The header text takes the image's place only after its size went into NAME_len; the
        // write below then serves both forms.
        image = h;
    }
    // Written beside the target, then renamed: a reader never sees half a map.
    if (!replaceFileWhole(out, image.data(), image.size(), &error)) {
        fprintf(stderr, "mapc: %s\n", error.c_str());
        return 1;
    }
    printf("mapc: %s -> %s\n", src.c_str(), out.c_str());
    return 0;
}

// qvxr - runs maps by hand: the map-run console.  The command line is a
// map-run command text (map names, each followed by its options, or
// @command-file); the maps run one after the other with a progress line,
// Control-C stops the running map, and the program exits with the return
// code of the last map.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorrun.h"
#include "quorutil.h"

namespace {

const char kUsage[] =
    "usage: qvxr MAP [options] [MAP [options]] ...\n"
    "       qvxr @COMMAND-FILE\n"
    "       qvxr -?[letter]   help on the options (A D E G I L O P R T V W Y @)\n"
    "       qvxr --help       this text\n"
    "\n"
    "Runs compiled maps (*.kvb; a name without an extension gets .kvb) one after\n"
    "the other, each with the options that follow it, for example:\n"
    "  qvxr orders -IF1 /data/in/orders.txt -OF1 /data/out/report.txt\n"
    "  qvxr orders -L            lists the map's cards\n"
    "Progress, messages and help go to standard error; data of echo outputs\n"
    "(-OE) to standard output.  Control-C stops the running map.  The exit\n"
    "status is the return code of the last map (0: completed; 1-100: map\n"
    "return codes; 101-191: run-time codes).\n"
    "\n"
    "Environment: ZYR_HOME_DIR (required), ZYR_TMP_DIR, ZYR_DEBUG, ZYR_FILE_LOCKING.\n";

void onInterrupt(int) { CCHandler(); }

// One argument of the shell's command line as a token of the command text:
// a value holding white space (or starting with a quote) is quoted, after
// the '=' of an option that names a path.
std::string token(const char *arg) {
    std::string a = arg;
    auto needsQuotes = [](const std::string &s) {
        return s.empty() || s[0] == '\'' || s.find_first_of(" \t\r\n") != std::string::npos;
    };
    auto quoted = [](const std::string &s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    if (!a.empty() && a[0] == '-') {
        const size_t eq = a.find('=');
        if (eq != std::string::npos && needsQuotes(a.substr(eq + 1)) && !a.substr(eq + 1).empty())
            return a.substr(0, eq + 1) + quoted(a.substr(eq + 1));
        return a;
    }
    return needsQuotes(a) ? quoted(a) : a;
}

void tell(int code) {
    char text[QUOR_MESSAGE_TEXT + 3];
    GetMessage(code, text);
    std::fprintf(stderr, "qvxr: return code %d: %s\n", code, text);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const int rc = quorNewInitAPI(1);
    if (rc != 0) {
        tell(rc);
        return rc;
    }
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    InitPortStuff();

    std::string text;
    for (int i = 1; i < argc; ++i) text += token(argv[i]) + " ";
    RUNOPTIONS o;
    RUNMAPINSTANCE console;
    InitRunOptions(&o, &console, 1);
    o.pTextEnd = text.data() + text.size();

    int code = 0;
    ParseArgs(text.data(), &o, 0);
    if (!o.bParseError && o.szCommandFile[0]) {
        const int fileRc = GetArgsFromFile(&o);
        if (fileRc != 0) code = fileRc;
        else if (o.bParseError) code = o.wParseError ? o.wParseError : 105;
    } else if (o.bParseError) {
        code = o.wParseError ? o.wParseError : 56;
    }
    if (code == 0 && o.wMaps == 0) {
        DoHelp(0);
        code = 164;  // no maps to run
    } else if (code == 0) {
        code = static_cast<int16_t>(RunAllMaps(&o));
    }
    tell(code);
    std::free(o.pResponse);
    std::free(o.pExtra);
    FreeMapRecords(&o);
    mainExit(code);
}

// qvxr - runs maps by hand: the map-run console.  The command line is a
// map-run command text (map names, each followed by its options, or
// @command-file); the maps run one after the other with a progress line,
// Control-C stops the running map, and the program exits with the return
// code of the last map.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorrun.h"
#include "stdfds.h"
#include "success.h"
#include "quorutil.h"

namespace {

const char kUsage[] =
    "usage: qvxr MAP [options] [MAP [options]] ...\n"
    "       qvxr @COMMAND-FILE\n"
    "       qvxr -?[letter]   help on the options (A D G I L O P R T V W Y @)\n"
    "       qvxr --help       this text\n"
    "\n"
    "Runs compiled maps (*.kvb; a name without an extension gets .kvb) one after\n"
    "the other, each with the options that follow it, for example:\n"
    "  qvxr orders -IF1 /data/in/orders.txt -OF1 /data/out/report.txt\n"
    "  qvxr orders -L            lists the map's cards\n"
    "Progress, messages and help go to standard error; data of echo outputs\n"
    "(-OE) to standard output.  Control-C stops the running map.  The exit\n"
    "status is the return code of the last map (0: completed; 1-100: map\n"
    "return codes; 101-191: run-time codes), or 2 when the command line is\n"
    "wrong (no map, an unknown option, an option that does not parse).\n"
    "A map whose name begins with '-' is given as ./-name.\n"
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

void tell(int code, const char *cause) {
    char text[QUOR_MESSAGE_TEXT + 3];
    GetMessage(code, text);
    if (cause && *cause)
        std::fprintf(stderr, "qvxr: return code %d: %s: %s\n", code, text, cause);
    else
        std::fprintf(stderr, "qvxr: return code %d: %s\n", code, text);
}

// Why a command file could not be opened (103) or read (104): its name and
// what the system says of it now.
std::string commandFileCause(const char *name) {
    const std::string file = std::string("the command file ") + name;
    struct stat st;
    if (stat(name, &st) != 0) return file + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return file + ": it is a directory";
    if (access(name, R_OK) != 0) return file + ": " + std::strerror(errno);
    return file;
}

// A command line that cannot be run as given: exit status 2.
constexpr int kUsageError = 2;

int usageError(const std::string &what) {
    std::fprintf(stderr, "qvxr: %s\n(qvxr --help shows the usage, qvxr -? the options)\n", what.c_str());
    return kUsageError;
}

// An input echo override with a size (-IE1S11): the next argument is that
// many bytes of data taken as they stand, so it is passed without quotes.
bool sizedEcho(const char *arg) {
    const char *p = arg;
    if (*p++ != '-') return false;
    if (std::toupper(static_cast<unsigned char>(*p)) == 'E') ++p;  // an edit
    if (std::toupper(static_cast<unsigned char>(*p++)) != 'I') return false;
    if (std::toupper(static_cast<unsigned char>(*p++)) != 'E') return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    for (; *p; ++p)
        if (std::toupper(static_cast<unsigned char>(*p)) == 'S' && std::isdigit(static_cast<unsigned char>(p[1])))
            return true;
    return false;
}

// Options whose value is the next argument: the source or destination of a
// card override (-I, -O, and -E before either).
bool takesValue(const char *arg) {
    if (arg[0] != '-') return false;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[1])));
    return c == 'I' || c == 'O' || c == 'E';
}

// An argument that looks like an option but starts no option the map-run
// command line has ("--name", "-1"): refused, never taken for a map name.
// A map whose name begins with '-' is given as ./-name.
const char *unknownOption(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] == '-' && a[1] && !std::isalpha(static_cast<unsigned char>(a[1])) && a[1] != '?') return a;
        if (takesValue(a) && i + 1 < argc) ++i;  // the card's source or destination
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    holdStandardDescriptors();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) return usageError("no map named");
    if (const char *bad = unknownOption(argc, argv)) return usageError(std::string("unknown option ") + bad);
    bool helpAsked = false;
    for (int i = 1; i < argc; ++i) helpAsked = helpAsked || std::strncmp(argv[i], "-?", 2) == 0;
    // The map's run moves into the map's directory: a relative home would
    // name another directory then.
    if (quorAbsoluteHomeEnv() != 0) {
        std::fprintf(stderr, "qvxr: ZYR_HOME_DIR=%s is relative and the working directory cannot be read: %s\n",
                     std::getenv("ZYR_HOME_DIR"), std::strerror(errno));
        return 168;
    }
    const int rc = quorNewInitAPI(1);
    if (rc != 0) {
        tell(rc, nullptr);
        return rc;
    }
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    // A write past the file-size limit fails as the run's write error (EFBIG)
    // instead of ending qvxr by SIGXFSZ with its shadow left behind.
    sa.sa_handler = [](int) {};
    sigaction(SIGXFSZ, &sa, nullptr);
    InitPortStuff();

    std::string text;
    for (int i = 1; i < argc; ++i) text += (i > 1 && sizedEcho(argv[i - 1]) ? std::string(argv[i]) : token(argv[i])) + " ";
    RUNOPTIONS o;
    RUNMAPINSTANCE console;
    InitRunOptions(&o, &console, 1);
    o.pTextEnd = text.data() + text.size();

    int code = 0;
    std::string cause;
    ParseArgs(text.data(), &o, 0);
    if (!o.bParseError && o.szCommandFile[0]) {
        const int fileRc = GetArgsFromFile(&o);
        if (fileRc != 0) code = fileRc;
        else if (o.bParseError) code = o.wParseError ? o.wParseError : 105;
        if (fileRc == 103 || fileRc == 104) cause = commandFileCause(o.szCommandFile);
    } else if (o.bParseError && helpAsked && (o.wParseError == 0 || o.wParseError == 56) && !o.szParseDetail[0]) {
        code = -1;  // the help asked for is out
    } else if (o.bParseError) {
        // The command line itself is wrong: a usage error, with what is wrong.
        const int parseCode = o.wParseError ? o.wParseError : 56;
        char what[QUOR_MESSAGE_TEXT + 3];
        GetMessage(parseCode, what);
        std::string message = what;
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(o.szParseDetail[0])));
        if (parseCode == 56 && (letter == 'I' || letter == 'O' || letter == 'E'))
            message = std::string("-") + o.szParseDetail + " before a map name: a card option follows the map it is for";
        else if (parseCode == 56 && o.szParseDetail[0])
            message = std::string("unknown option -") + o.szParseDetail;
        else if (o.szParseDetail[0])
            message += std::string(": ") + o.szParseDetail;
        code = -usageError(message);
    }
    if (code == 0 && o.wMaps == 0) {
        code = -usageError("no map named");
    } else if (code == 0) {
        code = static_cast<int16_t>(RunAllMaps(&o));
        cause = o.pMaps ? o.pMaps[o.wMaps - 1].szCause : "";
        int32_t verdict = 0;
        if (IsSuccess(&verdict, o.pMaps ? o.pMaps[o.wMaps - 1].dwFailIgnore : 0, code)) cause.clear();
    }
    if (code >= 0) tell(code, cause.c_str());
    std::free(o.pResponse);
    std::free(o.pExtra);
    FreeMapRecords(&o);
    // A usage error or the help asked for: 2 or 0.
    mainExit(code == -1 ? 0 : code < 0 ? -code : code);
}

// quorstop.cpp - the stop points and the test-set waits of the test build
// (see quorstop.h); this unit is empty in every other build.
#include "quorstop.h"

#ifdef QUOR_TEST_STOPS
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct StopRequest {
    std::string point;
    long nth = 1;
    int signal = SIGKILL;
};

StopRequest readRequest() {
    StopRequest r;
    const char *text = std::getenv("QUOR_TEST_STOP");
    if (!text || !*text) return r;
    std::string s = text;
    const size_t colon = s.find(':');
    r.point = s.substr(0, colon);
    if (colon == std::string::npos) return r;
    std::string rest = s.substr(colon + 1);
    const size_t second = rest.find(':');
    const std::string count = rest.substr(0, second);
    if (!count.empty() && count != "stop") r.nth = std::atol(count.c_str());
    if (count == "stop" || (second != std::string::npos && rest.substr(second + 1) == "stop")) r.signal = SIGSTOP;
    return r;
}

}  // namespace

extern "C" void quorTestStop(const char *point) {
    static const StopRequest request = readRequest();
    static std::atomic<long> passed{0};
    if (request.point.empty() || !point || request.point != point) return;
    if (passed.fetch_add(1) + 1 == request.nth) raise(request.signal);
}

// The value that variable `var` ("<name>=<value>") gives `name`, when it
// is a number of at most `most`; else `dflt`.
static unsigned namedValue(const char *var, const char *name, unsigned long most, unsigned dflt) {
    const char *text = std::getenv(var);
    const size_t n = name ? std::strlen(name) : 0;
    if (!text || n == 0 || std::strncmp(text, name, n) != 0 || text[n] != '=') return dflt;
    char *end = nullptr;
    const unsigned long given = std::strtoul(text + n + 1, &end, 10);
    return end != text + n + 1 && *end == '\0' && given <= most ? static_cast<unsigned>(given) : dflt;
}

extern "C" unsigned quorTestSeconds(const char *wait, unsigned seconds) {
    return namedValue("QUOR_TEST_WAIT", wait, 86400, seconds);
}

extern "C" unsigned quorTestNumber(const char *name, unsigned number) {
    return namedValue("QUOR_TEST_NUMBER", name, 0xFFFFFFFFul, number);
}
#endif

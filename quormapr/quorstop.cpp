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

extern "C" unsigned quorTestSeconds(const char *wait, unsigned seconds) {
    const char *text = std::getenv("QUOR_TEST_WAIT");
    const size_t n = wait ? std::strlen(wait) : 0;
    if (!text || n == 0 || std::strncmp(text, wait, n) != 0 || text[n] != '=') return seconds;
    char *end = nullptr;
    const unsigned long given = std::strtoul(text + n + 1, &end, 10);
    return end != text + n + 1 && *end == '\0' && given <= 86400 ? static_cast<unsigned>(given) : seconds;
}
#endif

// A test exit library, built twice (libquortexa.so and libquortexb.so, tag
// "A" and "B"): exit functions that echo what they receive, fail or crash on
// purpose, hang or end the process when told to, and reports of its loading
// and unloading to the program that loads it (its exported
// quorTestExitEvent, when it has one).
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exitcall.h"

#ifndef TESTEXIT_TAG
#error "TESTEXIT_TAG names the library"
#endif

namespace {

// Tells the loading program (tag, 1 loaded or 0 unloaded).
void report(int loaded) {
    using Event = void (*)(const char *, int);
    if (auto event = reinterpret_cast<Event>(dlsym(RTLD_DEFAULT, "quorTestExitEvent"))) event(TESTEXIT_TAG, loaded);
}

__attribute__((constructor)) void loaded() { report(1); }
__attribute__((destructor)) void unloaded() { report(0); }

void give(EXIT_CALL_BLOCK *b, const std::string &text) {
    b->pResult = static_cast<char *>(std::malloc(text.size() ? text.size() : 1));
    if (!b->pResult) {
        b->nReturnCode = -2;
        return;
    }
    std::memcpy(b->pResult, text.data(), text.size());
    b->dwResultLen = static_cast<uint32_t>(text.size());
}

}  // namespace

extern "C" {

// "<tag>:" and the data in capitals; the return code stays as the caller set it.
void TestUpper(EXIT_CALL_BLOCK *b) {
    std::string text = std::string(TESTEXIT_TAG) + ":";
    for (uint32_t i = 0; b->pInput && i < b->dwInputLen; ++i)
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(b->pInput[i])));
    give(b, text);
}

// The argument texts at pContext joined with '/', then "#<dwInputLen>".
void TestArgs(EXIT_CALL_BLOCK *b) {
    std::string text;
    for (char **a = static_cast<char **>(b->pContext); a && *a; ++a) text += (text.empty() ? "" : "/") + std::string(*a);
    give(b, text + "#" + std::to_string(b->dwInputLen));
    b->nAction = 11;
}

// With QUOR_TEST_HANG_MARK set: creates that file and never returns (it
// sleeps); else as TestUpper.
void TestHang(EXIT_CALL_BLOCK *b) {
    if (const char *mark = std::getenv("QUOR_TEST_HANG_MARK")) {
        if (FILE *f = std::fopen(mark, "w")) std::fclose(f);
        for (;;) sleep(600);
    }
    TestUpper(b);
}

// With QUOR_TEST_EXIT set: ends the process with exit(3); else as TestUpper.
void TestExit(EXIT_CALL_BLOCK *b) {
    if (std::getenv("QUOR_TEST_EXIT")) std::exit(3);
    TestUpper(b);
}

void TestFail(EXIT_CALL_BLOCK *b) {
    b->nReturnCode = -7;
    std::snprintf(b->szMessage, sizeof b->szMessage, "test exit %s failed on purpose", TESTEXIT_TAG);
}

// The fault happens in this function itself, in every build type: a raise()
// at its end may be made a tail call, which leaves no frame of it on the
// stack.  The null pointer is written as the machine does it, not caught
// beforehand by the undefined-behaviour checks of a sanitizer build.
volatile int *volatile gpTestNowhere = nullptr;
__attribute__((noinline, no_sanitize("undefined"))) void TestCrash(EXIT_CALL_BLOCK *) { *gpTestNowhere = 1; }

}  // extern "C"

/* adptcfg.cpp - the adapter configuration tables of libcodexa. */
#include "adptcfg.h"

extern "C" {

// Fills two constant configuration tables, each starting with its own size; the extern
// declarations give them external linkage, which a C++ const at namespace scope lacks by default.
extern const ADAPTER_CONFIG codexa_config;
extern const ADAPTER_CONFIG50 codexa_config50;

const ADAPTER_CONFIG codexa_config = {
    sizeof(ADAPTER_CONFIG),
    {},
    nullptr,
    25,
    29,
    {},
    0,
    {{}, {1, 1, 2, 1, 1, 2}},
    {{}, {1, 1, 2, 1, 1, 2}},
};

const ADAPTER_CONFIG50 codexa_config50 = {
    sizeof(ADAPTER_CONFIG50),
    "",
    "",
    "B64AdapterEntry",
    "B64AdapterEntry",
    {"", "", "", "", "", "", "", ""},
};

} // extern "C"

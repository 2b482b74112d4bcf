/* q7gzcfg.cpp - the adapter configuration tables of libq7gzip. */
#include "adptcfg.h"

extern "C" {

// A const at namespace scope has internal linkage in C++; without these prior extern declarations
// neither table would be exported.
__attribute__((visibility("default"))) extern const ADAPTER_CONFIG q7gzip_config;
__attribute__((visibility("default"))) extern const ADAPTER_CONFIG50 q7gzip_config50;

const ADAPTER_CONFIG q7gzip_config = {
    sizeof(ADAPTER_CONFIG),
    {},
    "",
    25,
    29,
    {},
    1,
    {{}, {7, 1, 2, 1, 1, 2}},
    {{}, {7, 1, 2, 1, 1, 2}},
};

// "Get" and "Put" spell the extern "C" entries of q7gzip.cpp; keep them matched.
const ADAPTER_CONFIG50 q7gzip_config50 = {
    sizeof(ADAPTER_CONFIG50),
    "",
    "",
    "Get",
    "Put",
    {"", "", "", "", "", "", "", ""},
};

} // extern "C"

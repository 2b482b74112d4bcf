/*
 * b64exit.cpp - B64AdapterEntry, the base64 exit of libcodexa: encodes or
 * decodes the data of one exit call block as base64 body text.
 */
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "exitcall.h"

extern "C" void B64AdapterEntry(EXIT_CALL_BLOCK *pBlock);

namespace {

constexpr std::size_t kSlack = 10; /* spare bytes behind every result */

void SetMessage(EXIT_CALL_BLOCK *b, const char *text) { std::snprintf(b->szMessage, sizeof b->szMessage, "%s", text); }

void Fail(EXIT_CALL_BLOCK *b, const char *text) {
    b->nReturnCode = -1;
    SetMessage(b, text);
}

/*
 * The output side of a card or a PUT map function: nobody takes over a
 * result there.  An EXIT call of a map function is marked by return code 1
 * on entry and wants its result like the input side.
 */
bool IsPutCall(const EXIT_CALL_BLOCK *b) { return b->bInput == 0 && b->nReturnCode != 1; }

} // namespace

extern "C" void B64AdapterEntry(EXIT_CALL_BLOCK *pBlock) {
    if (!pBlock)
        return;
    /* An input card's data is delivered whole by this one call: nothing follows. */
    if (pBlock->bInput && !pBlock->bMapFunction)
        pBlock->nCardTransaction = 0;
    bool encode = false;
    if (pBlock->pszCommand) {
        for (char *p = pBlock->pszCommand; *p; ++p)
            *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        encode = std::strstr(pBlock->pszCommand, "-ENCODE") != nullptr;
    }
    bool decode = !encode && pBlock->pszCommand && std::strstr(pBlock->pszCommand, "-DECODE") != nullptr;
    if (!encode && !decode) {
        Fail(pBlock, "Unrecognized command: must be -ENCODE or -DECODE");
        return;
    }
    std::size_t n = pBlock->dwInputLen;
    if (n > 0 && !pBlock->pInput) {
        Fail(pBlock, "No input data");
        return;
    }
    if (IsPutCall(pBlock)) {
        pBlock->nReturnCode = 0;
        SetMessage(pBlock, "Success");
        return;
    }
    std::size_t need = encode ? codexa::b64BodyEncodedSize(n) : codexa::b64BodyDecodedSize(n);
    if (need > UINT32_MAX) {
        Fail(pBlock, "Result too large: more than 4294967295 bytes");
        return;
    }
    char *out = static_cast<char *>(std::malloc(need + kSlack));
    if (!out) {
        Fail(pBlock, "Unable to allocate memory for the result");
        return;
    }
    std::size_t len = encode ? codexa::b64BodyEncode(reinterpret_cast<const unsigned char *>(pBlock->pInput), out, n)
                             : codexa::b64BodyDecode(pBlock->pInput, reinterpret_cast<unsigned char *>(out), n);
    pBlock->pResult = out;
    pBlock->dwResultLen = static_cast<uint32_t>(len);
    pBlock->nReturnCode = 0;
    SetMessage(pBlock, "Success");
}

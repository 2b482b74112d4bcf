// vpiexcept - exceptions and the last exception of each thread.
#include "vpiexcept.h"

#include <cstdio>
#include <memory>
#include <new>

namespace {

// Returns null for a code it doesn't know, which makes the constructor build a numbered text
// instead.
const char* platformText(int32_t code)
{
    switch (code) {
    case VPI_ERR_FAIL: return "Operation failed";
    case VPI_ERR_NULL: return "Null argument";
    case VPI_ERR_POSITION: return "Invalid position";
    case VPI_ERR_MEMORY: return "Out of memory";
    case VPI_ERR_HANDLE: return "Invalid handle";
    case VPI_ERR_TYPE: return "Wrong property type";
    case VPI_ERR_NOTFOUND: return "Not found";
    case -22: return "Node has no parent";
    case -23: return "Node already has a parent";
    case VPI_ERR_SMALL: return "Buffer too small";
    default: return nullptr;
    }
}

// Owns the thread's copy; the getters hand out pointers into it, so replacing or clearing it ends
// their life.
thread_local std::unique_ptr<CVpiException> tpLastException;

}  // namespace

// The caller's table is searched first and its first matching row wins, so it can override a
// platform text. Texts are copied, so the table need not outlive the call.
CVpiException::CVpiException(int32_t code, const char* method, const VPI_ERR_MSG* table, int rows)
    : m_nCode(code), m_method(method ? method : "")
{
    const char* text = nullptr;
    for (int i = 0; table && i < rows; ++i)
        if (table[i].nCode == code) {
            text = table[i].pszText;
            break;
        }
    // Also reached when the matching row holds a null text.
    if (!text)
        text = platformText(code);
    if (text) {
        m_text = text;
    } else {
        // The longest result, "Error -2147483648", takes 18 bytes with its terminator.
        char buf[32];
        snprintf(buf, sizeof buf, "Error %d", static_cast<int>(code));
        m_text = buf;
    }
}

void VpiSetLastException(const CVpiException& exception)
{
    // Copied before reset frees the old one, so passing the thread's own last exception works.
    CVpiException* copy = new (std::nothrow) CVpiException(exception);
    tpLastException.reset(copy);
}

void VpiSetLastException(const CVpiException* exception)
{
    if (exception)
        VpiSetLastException(*exception);
    else
        tpLastException.reset();
}

// The slot keeps ownership: callers must not call Delete() on the result.
const CVpiException* VpiGetLastException()
{
    return tpLastException.get();
}

extern "C" int32_t VpiGetLastExceptionCode(void)
{
    return tpLastException ? tpLastException->GetCode() : 0;
}

extern "C" const char* VpiGetLastExceptionMethod(void)
{
    return tpLastException ? tpLastException->GetMethod() : "";
}

extern "C" const char* VpiGetLastExceptionText(void)
{
    return tpLastException ? tpLastException->GetText() : "";
}

extern "C" void VpiClearLastException(void)
{
    tpLastException.reset();
}

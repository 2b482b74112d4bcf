// vpimem - memory helpers over length-bounded buffers and atomic counters.
#include "vpibase.h"

#include <cstring>

// Atomic counters that return the new value, and searches bounded by a length, so that buffers may
// hold zero bytes and need no terminator.
extern "C" int32_t vpiInterlockedIncrement(volatile int32_t* pValue)
{
    return __atomic_add_fetch(pValue, 1, __ATOMIC_SEQ_CST);
}

extern "C" int32_t vpiInterlockedDecrement(volatile int32_t* pValue)
{
    return __atomic_sub_fetch(pValue, 1, __ATOMIC_SEQ_CST);
}

extern "C" void* vpi_memnstr(const void* buf, size_t len, const void* pat, size_t patLen)
{
    if (!buf)
        return nullptr;
    // Tested before `pat`, so an empty pattern matches at the start even when `pat` is null or
    // `len` is 0.
    if (patLen == 0)
        return const_cast<void*>(buf);
    if (!pat || patLen > len)
        return nullptr;
    return memmem(buf, len, pat, patLen);
}

extern "C" void* vpi_memstr(const void* buf, size_t len, const char* str)
{
    if (!str)
        return nullptr;
    return vpi_memnstr(buf, len, str, strlen(str));
}

extern "C" size_t vpi_memcspn(const void* buf, size_t len, const char* reject)
{
    if (!buf)
        return 0;
    if (!reject || !*reject)
        return len;
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    // strchr also finds the terminator of `reject`, so without the second test a zero byte in the
    // buffer would count as rejected.
    for (size_t i = 0; i < len; ++i)
        if (strchr(reject, p[i]) && p[i] != 0)
            return i;
    return len;
}

/* vpiexcept.h - exceptions of the platform interface and the last exception
 * of each thread. */
#ifndef VPIEXCEPT_H
#define VPIEXCEPT_H

#include "vpibase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row of a caller's table of message texts for its own codes. */
typedef struct VPI_ERR_MSG {
    int32_t nCode;
    const char* pszText;
} VPI_ERR_MSG;

/* The calling thread's last exception: its code (0 when none), the raising
 * method's name and its text ("" when none); the texts stay valid until the
 * thread's next VpiSetLastException or VpiClearLastException. */
int32_t VpiGetLastExceptionCode(void);
const char* VpiGetLastExceptionMethod(void);
const char* VpiGetLastExceptionText(void);
void VpiClearLastException(void);

#ifdef __cplusplus
}

#include <exception>
#include <string>

/* Raised inside the libraries built on the platform interface: a negative
 * code, the name of the raising method and, optionally, a table of texts for
 * the caller's own codes. Thrown by value (catch by reference); a copy made
 * with new may be released with Delete(). */
class CVpiException : public std::exception {
public:
    CVpiException(int32_t code, const char* method, const VPI_ERR_MSG* table = nullptr, int rows = 0);
    CVpiException(const CVpiException&) = default;
    CVpiException& operator=(const CVpiException&) = default;
    ~CVpiException() override = default;

    int32_t GetCode() const { return m_nCode; }
    const char* GetMethod() const { return m_method.c_str(); }
    /* The text of the code: from the caller's table when it has the code,
     * else the platform's own text, else "Error <code>". */
    const char* GetText() const { return m_text.c_str(); }
    const char* what() const noexcept override { return m_text.c_str(); }
    void Delete() { delete this; }

private:
    int32_t m_nCode;
    std::string m_method;
    std::string m_text;
};

/* Keeps a copy of the exception as the calling thread's last exception. */
void VpiSetLastException(const CVpiException& exception);
void VpiSetLastException(const CVpiException* exception);
/* The calling thread's last exception, or NULL. */
const CVpiException* VpiGetLastException();
#endif

#endif

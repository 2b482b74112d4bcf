// libvoklicu: message resources over ICU resource bundles.
//
// A bundle lives beside this library: <libdir>/<package>/<bundle>/<locale>.res,
// compiled from text with genrb at build time.  The library finds its own
// directory through dladdr, so no environment setting is needed.

#include "voklicu.h"

#include <dlfcn.h>
#include <string.h>

#include <string>
#include <string_view>

#include <unicode/uloc.h>
#include <unicode/ures.h>
#include <unicode/ustring.h>

namespace {

// The directory this library was loaded from, without a trailing '/'.
std::string libraryDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&voklICU_openResource), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  std::string path(info.dli_fname);
  auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// A package or bundle name is one plain path component.
bool plainName(const char *name) {
  if (name == nullptr || *name == '\0')
    return false;
  std::string_view v(name);
  return v != "." && v != ".." && v.find('/') == std::string_view::npos;
}

// Copies at most size - 1 bytes of text into buffer, never splitting a UTF-8
// sequence, and terminates it.  Returns the number of bytes copied.
int32_t copyBounded(const std::string &text, char *buffer, int32_t size) {
  if (size <= 0)
    return 0;
  size_t n = text.size();
  if (n > static_cast<size_t>(size - 1)) {
    n = static_cast<size_t>(size - 1);
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
      --n;
  }
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

}  // namespace

extern "C" VOKLICU_HANDLE voklICU_openResource(const char *package, const char *bundle,
                                               const char *locale, int32_t *status) {
  int32_t dummy = 0;
  if (status == nullptr)
    status = &dummy;
  if (!plainName(package) || !plainName(bundle)) {
    *status = U_ILLEGAL_ARGUMENT_ERROR;
    return nullptr;
  }
  std::string path = libraryDirectory();
  if (path != "/")
    path += '/';
  path += package;
  path += '/';
  path += bundle;
  path += '/';

  UErrorCode err = U_ZERO_ERROR;
  UResourceBundle *res = ures_open(path.c_str(), (locale != nullptr && *locale != '\0') ? locale : nullptr, &err);
  if (U_FAILURE(err)) {
    if (res != nullptr)
      ures_close(res);
    *status = err;
    return nullptr;
  }
  // A fallback to a parent or the root locale is still our bundle.
  *status = U_ZERO_ERROR;
  return res;
}

extern "C" char *voklICU_getCharString(VOKLICU_HANDLE handle, const char *key, char *buffer,
                                       int32_t *size, int32_t *status) {
  int32_t dummy = 0;
  if (status == nullptr)
    status = &dummy;
  int32_t capacity = size != nullptr ? *size : 0;
  if (buffer != nullptr && capacity > 0)
    buffer[0] = '\0';
  if (size != nullptr)
    *size = 0;
  if (handle == nullptr || key == nullptr || buffer == nullptr || capacity <= 0) {
    *status = U_ILLEGAL_ARGUMENT_ERROR;
    return buffer;
  }

  UErrorCode err = U_ZERO_ERROR;
  int32_t ulen = 0;
  const UChar *utext = ures_getStringByKey(static_cast<UResourceBundle *>(handle), key, &ulen, &err);
  if (U_FAILURE(err) || utext == nullptr) {
    *status = U_FAILURE(err) ? err : U_MISSING_RESOURCE_ERROR;
    return buffer;
  }
  int32_t need = 0;
  UErrorCode preflight = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &need, utext, ulen, &preflight);
  std::string text(static_cast<size_t>(need), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(text.data(), need, nullptr, utext, ulen, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) {
    *status = err;
    return buffer;
  }
  int32_t copied = copyBounded(text, buffer, capacity);
  if (size != nullptr)
    *size = copied;
  *status = copied < need ? U_BUFFER_OVERFLOW_ERROR : U_ZERO_ERROR;
  return buffer;
}

extern "C" void voklICU_closeResource(VOKLICU_HANDLE handle) {
  if (handle != nullptr)
    ures_close(static_cast<UResourceBundle *>(handle));
}

extern "C" const char *voklICU_getDefaultLocale(void) { return uloc_getDefault(); }

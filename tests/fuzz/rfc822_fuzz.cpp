// Header lines and RFC 822 messages of libcodexa: a message is taken apart
// into its headers and body; the headers are searched and their parameters
// read; what was taken apart is put together and taken apart again.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxmime.h"
#include "fuzzhelp.h"

namespace {

// Splits a fuzz text into headers and body, runs the header searches and parameter readers over
// the result, then composes the message and splits it again. The entry point owns the header array
// and the body; readHeaders borrows the array and frees what the library hands out for it.
void readHeaders(char** headers, int count) {
  for (int i = 0; i < count; ++i) {
    char* unfolded = nullptr;
    GetHeader(headers[i], &unfolded);
    free(unfolded);
    char *main = nullptr, **names = nullptr, **values = nullptr;
    int n = 0;
    // A header without a colon is parsed from its start, so GetParameters also meets lines that
    // are no proper header.
    const char* colon = strchr(headers[i], ':');
    GetParameters(colon != nullptr ? colon + 1 : headers[i], &main, &names, &values, &n);
    free(main);
    FreeHeaders(names);
    FreeHeaders(values);
    CountParameters(headers[i]);
  }
  const char* names[] = {"Content-Type:", "Content-Length:", "Subject:", "X:"};
  for (const char* name : names) {
    // The last hit is handed back as the starting point, so the search has to move on from it;
    // returning the same index again would loop for ever.
    for (int at = FindHeaderByName(name, headers, count, -1); at >= 0 && at < count;
         at = FindHeaderByName(name, headers, count, at)) {
    }
    char* value = nullptr;
    FindHeaderValue(name, headers, count, &value, -1);
    free(value);
    if (count > 0) {
      char *main = nullptr, *parameter = nullptr;
      FindHeaderAndParameterValue(name, headers, count, &main, -1, "charset", &parameter);
      free(main);
      free(parameter);
    }
  }
  char** copy = CopyHeaders(headers, count);
  FreeHeaders(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzhelp::Text(data, size);
  CountHeaders(text.c_str());

  char** headers = nullptr;
  int count = 0;
  char* body = nullptr;
  int length = DecomposeRFC822Message(text.c_str(), &headers, &count, &body);
  if (headers != nullptr) {
    readHeaders(headers, count);
    if (body != nullptr) {
      // The returned length must be that of the zero-terminated body.
      if (strlen(body) != static_cast<size_t>(length)) abort();
      char* again = nullptr;
      int n = ComposeRFC822MessageEx(headers, count, body, length, &again);
      if (n > 0 && again != nullptr) {
        char** h2 = nullptr;
        int c2 = 0;
        char* b2 = nullptr;
        DecomposeRFC822Message(again, &h2, &c2, &b2);
        // Composing may not lose, join or add a header; the second body is not compared.
        if (h2 == nullptr || c2 != count) abort();
        FreeHeaders(h2);
        free(b2);
      }
      free(again);
    }
  }
  FreeHeaders(headers);
  free(body);
  return 0;
}

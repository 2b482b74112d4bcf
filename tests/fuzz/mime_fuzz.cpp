// MIME entities of libcodexa: objects (with base64 bodies), multipart
// bodies and messages taken apart, and the parts put together again.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxmime.h"
#include "fuzzhelp.h"

// Takes one fuzz text apart as a MIME object, a multipart body and a message, then wraps the raw
// bytes as an attachment. Each of the first three steps composes again what it got if the headers
// and the content both came back, and frees its results before the shared pointers are used anew.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzhelp::Text(data, size);

  char** headers = nullptr;
  int count = 0;
  char* body = nullptr;
  int length = 0;
  DecomposeMIMEObject(text.c_str(), &headers, &count, &body, &length);
  if (body != nullptr && headers != nullptr) {
    char* again = nullptr;
    ComposeMIMEObject(headers, count, body, length, MIME_ENCODING_BASE64, &again);
    free(again);
  }
  FreeHeaders(headers);
  free(body);

  char** parts = nullptr;
  int partCount = 0;
  headers = nullptr;
  count = 0;
  int found = DecomposeMIMEMultipart(text.c_str(), &headers, &count, &parts, &partCount);
  // partCount starts at 0, so a call that finds no parts and leaves it alone must return 0 too.
  if (found != partCount) abort();
  if (parts != nullptr && headers != nullptr) {
    char* again = nullptr;
    ComposeMIMEMultipart(headers, count, parts, partCount, nullptr, &again);
    free(again);
  }
  FreeHeaders(parts);
  FreeHeaders(headers);

  char* entity = nullptr;
  headers = nullptr;
  count = 0;
  DecomposeMIMEMessage(text.c_str(), &headers, &count, &entity);
  if (entity != nullptr && headers != nullptr) {
    char* again = nullptr;
    ComposeMIMEMessage(headers, count, entity, &again);
    free(again);
  }
  FreeHeaders(headers);
  free(entity);

  char* attachment = nullptr;
  const size_t nameEnd = text.find('\n');
  // The first line serves as the attachment's name: "a.txt\nxyz" gives "a.txt". Without a newline
  // the name is empty, not the whole text.
  const std::string name = text.substr(0, nameEnd == std::string::npos ? 0 : nameEnd);
  ComposeMIMEAttachment(text.data(), static_cast<int>(text.size()), name.c_str(), nullptr, &attachment);
  free(attachment);
  return 0;
}

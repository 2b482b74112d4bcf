/*
 * libcodexa: header lines, RFC 822 messages and MIME entities.
 *
 * Texts are zero-terminated.  A header line is the text of one header with
 * its trailing CR LF, held unfolded.  A header array is an array of such
 * strings ended by a null pointer; where a function takes an array and a
 * count, a count of 0 means "up to the null pointer".  Header names are
 * given with their colon ("Content-Type:") and compared ignoring case over
 * the length of the given name.
 *
 * Every string or array returned is allocated with malloc and owned by the
 * caller: free strings with free() and header arrays with FreeHeaders().
 */
#ifndef CODEXA_CXMIME_H
#define CODEXA_CXMIME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Encodings of ComposeMIMEObject. */
#define MIME_ENCODING_NONE 0
#define MIME_ENCODING_BASE64 1
#define MIME_ENCODING_QUOTED_PRINTABLE 2 /* not supported: refused */

/* Header lines. */
int GetHeader(const char *text, char **out);
int CountHeaders(const char *text);
void FreeHeaders(char **headers);
char **CopyHeaders(char **headers, int count);
int IsHeader(const char *line, const char *name);
int FindHeaderByName(const char *name, char **headers, int count, int after);
int FindHeaderValue(const char *name, char **headers, int count, char **out, int after);

/* Parameters of a header value ("main; name=value; name=\"quoted\""). */
int GetParameter(const char *text, char **name, char **value);
int CountParameters(const char *text);
int GetParameters(const char *text, char **mainValue, char ***names, char ***values, int *count);
int FindHeaderAndParameterValue(const char *headerName, char **headers, int count,
                                char **mainValue, int after, const char *parameterName,
                                char **parameterValue);

/* Messages.  The Compose functions return the length of *out (0 with *out
 * null on failure); *out is also zero-terminated. */
int ComposeRFC822MessageEx(char **headers, int count, const char *body, int bodyLength,
                           char **out);
int ComposeRFC822Message(char **headers, int count, const char *body, char **out);
int DecomposeRFC822Message(const char *text, char ***headers, int *count, char **body);
int ComposeMIMEObject(char **headers, int count, const char *body, int bodyLength, int encoding,
                      char **out);
int DecomposeMIMEObject(const char *text, char ***headers, int *count, char **body,
                        int *bodyLength);
int ComposeMIMEMultipart(char **headers, int count, char **parts, int partCount,
                         const char *boundary, char **out);
int DecomposeMIMEMultipart(const char *text, char ***headers, int *count, char ***parts,
                           int *partCount);
int ComposeMIMEMessage(char **headers, int count, const char *message, char **out);
int DecomposeMIMEMessage(const char *text, char ***headers, int *count, char **entity);
int ComposeMIMEAttachment(const char *data, int length, const char *fileName,
                          const char *contentType, char **out);

#ifdef __cplusplus
}
#endif

#endif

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

/* Header lines.
 * GetHeader: bytes of the header at the text (continuation lines included),
 *   0 at the empty line or without a CR LF; *out (when given) = the header
 *   unfolded, each fold replaced by one space.
 * CountHeaders: headers before the empty line or the end.
 * CopyHeaders: a copy of the first count strings (all when 0), or null.
 * IsHeader: 1 when the line begins with the name, ignoring case.
 * FindHeaderByName: index of the next header with the name after index
 *   `after` (-1 to search from the start), or -1.
 * FindHeaderValue: as FindHeaderByName; *out = the text after the name
 *   without leading blanks, its CR LF kept (null when not found). */
int GetHeader(const char *text, char **out);
int CountHeaders(const char *text);
void FreeHeaders(char **headers);
char **CopyHeaders(char **headers, int count);
int IsHeader(const char *line, const char *name);
int FindHeaderByName(const char *name, char **headers, int count, int after);
int FindHeaderValue(const char *name, char **headers, int count, char **out, int after);

/* Parameters of a header value ("main; name=value; name=\"quoted\"").
 * GetParameter: characters consumed by one item; a bare value comes back
 *   in *value with *name null; quoted values lose their quotes and
 *   backslashes.
 * CountParameters: the number of items.
 * GetParameters: *mainValue = the first bare value; the named parameters
 *   fill the two null-terminated arrays; returns their number (-1, all outs
 *   cleared, when memory runs out).  Any out may be null.
 * FindHeaderAndParameterValue: finds the header (count must not be 0);
 *   *mainValue = its main value and *parameterValue = the value of the first
 *   parameter whose name begins with parameterName (ignoring case); without
 *   a main value *mainValue = the whole value.  Returns the index or -1. */
int GetParameter(const char *text, char **name, char **value);
int CountParameters(const char *text);
int GetParameters(const char *text, char **mainValue, char ***names, char ***values, int *count);
int FindHeaderAndParameterValue(const char *headerName, char **headers, int count,
                                char **mainValue, int after, const char *parameterName,
                                char **parameterValue);

/* Messages.  The Compose functions return the length of *out (0 with *out
 * null on failure); *out is also zero-terminated.
 * ComposeRFC822MessageEx: the headers, an empty line, the body, and CR LF
 *   unless the body ends with one.
 * DecomposeRFC822Message: *headers and *count = the headers read; *body (when
 *   given) = a zero-terminated copy of the body, limited by a positive
 *   Content-Length; returns the body length really copied (0 and *body
 *   null without an empty line).
 * ComposeMIMEObject: encoding MIME_ENCODING_BASE64 encodes the body first;
 *   no header is added.
 * DecomposeMIMEObject: as DecomposeRFC822Message; when both body and
 *   bodyLength are given and Content-Transfer-Encoding is base64, the body
 *   is decoded.  Returns the body length.
 * ComposeMIMEMultipart: the parts between boundary delimiters (default
 *   "==:_-+-+-+.+.+-+-+-_:==" for null or empty); no Content-Type is added.
 * DecomposeMIMEMultipart: *parts = zero-terminated copies of the parts
 *   between the delimiters of the Content-Type boundary; returns their
 *   number (0 and no parts for a malformed delimiter line).
 * ComposeMIMEMessage: the given headers, then the message's own, then its
 *   body.
 * DecomposeMIMEMessage: *headers = the headers not beginning "Content-";
 *   *entity = those that do with the body; returns the entity's length.
 * ComposeMIMEAttachment: a base64 entity with Content-Type (contentType,
 *   default application/octet-stream), Content-Transfer-Encoding and
 *   Content-Disposition; a name beginning with "." is an extension given to
 *   a generated name.  Names of 260 bytes or more, types of 256 or more and
 *   line breaks in either are refused. */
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

/*
 * Secrets in texts that the logs show: card commands, adapter and database
 * texts, the echoed command line.  The values of password settings
 * ("password=", "passwd=", "pwd=", "pw="), of password options ("-PW",
 * "-PWD", "-PASSWD", "-PASSWORD", followed by blanks, ':' or '=') and the
 * password of a URL ("//user:password@host") show as "********".
 */
#ifndef QUOR_QUORMASK_H
#define QUOR_QUORMASK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies text into out (size bytes, always terminated) with its secrets
 * masked; returns out. */
char *MaskSecrets(const char *text, char *out, size_t size);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* The text with its secrets masked. */
std::string MaskSecretsText(std::string_view text);
#endif

#endif

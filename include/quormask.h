/*
 * Secrets in texts that the logs show: card commands, adapter and database
 * texts, the echoed command line.  The values of password settings
 * ("password=", "passwd=", "pwd=", "pw="), of password options ("-PW",
 * "-PWD", "-PASSWD", "-PASSWORD", followed by blanks, ':' or '=') and the
 * password of a URL ("//user:password@host") show as "********", and so
 * do the values of secret aliases once they are known (AddMaskedSecret).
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
/* A value that must show nowhere (a secret alias's, as it resolves): from
 * now on every masked text shows "********" in its place.  Values shorter
 * than 4 characters are not taken (they would mask ordinary words); such
 * secrets are kept out by the display forms of the alias resolution. */
void AddMaskedSecret(const char *value);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* The text with its secrets masked: the password settings, options and URL
 * passwords, and the values given to AddMaskedSecret. */
std::string MaskSecretsText(std::string_view text);
#endif

#endif

/*
 * Program exits: the EXIT map function naming a program (a first argument
 * without ".so") runs it without a shell and returns its standard output,
 * with the process helpers exported beside it.
 */
#ifndef QUOR_QUOREXEC_H
#define QUOR_QUOREXEC_H

#include <stdint.h>
#include <sys/types.h>

#include "exitcall.h"
#include "quorio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one program exit: program (words: the program, then arguments of its
 * own) and arguments (more words; or "file=..." for the file form) of the
 * EXIT function, the data at block->pInput (dwInputLen bytes) as the
 * program's last argument, one word as it stands (none when pInput is
 * NULL), or, in the file form, in a private file whose name is the
 * program's last argument; standard input is empty.  1 when it ran and
 * exited with 0: nReturnCode 0 and its output at pResult/dwResultLen (NULL
 * and 0 for none); else 0.  Data that cannot be an argument (a NUL byte,
 * over the system's limit) is refused with its reason in szMessage.
 * nInstance becomes the run's instance number. */
int32_t QuorExit(IOSTATE *io, char *program, char *arguments, EXIT_CALL_BLOCK *block);
/* Starts the words of command (as above) with its standard output on a
 * pipe: the read end, with the child's id in *pid; -1 (and *pid -1). */
int popen_mtsafe(pid_t *pid, const char *command);
/* Waits for the child, closes fd; the child's wait status, or -1. */
int pclose_mtsafe(pid_t pid, int fd);
/* In a child made with fork: writefd becomes the standard output, the pipe
 * ends and every other descriptor above 2 are closed, the command's words
 * are executed; _exit(1) when that fails. */
void DoInChild(int readfd, int writefd, const char *command);
void DoInParent(int fd);
int DDEQuery(void);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* Splits a command text into words without expanding anything: blanks and
 * tabs separate, '...' and "..." group (a backslash in double quotes takes a
 * quote or backslash as it stands), a backslash outside quotes takes the next
 * character.  Appends to words; false for an open quote. */
bool SplitCommandWords(const char *text, std::vector<std::string> &words);
/* Starts words[0] (searched in PATH when it holds no '/') with the words as
 * its arguments, input (or /dev/null when -1) as its standard input and a
 * pipe as its standard output, no other descriptor above 2, an empty signal
 * mask and default signal actions.  The child's id and the pipe's read end
 * in *output; -1 with errno. */
pid_t SpawnCaptured(const std::vector<std::string> &words, int input, int *output);
#endif

#endif

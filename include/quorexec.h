/*
 * Program exits: the EXIT map function naming a program (a first argument
 * without ".so") runs it through the shell and returns its standard output,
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

/* Runs one program exit: program and arguments (the EXIT function's first
 * and second arguments; "file=..." for the file form) are the command text
 * /bin/sh reads, with "$1" after them; the data at block->pInput (dwInputLen
 * bytes, up to a NUL byte in them) is the shell's first positional
 * parameter, never read by the shell itself (no "$1" when there is none);
 * in the file form the parameter is the name of a private file holding the
 * data whole.  Standard input is empty.  1 when it ran and exited with 0:
 * nReturnCode 0 and its output at pResult/dwResultLen (NULL and 0 for
 * none); else 0 with the reason in szMessage (data over the system's
 * limit for one argument is refused).  nInstance becomes the run's
 * instance number. */
int32_t QuorExit(IOSTATE *io, char *program, char *arguments, EXIT_CALL_BLOCK *block);
/* Starts command through /bin/sh -c with its standard output on a pipe
 * (as SpawnCaptured: it ends when the calling thread ends first): the read
 * end, with the child's id in *pid; -1 (and *pid -1). */
int popen_mtsafe(pid_t *pid, const char *command);
/* Waits for the child, closes fd; the child's wait status, or -1. */
int pclose_mtsafe(pid_t pid, int fd);
/* In a child made with fork: writefd becomes the standard output, the pipe
 * ends and every other descriptor above 2 are closed, the command is run
 * through /bin/sh -c; _exit(1) when that fails. */
void DoInChild(int readfd, int writefd, const char *command);
void DoInParent(int fd);
int DDEQuery(void);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* Starts words[0] (searched in PATH when it holds no '/') with the words as
 * its arguments, input (or /dev/null when -1) as its standard input and a
 * pipe as its standard output, no other descriptor above 2, an empty signal
 * mask and default signal actions, under a keeper: the child whose id is
 * returned, leader of the program's process group, which ends as the
 * program ends (its exit status or signal) and ends the whole group with
 * SIGKILL when the calling thread (with it the process) ends first.  The
 * pipe's read end in *output; -1 with errno (also when the program cannot
 * be executed). */
pid_t SpawnCaptured(const std::vector<std::string> &words, int input, int *output);
#endif

#endif

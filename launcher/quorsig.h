// Fatal signals: the handlers of SIGSEGV, SIGABRT, SIGBUS and SIGILL, the
// abort report and the crash log with its stack trace that they leave, the
// abort script they run, and the per-thread alternate signal stack.
#pragma once

#include <signal.h>

extern "C" {

// Fatal signals received by the process (all four handlers count here).
extern int snNumCall;
// The program's name without its directory (quorProgramName).
extern const char* gpszProgramName;

// Sets gpszProgramName from the first command-line word: the part after the
// last '/'; the whole path when it has no '/' or is shorter than 2
// characters; empty when it ends in '/'.  Returns gpszProgramName.
const char* quorProgramName(const char* path);

// sigaction with an empty mask and SA_RESTART (not for SIGALRM); 0 or -1.
int quorSignal(int sig, void (*handler)(int));
// The same for a three-argument handler (SA_SIGINFO).  The four fatal
// signals run their handler on the thread's alternate stack and are not
// blocked while it runs, so that a stack overflow and a fault inside the
// handler are caught too.
int quorSignal2(int sig, void (*handler)(int, siginfo_t*, void*));

// The fatal handlers: abort report, crash log, abort script, then the
// signal's default action ends the process.  A second fatal signal while
// one is handled ends the process with status 1.
void sigSegvHandler(int sig, siginfo_t* info, void* context);
void sigAbortHandler(int sig, siginfo_t* info, void* context);
void sigBusHandler(int sig, siginfo_t* info, void* context);
void sigIllHandler(int sig, siginfo_t* info, void* context);
// Does nothing: a SIGPIPE does not end the process (the write fails with EPIPE).
void sigPipeHandler(int sig);
// Does nothing: a write past the file-size limit fails with EFBIG and is
// reported as the run's write error; the signal would end the launcher.
void sigXfszHandler(int sig);

// Called at the start of every launcher thread: gives the thread an
// alternate signal stack unless it has one already (freed when the thread
// ends), and once per process makes the stack walk ready, so that nothing
// is loaded inside a handler.
void quorRegSigHandlers(void);

// Writes the abort report <home>/ABORT-<pid>.txt, then the stack trace;
// 1 when the calling thread runs a map-run request, else 0.
int quorExceptHandler(const char* signalName, int sig, siginfo_t* info, void* context);
// The same report and stack trace for a process that ends without a signal
// while a run is in progress: `how` ("exit(3) in ...") as its "Ended By: "
// line in place of the signal's.
int quorEndReport(const char* how);
// The crash directory <tmp>/launcher_<pid>, its crash.log with the stack of
// the calling thread, and the abort script <home>/bin/<system>_abort.sh.
// Signal 0 only writes the trace; any other signal also makes the crash
// directory the working directory and restores the signal's default action.
void quorStackTrace(int sig, siginfo_t* info, void* context);
// Writes the stack of the calling thread to fd, one line per frame.
void sun_stack_trace(int fd);

}  // extern "C"

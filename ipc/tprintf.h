#ifndef IPC_TPRINTF_H
#define IPC_TPRINTF_H

// Prints one trace line on standard output: "s : <sec>: ms : <usec>: " and
// the message formatted from `message` and its arguments (cut to 999
// characters). Returns what the final printf returns; never ends the process.
int tprintf(const char* message, ...) __attribute__((format(printf, 1, 2)));

#endif

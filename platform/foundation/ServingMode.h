#pragma once
// The serving mode of the bundle's decoding tools (movieprobe, ldecod), without Qt:
// one process stays loaded and runs request after request, each as one run of the
// tool's own command line, so that the decoders are loaded once per diagnostic
// rather than once per question.
//
// A request on standard input: the working folder of the run, then each argument
// of the command line (without the program name), every field followed by a NUL
// byte, and an empty field after the last. The answer on standard output, once
// the run's output files are written: the run's exit status in decimal and a line
// break. The loop ends at the end of its input. What the run prints for a human
// is discarded.
namespace fsutil {

// Serves requests with `run` (the tool's main) until standard input ends; the
// exit status of the serving process.
int serveRequests(const char* program, int (*run)(int argc, char** argv));

// The fork server's loop (ForkServer.h): standard input is a socket on which each
// message brings two descriptors, a new child's input and output. The child is a
// copy of this process made a child of our parent, so that the parent waits for
// it and signals it as one of its own; it serves requests on those two streams
// as serveRequests does. Each message is answered with the child's pid, or minus
// the error of the fork, as an int. Ends at the end of the input.
int serveForks(const char* program, int (*run)(int argc, char** argv));

}  // namespace fsutil

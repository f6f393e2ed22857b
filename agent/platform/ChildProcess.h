#pragma once

namespace Platform {

// Programs started and waited for from the crash path, where the fault may have left the heap
// and any lock held: only system calls, no allocation, no fork handlers. The child is made with
// vfork() and execve(): fork() takes every heap lock first, and posix_spawn() maps a stack for
// the child, which an exhausted address space refuses.
struct ChildProcess
{
    int pid = -1;
    int input = -1;  // this process's end of the child's standard input, when piped
    int output = -1; // this process's end of the child's standard output, when piped
};

// Starts `program` with `arguments` (argument 0 first, then a null pointer) and this process's
// environment, in `workingDirectory` when that is given, not empty and can be entered, else in
// this process's current directory. The child begins with every caught signal at its default
// and with the fatal signals let through, which the crash path holds back. With
// `pipedChannels` its standard input and output are pipes whose other ends stay with this
// process, which never uses them; otherwise the child shares this process's. False, with nothing
// left running or open, when the program could not be started (missing or not executable
// included).
bool startChildProcess(const char* program, char* const arguments[], const char* workingDirectory,
                       bool pipedChannels, ChildProcess* child);

// Waits up to `timeoutMs` for the child to end and reaps it. True when it has ended.
bool waitForChildProcess(const ChildProcess& child, int timeoutMs);

// Kills the child when it still runs, reaps it, and closes this process's ends of its channels.
void releaseChildProcess(ChildProcess* child);

} // namespace Platform

#pragma once

#include "CrashSignals.h"
#include "FixedText.h"

#include <cstddef>

namespace Platform {

// Our own crash dump: a plain-text file, written from inside the fatal-signal handler with
// async-signal-safe calls only (open, write, read, close, lstat, unlink, clock_gettime, and an
// unwinder and symbol lookup that take no lock) and buffers reserved in advance, so that it also
// comes out when the heap is damaged or another thread holds a lock. Format, one item per line:
//
//   KrvaLicensingAgent crash dump 1
//   signal: <number> <name>            e.g. "signal: 11 SIGSEGV"; name "unknown" otherwise
//   code: <si_code>                    decimal, may be negative
//   address: 0x<16 hex digits>         the faulting address, or "address: unknown"
//   process: <pid>
//   thread: <kernel thread id>         the faulting thread
//   backtrace:
//   <frames>                           one per line, innermost first, as backtrace_symbols_fd
//                                      writes them (FrameSymbols.h); the crash path's own frames
//                                      come first
//   maps:
//   <the text of /proc/self/maps>
//   end
//
// The writer cannot promise: frames past the 128th, names of functions that are not
// exported (they appear as module+offset), a backtrace through code without unwind tables,
// or any content when the temporary directory is not writable.

// Does, outside any handler, what the first backtrace would otherwise do lazily (loading the
// unwinder). Called by installCrashSignals().
void prepareCrashDump();

// Writes "<temporary directory>/<name>" with its NUL into `buffer`: TMPDIR, or "/tmp" when
// it is unset or empty, without trailing "/"; links are not resolved. False when it does not
// fit. Async-signal-safe as long as no other thread changes the environment.
bool tempFilePath(const char* name, char* buffer, std::size_t size);

// Writes the dump into a file of this process's own, readable by its owner only, and puts the
// path it wrote, with its NUL, into `written` (an empty text when none was written). The file is
// `path` created anew: an older file or symbolic link of that name that belongs to this
// process's user is removed first (a link is never followed). When the path cannot be taken,
// because another user's file or a directory is there or the name is taken again meanwhile, the
// dump goes beside it under a name of its own, "<stem>-<pid>-<tag><extension>", never replacing
// anything. False when no file could be created, or its path does not fit `written`.
bool writeCrashDump(const char* path, const CrashInfo& info, char* written, std::size_t size);

// The dump's path as a report names it, appended to `text`: `written`, the file this process
// wrote; while that is empty, where a dump would go (`name` in the temporary directory), or
// nothing when something is there already, which this process did not write. Absolute and
// cleaned; nothing when it does not fit. Async-signal-safe.
void appendReportedDumpPath(FixedText& text, const char* written, const char* name);

} // namespace Platform

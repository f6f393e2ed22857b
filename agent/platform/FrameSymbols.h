#pragma once

namespace Platform {

// Writes one line per frame address to `fd`, exactly as glibc's backtrace_symbols_fd() writes
// them: "<object>(<symbol>+0x<offset>)[0x<address>]", "<object>(+0x<offset from the load
// bias>)[0x<address>]" when no exported symbol covers the address, "<object>[0x<address>]" when
// the object is not relocated either, and "[0x<address>]" outside every object.
//
// Unlike backtrace_symbols_fd(), it takes no lock: the dynamic loader's lock is held by any
// thread inside dlopen(), which may itself wait for what the crash holds. Objects are found with
// _dl_find_object(), which locks nothing, and symbols in their dynamic symbol tables, searched
// the way the loader's own dladdr() searches them. Async-signal-safe.
void writeFrameSymbols(void* const* frames, int count, int fd);

} // namespace Platform

#include "FrameSymbols.h"

#include "FixedText.h"

#include <cerrno>
#include <cstdint>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/uio.h>

namespace Platform {

namespace {

// What the loader would say of an address: its object, and the nearest exported symbol.
struct AddressInfo
{
    const char* file = nullptr;
    ElfW(Addr) loadBias = 0;
    const char* symbol = nullptr; // null: none covers the address
    ElfW(Addr) symbolAddress = 0;
};

// The dynamic section of an object.
struct DynamicTables
{
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    ElfW(Xword) stringsSize = 0;
    const std::uint32_t* gnuHash = nullptr;
    const ElfW(Word)* sysvHash = nullptr;
};

// The loader relocates the addresses of a writable dynamic section in place; a read-only one
// (the vDSO's) keeps them relative to the load bias. An object's own offsets lie far below its
// load bias, which is where the system put it.
ElfW(Addr) tableAddress(const link_map* map, ElfW(Addr) value)
{
    return value < map->l_addr ? value + map->l_addr : value;
}

DynamicTables dynamicTables(const link_map* map)
{
    DynamicTables tables;
    for (const ElfW(Dyn)* entry = map->l_ld; entry && entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB:
            tables.symbols = reinterpret_cast<const ElfW(Sym)*>(tableAddress(map, entry->d_un.d_ptr));
            break;
        case DT_STRTAB:
            tables.strings = reinterpret_cast<const char*>(tableAddress(map, entry->d_un.d_ptr));
            break;
        case DT_STRSZ:
            tables.stringsSize = entry->d_un.d_val;
            break;
        case DT_GNU_HASH:
            tables.gnuHash = reinterpret_cast<const std::uint32_t*>(tableAddress(map, entry->d_un.d_ptr));
            break;
        case DT_HASH:
            tables.sysvHash = reinterpret_cast<const ElfW(Word)*>(tableAddress(map, entry->d_un.d_ptr));
            break;
        default:
            break;
        }
    }
    return tables;
}

// The loader's test: the symbol starts at or before the address and covers it (or starts exactly
// there, when it has no size), and lies after the best match so far.
bool covers(const link_map* map, const ElfW(Sym)& symbol, const ElfW(Sym)* best, ElfW(Addr) address)
{
    const ElfW(Addr) start = map->l_addr + symbol.st_value;
    if (address < start)
        return false;
    const bool exact = (symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0) && address == start;
    if (!exact && address >= start + symbol.st_size)
        return false;
    return !best || best->st_value < symbol.st_value;
}

bool isCandidate(const ElfW(Sym)& symbol, const DynamicTables& tables)
{
    return (symbol.st_shndx != SHN_UNDEF || symbol.st_value != 0) && symbol.st_shndx != SHN_ABS
           && (symbol.st_info & 0xf) != STT_TLS && symbol.st_name < tables.stringsSize;
}

const ElfW(Sym)* nearestSymbol(const link_map* map, const DynamicTables& tables, ElfW(Addr) address)
{
    if (!tables.symbols || !tables.strings)
        return nullptr;
    const ElfW(Sym)* best = nullptr;
    if (tables.gnuHash) {
        // Every symbol that the hash table lists, bucket by bucket, in the loader's order: of
        // symbols at the same address, the first one seen wins.
        const std::uint32_t bucketCount = tables.gnuHash[0];
        const std::uint32_t firstSymbol = tables.gnuHash[1];
        const std::uint32_t bloomSize = tables.gnuHash[2];
        const std::uint32_t* buckets =
            tables.gnuHash + 4 + bloomSize * (sizeof(ElfW(Addr)) / sizeof(std::uint32_t));
        const std::uint32_t* chains = buckets + bucketCount;
        for (std::uint32_t bucket = 0; bucket < bucketCount; ++bucket) {
            std::uint32_t index = buckets[bucket];
            if (index == 0 || index < firstSymbol)
                continue;
            for (;;) {
                const ElfW(Sym)& symbol = tables.symbols[index];
                if (isCandidate(symbol, tables) && covers(map, symbol, best, address))
                    best = &symbol;
                if (chains[index - firstSymbol] & 1)
                    break;
                ++index;
            }
        }
        return best;
    }

    // Without it, every symbol that the old hash table counts, or up to the string table, which
    // usually follows the symbols.
    const ElfW(Sym)* end = tables.sysvHash ? tables.symbols + tables.sysvHash[1]
                                           : reinterpret_cast<const ElfW(Sym)*>(tables.strings);
    for (const ElfW(Sym)* symbol = tables.symbols; symbol < end; ++symbol) {
        // The same fields in both classes of ELF.
        const unsigned char binding = symbol->st_info >> 4;
        const unsigned char visibility = symbol->st_other & 0x3;
        if ((binding == STB_GLOBAL || binding == STB_WEAK)
            && visibility != STV_HIDDEN && visibility != STV_INTERNAL
            && isCandidate(*symbol, tables) && covers(map, *symbol, best, address))
            best = symbol;
    }
    return best;
}

bool lookUp(void* address, AddressInfo* info)
{
    dl_find_object found {};
    if (::_dl_find_object(address, &found) != 0 || !found.dlfo_link_map)
        return false;
    const link_map* map = found.dlfo_link_map;
    // The program itself has no name of its own in the loader's list; dladdr() names it as it
    // was started.
    info->file = map->l_name && *map->l_name ? map->l_name : program_invocation_name;
    info->loadBias = map->l_addr;
    const DynamicTables tables = dynamicTables(map);
    const ElfW(Sym)* symbol = nearestSymbol(map, tables, reinterpret_cast<ElfW(Addr)>(address));
    if (symbol) {
        info->symbol = tables.strings + symbol->st_name;
        info->symbolAddress = map->l_addr + symbol->st_value;
    }
    return true;
}

void writeLine(int fd, void* frame)
{
    char offset[24];
    char address[24];
    FixedText addressText(address, sizeof address);
    addressText.append("[0x").appendHex(reinterpret_cast<ElfW(Addr)>(frame));

    iovec pieces[8];
    int count = 0;
    const auto add = [&pieces, &count](const char* text, std::size_t length) {
        pieces[count].iov_base = const_cast<char*>(text);
        pieces[count].iov_len = length;
        ++count;
    };

    AddressInfo info;
    if (lookUp(frame, &info) && info.file && *info.file) {
        add(info.file, textLength(info.file));
        if (info.symbol || info.loadBias != 0) {
            add("(", 1);
            if (info.symbol)
                add(info.symbol, textLength(info.symbol));
            const ElfW(Addr) base = info.symbol ? info.symbolAddress : info.loadBias;
            const ElfW(Addr) at = reinterpret_cast<ElfW(Addr)>(frame);
            add(at >= base ? "+0x" : "-0x", 3);
            FixedText difference(offset, sizeof offset);
            difference.appendHex(at >= base ? at - base : base - at);
            add(difference.text(), difference.length());
            add(")", 1);
        }
    }
    add(addressText.text(), addressText.length());
    add("]\n", 2);

    while (::writev(fd, pieces, count) < 0 && errno == EINTR) {
    }
}

} // namespace

void writeFrameSymbols(void* const* frames, int count, int fd)
{
    for (int i = 0; i < count; ++i)
        writeLine(fd, frames[i]);
}

} // namespace Platform

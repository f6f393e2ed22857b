// A library with only the old ELF hash table, as some outside libraries still come: its symbols
// are found another way.

extern "C" {

int sysvHashFirst(int value)
{
    return value * 3 + 1;
}

__attribute__((visibility("hidden"))) int sysvHashHidden(int value)
{
    return value * 5 + 2;
}

int sysvHashLast(int value)
{
    return sysvHashHidden(value) + sysvHashFirst(value);
}

int sysvHashData[64] = {1};

} // extern "C"

#include "CpuLoad.h"

#include <algorithm>

#include <sched.h>

namespace {

// The cores this process may run on, which under taskset are fewer than the machine's.
int usableCores()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0)
        return std::max(1, CPU_COUNT(&cores));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

CpuLoad::CpuLoad()
{
    for (int i = 0, cores = usableCores(); i < cores; ++i) {
        spinners.emplace_back([this] {
            while (!stopped.load(std::memory_order_relaxed)) {
            }
        });
    }
}

CpuLoad::~CpuLoad()
{
    stopped = true;
    for (std::thread& spinner : spinners)
        spinner.join();
}

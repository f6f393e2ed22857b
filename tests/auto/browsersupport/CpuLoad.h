#pragma once

#include <atomic>
#include <thread>
#include <vector>

// Keeps every core of the machine busy while it lives, as on a loaded desktop.
class CpuLoad
{
public:
    CpuLoad();
    ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::atomic<bool> stopped{false};
    std::vector<std::thread> spinners;
};

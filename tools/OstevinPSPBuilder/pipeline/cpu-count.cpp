/*
 * How many CPUs this process may use: those its affinity mask allows
 * (taskset, cpusets), fewer when a CPU quota of its control group (a
 * container's CPU limit) grants less time than that.
 */
#include "build-runs.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ostevin {

namespace {

/* The CPUs in the affinity mask; 0 when it cannot be read. */
unsigned affinity_cpus() {
    /* The mask grows until it holds every CPU the kernel knows of. */
    for (int ncpus = 1024; ncpus <= (1 << 20); ncpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(ncpus);
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(ncpus);
        CPU_ZERO_S(size, set);
        const int ok = sched_getaffinity(0, size, set);
        const int count = ok == 0 ? CPU_COUNT_S(size, set) : 0;
        const int err = errno;
        CPU_FREE(set);
        if (ok == 0) return static_cast<unsigned>(count);
        if (err != EINVAL) return 0;
    }
    return 0;
}

/* The CPUs' worth of time the cgroup v2 quota of this process grants; 0
 * when there is none. */
unsigned quota_cpus() {
    std::ifstream cgroup("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(cgroup, line)) {
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    }
    if (path.empty() || path.find("..") != std::string::npos) return 0;
    std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
    std::string text;
    std::getline(max, text);
    return cpu_max_cpus(text);
}

}  // namespace

unsigned cpu_max_cpus(const std::string &text) {
    std::istringstream fields(text);
    std::string quota, rest;
    double period = 0;
    if (!(fields >> quota >> period) || quota == "max" || !(period > 0) || fields >> rest) return 0;
    char *end = nullptr;
    const double q = std::strtod(quota.c_str(), &end);
    if (*end || !(q > 0) || !std::isfinite(q / period)) return 0;
    return static_cast<unsigned>(std::clamp(std::ceil(q / period), 1.0, 1024.0));
}

unsigned default_jobs() {
    unsigned n = affinity_cpus();
    if (n == 0) n = std::thread::hardware_concurrency();
    if (const unsigned q = quota_cpus()) n = std::min(n ? n : q, q);
    return std::clamp(n, 1u, 1024u);
}

}  // namespace ostevin

// Support for the benchmarks that run the engine as a child process: the
// processor time its threads have used.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

// The run time of the threads of process PID so far, in seconds (-1 when
// unknown). Threads that ended are not counted: the engine keeps its
// threads for the whole run.
inline double engine_cpu_seconds(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (!d) return -1;
    unsigned long long total = 0;
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] == '.') continue;
        FILE *f = fopen((task + "/" + de->d_name + "/schedstat").c_str(), "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1) total += ns;
        fclose(f);
    }
    closedir(d);
    return (double)total / 1e9;
}

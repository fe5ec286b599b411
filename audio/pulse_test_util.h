// Test support: a private PulseAudio server as the dsound back end's peer:
// its own home, runtime and configuration directories and socket, a null
// sink "orvik_sink" as default sink and a 440 Hz sine source "orvik_sine"
// as default source; pactl and parec run against it with env().
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

struct PulseTestServer {
    std::string dir, socket;
    bool running = false;

    // The Debian packages pulseaudio and pulseaudio-utils.
    static bool programs_available()
    {
        return system("command -v pulseaudio >/dev/null 2>&1 && command -v parec >/dev/null 2>&1 && "
                      "command -v pactl >/dev/null 2>&1") == 0;
    }

    // The variables that point a client at the server, for a shell command.
    std::string env() const
    {
        return "HOME='" + dir + "' XDG_RUNTIME_DIR='" + dir + "/run' XDG_CONFIG_HOME='" + dir +
               "/cfg' PULSE_SERVER='unix:" + socket + "' ";
    }

    // Starts the server with its files in DIR and its socket at SOCKET;
    // false when it did not start. A daemonizing server returns once it is
    // ready (or has failed).
    bool start(const std::string &dir_, const std::string &socket_)
    {
        dir = dir_;
        socket = socket_;
        std::string where = socket.substr(0, socket.rfind('/'));
        std::string cmd = "mkdir -p '" + dir + "/run' '" + where + "' && " + env() +
                          "pulseaudio -n --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes "
                          "--disable-shm=yes --log-target=file:'" + dir + "/pulse.log' "
                          "-L 'module-native-protocol-unix socket=" + socket + " auth-anonymous=1' "
                          "-L 'module-null-sink sink_name=orvik_sink' "
                          "-L 'module-sine-source frequency=440 source_name=orvik_sine' && " +
                          env() + "pactl set-default-sink orvik_sink && " + env() +
                          "pactl set-default-source orvik_sine";
        running = system(cmd.c_str()) == 0;
        return running;
    }

    // Ends the server; false when it did not answer.
    // The server has left once `pactl exit` returns only when its process
    // is gone too: until then it still writes into its directory, which a
    // test removes next.
    bool stop()
    {
        if (!running) return true;
        running = false;
        const long pid = server_pid();
        const bool answered = system((env() + "pactl exit >/dev/null 2>&1").c_str()) == 0;
        if (pid > 0) {
            for (int i = 0; i < 3000 && alive(pid); ++i) usleep(10000);
        }
        return answered;
    }

    // The daemon's pid from its pid file, 0 when there is none.
    long server_pid() const
    {
        FILE *f = fopen((dir + "/run/pulse/pid").c_str(), "r");
        if (!f) return 0;
        long pid = 0;
        if (fscanf(f, "%ld", &pid) != 1) pid = 0;
        fclose(f);
        return pid;
    }

    // True while PID runs (an unreaped zombie has left already).
    static bool alive(long pid)
    {
        FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f) return false;
        char buf[512] = {};
        const size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        const std::string stat(buf, n);
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // What pactl prints for ARGS.
    std::string pactl(const std::string &args) const
    {
        std::string out;
        FILE *p = popen((env() + "pactl " + args).c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
};

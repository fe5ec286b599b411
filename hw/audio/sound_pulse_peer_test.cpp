// The dsound back end against a private PulseAudio server (own runtime
// directory and socket; a null sink as default sink, a 440 Hz sine source
// as default source): the PC speaker's 1 kHz tone reaches the sink's
// monitor as recorded by parec, and an explicit dsound definition without
// a reachable server stops start-up with the driver's error.
//
// The virtual clock is stepped 10 ms each time the monitor has delivered
// 10 ms of sound, so the engine plays at the pace the server consumes; the
// tone's frequency is taken from the spacing of its zero crossings, which
// a dropout of the real-time stream on a loaded host does not move.
// Skipped when the server programs (pulseaudio, pulseaudio-utils) are not
// installed or the server does not start.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

bool have_program(const char *name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

class PulsePeer : public YtestEngineFixture {
protected:
    void SetUp() override
    {
        YtestEngineFixture::SetUp();
        if (!have_program("pulseaudio") || !have_program("parec") || !have_program("pactl")) {
            GTEST_SKIP() << "no PulseAudio server programs (Debian packages pulseaudio, pulseaudio-utils)";
        }
        server_ = "unix:" + dir_ + "/pulse.sock";
        env_ = "HOME='" + dir_ + "' XDG_RUNTIME_DIR='" + dir_ + "/run' XDG_CONFIG_HOME='" + dir_ +
               "/cfg' PULSE_SERVER='" + server_ + "' ";
        // A daemonizing server returns once it is ready (or has failed).
        std::string start = "mkdir -p '" + dir_ + "/run' && " + env_ +
                            "pulseaudio -n --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes "
                            "--disable-shm=yes --log-target=file:'" + dir_ + "/pulse.log' "
                            "-L 'module-native-protocol-unix socket=" + dir_ + "/pulse.sock auth-anonymous=1' "
                            "-L 'module-null-sink sink_name=orvik_sink' "
                            "-L 'module-sine-source frequency=440 source_name=orvik_sine' && " +
                            env_ + "pactl set-default-sink orvik_sink && " + env_ +
                            "pactl set-default-source orvik_sine";
        if (system(start.c_str()) != 0) {
            GTEST_SKIP() << "the PulseAudio server did not start";
        }
        running_ = true;
    }
    void TearDown() override
    {
        if (parec_) {
            kill(parec_pid_, SIGTERM);
            waitpid(parec_pid_, nullptr, 0);
            fclose(parec_);
        }
        if (running_) {
            std::string stop = env_ + "pactl exit >/dev/null 2>&1";
            EXPECT_EQ(system(stop.c_str()), 0);
        }
        YtestEngineFixture::TearDown();
    }

    std::string server_, env_;
    bool running_ = false;
    FILE *parec_ = nullptr;
    pid_t parec_pid_ = -1;

    // Starts the recorder on the sink's monitor; its output is parec_.
    bool start_parec()
    {
        std::string rec = "exec env " + env_ +
                          "parec -d orvik_sink.monitor --raw --format=s16le --rate=44100 --channels=1 "
                          "--latency-msec=10";
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        parec_pid_ = fork();
        if (parec_pid_ == 0) {
            dup2(p[1], 1);
            execl("/bin/sh", "sh", "-c", rec.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        parec_ = fdopen(p[0], "r");
        return parec_pid_ > 0 && parec_;
    }
};

TEST_F(PulsePeer, PcSpeakerToneReachesTheSinkMonitor)
{
    ASSERT_TRUE(start_parec());
    setenv("PULSE_SERVER", server_.c_str(), 1);
    bool ok = start({"-machine", "pc-i440fx-11.1,pcspk-audiodev=p0", "-vga", "none", "-nodefaults", "-accel",
                     "ytest", "-m", "64", "-audiodev", "dsound,id=p0,in.voices=0"});
    unsetenv("PULSE_SERVER");
    ASSERT_TRUE(ok) << errors_;
    // PIT channel 2, mode 3, count 1193 (1000 Hz); gate and data on.
    for (const char *c : {"outb 0x43 0xb6", "outb 0x42 0xa9", "outb 0x42 0x04", "outb 0x61 0x03"}) {
        ASSERT_EQ(cmd(c), "OK");
    }
    // Three seconds of the monitor, the clock following it.
    std::vector<int16_t> pcm;
    size_t stepped = 0;
    while (pcm.size() < 3 * 44100) {
        int16_t buf[441];
        size_t n = fread(buf, 2, 441, parec_);
        ASSERT_GT(n, 0u) << "parec ended";
        pcm.insert(pcm.end(), buf, buf + n);
        while (stepped + 441 <= pcm.size()) {
            ASSERT_EQ(cmd("clock_step 10000000").rfind("OK", 0), 0u);
            stepped += 441;
        }
    }
    // The period from the spacing of rising zero crossings, leaving out
    // the spacings a dropout of the host's real-time stream disturbed (a
    // loaded host may underrun the sink now and then).
    std::vector<size_t> rises;
    for (size_t i = 1; i < pcm.size(); i++) {
        if (pcm[i - 1] < 0 && pcm[i] >= 0) rises.push_back(i);
    }
    size_t periods = 0, span = 0;
    for (size_t k = 1; k < rises.size(); k++) {
        size_t d = rises[k] - rises[k - 1];
        if (d >= 40 && d <= 50) {
            periods++;
            span += d;
        }
    }
    ASSERT_GE(periods, 500u) << "less than half a second of the tone";
    double hz = 44100.0 * (double)periods / (double)span;
    EXPECT_NEAR(hz, 1000.0, 10.0);
    // Its level: the square wave's plateaus come through near full scale.
    int peak = 0;
    for (int16_t v : pcm) peak = std::max(peak, abs((int)v));
    EXPECT_GT(peak, 8000);
}

TEST_F(PulsePeer, ExplicitDsoundWithoutAServerStopsStartUp)
{
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/nothing-here.sock").c_str(), 1);
    bool connected = start({"-machine", "pc-i440fx-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                            "64", "-audiodev", "dsound,id=p0,in.voices=0"});
    unsetenv("PULSE_SERVER");
    if (connected) {
        // The engine connects before it creates the back ends, then ends.
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) errors_.append(buf, (size_t)n);
    }
    EXPECT_NE(errors_.find("Could not create DirectSound instance: "), std::string::npos) << errors_;
}

}  // namespace

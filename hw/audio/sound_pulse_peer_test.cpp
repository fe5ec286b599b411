// The dsound back end against a private PulseAudio server (own runtime
// directory and socket; a null sink as default sink, a 440 Hz sine source
// as default source): the PC speaker's 1 kHz tone reaches the sink's
// monitor as recorded by parec, as sox measures it on the file written
// directly; the default back end is dsound while a server is there; an
// explicit dsound definition without a reachable server stops start-up
// with the driver's error.
//
// The virtual clock is stepped 10 ms each time the monitor has delivered
// 10 ms of sound, so the engine plays at the pace the server consumes, a
// second ahead of it (the stream's buffer): the engine would have to stall
// for a second for the sink to run dry.
// Skipped when the server programs (pulseaudio, pulseaudio-utils) or sox
// are not installed or the server does not start.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/pulse_test_util.h"
#include "audio/sox_test_util.h"
#include "system/engine_test_util.h"
#include "system/ytest_engine_util.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

class PulsePeer : public YtestEngineFixture {
protected:
    void SetUp() override
    {
        YtestEngineFixture::SetUp();
        if (!PulseTestServer::programs_available()) {
            GTEST_SKIP() << "no PulseAudio server programs (Debian packages pulseaudio, pulseaudio-utils)";
        }
        if (!pulse_.start(dir_, dir_ + "/pulse.sock")) GTEST_SKIP() << "the PulseAudio server did not start";
        server_ = "unix:" + pulse_.socket;
        env_ = pulse_.env();
    }
    void TearDown() override
    {
        if (parec_) {
            kill(parec_pid_, SIGTERM);
            waitpid(parec_pid_, nullptr, 0);
            fclose(parec_);
        }
        EXPECT_TRUE(pulse_.stop());
        YtestEngineFixture::TearDown();
    }

    PulseTestServer pulse_;
    std::string server_, env_;
    FILE *parec_ = nullptr;
    pid_t parec_pid_ = -1;

    std::string record_tone(bool dsound);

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

// Records the PC speaker's 1 kHz tone (PIT channel 2, mode 3, count 1193)
// for two seconds from its first sound on; DSOUND picks the dsound back
// end (recorded from the sink's monitor), else the wav back end writes the
// file itself. The WAV file written for sox.
std::string PulsePeer::record_tone(bool dsound)
{
    std::string wav = dir_ + (dsound ? "/monitor.wav" : "/direct.wav");
    std::string audiodev = dsound ? "dsound,id=p0,in.voices=0,out.buffer-length=1000000"
                                  : "wav,id=p0,path=" + wav;
    if (dsound && !start_parec()) return "";
    setenv("PULSE_SERVER", server_.c_str(), 1);
    bool ok = start({"-machine", "pc-i440fx-11.1,pcspk-audiodev=p0", "-vga", "none", "-nodefaults", "-accel",
                     "ytest", "-m", "64", "-audiodev", audiodev});
    unsetenv("PULSE_SERVER");
    EXPECT_TRUE(ok) << errors_;
    if (!ok) return "";
    for (const char *c : {"outb 0x43 0xb6", "outb 0x42 0xa9", "outb 0x42 0x04", "outb 0x61 0x03"}) {
        EXPECT_EQ(cmd(c), "OK");
    }
    if (!dsound) {
        // The tone from its first sample on: 2.1 s, cut to 2 s below.
        for (int i = 0; i < 210; i++) clock_step(10000000);
        end_engine(SIGTERM);
        std::string cut = dir_ + "/direct-2s.wav";
        EXPECT_EQ(system(("sox '" + wav + "' '" + cut + "' trim 0 2").c_str()), 0);
        return cut;
    }
    // The clock is stepped 10 ms each time the monitor has delivered 10 ms,
    // so the engine's passes follow the server's pace; the stream's second
    // of buffer keeps the sink fed between them.
    std::vector<int16_t> pcm;
    size_t stepped = 0, onset = SIZE_MAX;
    while (onset == SIZE_MAX || pcm.size() < onset + 2 * 44100) {
        int16_t buf[441];
        size_t n = fread(buf, 2, 441, parec_);
        EXPECT_GT(n, 0u) << "parec ended";
        if (!n) return "";
        pcm.insert(pcm.end(), buf, buf + n);
        while (stepped + 441 <= pcm.size()) {
            EXPECT_EQ(cmd("clock_step 10000000").rfind("OK", 0), 0u);
            stepped += 441;
        }
        for (size_t i = pcm.size() - n; onset == SIZE_MAX && i < pcm.size(); i++) {
            if (abs((int)pcm[i]) > 1000) onset = i;
        }
    }
    std::string raw = dir_ + "/monitor.raw";
    FILE *f = fopen(raw.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    EXPECT_EQ(fwrite(pcm.data() + onset, 2, 2 * 44100, f), 2u * 44100);
    fclose(f);
    EXPECT_EQ(system(("sox -t raw -r 44100 -e signed -b 16 -c 1 '" + raw + "' '" + wav + "'").c_str()), 0);
    return wav;
}

// The same tone through the wav back end and through the server: sox finds
// the frequency within 1%, the level of the direct file within 1 dB, and no
// 50 ms window of the two seconds below -40 dB.
TEST_F(PulsePeer, PcSpeakerToneReachesTheSinkMonitor)
{
    if (!sox_available()) GTEST_SKIP() << "no sox (Debian package sox)";
    std::string direct = record_tone(false);
    ASSERT_FALSE(direct.empty());
    SoxMeasure ref = sox_measure(direct, 1000);
    ASSERT_TRUE(ref.ok) << ref.text;
    EXPECT_NEAR(ref.hz, 1000.0, 10.0) << ref.text;
    EXPECT_GT(ref.trough_db, -40.0) << ref.text;
    stop_engine();
    std::string monitor = record_tone(true);
    ASSERT_FALSE(monitor.empty());
    SoxMeasure m = sox_measure(monitor, 1000);
    ASSERT_TRUE(m.ok) << m.text;
    EXPECT_NEAR(m.hz, 1000.0, 10.0) << m.text;
    EXPECT_NEAR(m.rms_db, ref.rms_db, 1.0) << m.text << "\n" << ref.text;
    EXPECT_GT(m.trough_db, -40.0) << m.text;
}

// Without -audiodev a sound card takes the default back end: dsound
// while a server is reachable (the engine is one of the server's clients,
// under its machine name), "none" without one ("#default" in both cases).
TEST_F(PulsePeer, TheDefaultBackEndIsDsoundWhileAServerIsThere)
{
    setenv("PULSE_SERVER", server_.c_str(), 1);
    bool ok = start({"-machine", "pc-i440fx-11.1", "-name", "sound-peer-vm", "-vga", "none", "-nodefaults",
                     "-accel", "ytest", "-m", "64", "-device", "AC97"});
    unsetenv("PULSE_SERVER");
    ASSERT_TRUE(ok) << errors_;
    // Answered from the main loop, once the machine (and its card) exists.
    in("inb", 0x61);
    std::string clients = pulse_.pactl("list clients");
    EXPECT_NE(clients.find("application.name = \"sound-peer-vm\""), std::string::npos) << clients;
    stop_engine();

    setenv("PULSE_SERVER", ("unix:" + dir_ + "/nothing-here.sock").c_str(), 1);
    int status = -1;
    std::string out = engine_run_batch(
        {"-machine", "pc-i440fx-11.1", "-vga", "none", "-nodefaults", "-m", "64", "-S", "-device", "AC97", "-ymp",
         "stdio"},
        "{\"execute\": \"ymp_capabilities\"}\n" + engine_hmp_request("wavcapture " + dir_ + "/d.wav #default") +
            "\n" + engine_hmp_request("info capture") + "\n{\"execute\": \"quit\"}\n",
        &status);
    unsetenv("PULSE_SERVER");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[0]: Capturing audio(44100,16,2) to " + dir_ + "/d.wav"), std::string::npos) << out;
}

// The guest kernel's snd-hda-intel (intel-hda with hda-duplex) and
// snd-intel8x0 (AC97) record one second each from the server's 440 Hz
// sine source through the dsound back end's capture side: 880 sign changes,
// within 2%. The server delivers in real time, so the guest's clock follows
// real time while the guest waits (icount with sleep=on): a clock that
// raced ahead while the guest waits for data would run out the kernel's
// capture time-out (ten seconds of guest time) during an ordinary stall of
// a loaded server, and the read would end short.
TEST_F(PulsePeer, GuestRecordsTheSineSourceOverHdaAndAc97)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) GTEST_SKIP() << "no pc-i440fx board in this build";
    GUEST_KIT_OR_SKIP(kit);
    setenv("PULSE_SERVER", server_.c_str(), 1);
    GuestKitBoot boot{machine,
                      {"-m", "256", "-icount", "shift=0,sleep=on", "-audiodev", "dsound,id=p0", "-device",
                       "intel-hda,addr=4", "-device", "hda-duplex,audiodev=p0", "-device", "AC97,addr=5,audiodev=p0"},
                      "orvik.check=sound-record orvik.soundcards=2",
                      "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    unsetenv("PULSE_SERVER");
    ASSERT_TRUE(f.done) << f.tail();
    for (const std::string &e : f.errors) ADD_FAILURE() << e << "\n" << f.tail();
    for (int n = 0; n < 2; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(f.fact("recorded-" + std::to_string(n)), "8000");
        int crossings = atoi(f.fact("crossings-" + std::to_string(n)).c_str());
        EXPECT_NEAR(crossings, 880, 880 * 0.02) << f.section_text("rec-" + std::to_string(n));
    }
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

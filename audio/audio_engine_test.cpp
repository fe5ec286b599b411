// The audio options and commands as a user drives the engine: the driver
// and model lists of -audiodev help and -audio model=help, query-audiodevs,
// and the monitor's wavcapture, info capture and stopcapture recording the
// PC speaker's tone into files whose headers soxi reads as asked.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "audio/sox_test_util.h"
#include "system/engine_test_util.h"
#include "system/ytest_migrate_util.h"

namespace {

struct HelpCase {
    const char *name;
    std::vector<std::string> args;
    const char *out;
};

const HelpCase kHelp[] = {
    {"audiodev_help", {"-audiodev", "help"}, "Available audio drivers:\nnone\ndsound\nwav\n"},
    {"audiodev_question", {"-audiodev", "?"}, "Available audio drivers:\nnone\ndsound\nwav\n"},
    {"audio_model_help",
     {"-audio", "model=help"},
     "Valid audio device model names:\n"
     "virtio      Virtio Sound\n"
     "sb16        Creative Sound Blaster 16\n"
     "hda         Intel HD Audio\n"
     "gus         Gravis Ultrasound GF1\n"
     "es1370      ENSONIQ AudioPCI ES1370\n"
     "cs4231a     CS4231A\n"
     "adlib       Yamaha YM3812 (OPL2)\n"
     "ac97        Intel 82801AA AC97 Audio\n"},
};

void PrintTo(const HelpCase &c, std::ostream *os)
{
    *os << c.name;
}

class AudioHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(AudioHelp, PrintsTheListAndExits)
{
    const HelpCase &c = GetParam();
    int status = -1;
    std::string out = engine_run_batch(c.args, "", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Options, AudioHelp, ::testing::ValuesIn(kHelp),
                         [](const ::testing::TestParamInfo<HelpCase> &i) { return std::string(i.param.name); });

// Answer of query-audiodevs after the given definitions.
std::string query_audiodevs(const std::vector<std::string> &defs)
{
    std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-ymp", "stdio"};
    for (const std::string &d : defs) args.insert(args.end(), {"-audiodev", d});
    int status = -1;
    std::string out = engine_run_batch(args,
                                       "{\"execute\": \"ymp_capabilities\"}\n"
                                       "{\"execute\": \"query-audiodevs\"}\n"
                                       "{\"execute\": \"quit\"}\n",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> r = engine_responses(out);
    return r.size() == 3 ? r[1] : out;
}

TEST(AudioEngine, QueryAudiodevsListsTheDefinitionsLastFirst)
{
    std::string r = query_audiodevs({"none,id=a", "none,id=b,timer-period=5000", "none,id=c,out.frequency=48000"});
    size_t a = r.find("\"id\": \"a\""), b = r.find("\"id\": \"b\""), c = r.find("\"id\": \"c\"");
    ASSERT_NE(a, std::string::npos) << r;
    ASSERT_NE(b, std::string::npos) << r;
    ASSERT_NE(c, std::string::npos) << r;
    EXPECT_LT(c, b) << r;
    EXPECT_LT(b, a) << r;
    // Validation filled in the defaults; given values stay.
    EXPECT_NE(r.find("\"timer-period\": 5000"), std::string::npos) << r;
    EXPECT_NE(r.find("\"timer-period\": 10000"), std::string::npos) << r;
    EXPECT_NE(r.find("\"frequency\": 48000"), std::string::npos) << r;
    EXPECT_NE(r.find("\"frequency\": 44100"), std::string::npos) << r;
    EXPECT_NE(r.find("\"format\": \"s16\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"mixing-engine\": true"), std::string::npos) << r;
    // Nothing is listed without definitions, even while a card uses the
    // default back end.
    EXPECT_EQ(query_audiodevs({}), "{\"return\": []}");
}

class WavCapture : public YtestMigrateFixture {
protected:
    std::string hmp(const std::string &line) { return ymp(engine_hmp_request(line)); }

    // The text of an answer to human-monitor-command, unescaped.
    static std::string text(const std::string &answer)
    {
        std::string key = "{\"return\": \"";
        if (answer.rfind(key, 0) != 0) return answer;
        std::string t;
        for (size_t i = key.size(); i + 2 < answer.size(); i++) {
            if (answer[i] == '\\' && i + 1 < answer.size()) {
                char e = answer[++i];
                t += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
            } else {
                t += answer[i];
            }
        }
        return t;
    }

    void play_tone()
    {
        // PIT channel 2, mode 3, count 1193 (1000 Hz); gate and data on.
        for (auto [port, v] : std::vector<std::pair<unsigned, unsigned>>{
                 {0x43, 0xb6}, {0x42, 1193 & 0xff}, {0x42, 1193 >> 8}, {0x61, 0x03}}) {
            out("outb", port, v);
        }
    }
};

struct CaptureFormat {
    int freq, bits, channels;
};

TEST_F(WavCapture, RecordingsGiveTheFormatAskedForAndCompleteTheirHeaders)
{
    if (!sox_available()) GTEST_SKIP() << "no soxi (Debian package sox)";
    std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,pcspk-audiodev=w0", "-vga", "none", "-nodefaults",
                                     "-accel", "ytest", "-m", "64", "-audiodev",
                                     "wav,id=w0,path=" + dir_ + "/out.wav"};
    std::vector<std::string> y = ymp_args();
    args.insert(args.end(), y.begin(), y.end());
    ASSERT_TRUE(start(args)) << errors_;
    ymp_connect();

    // Refusals leave no recording behind; the first use of each command
    // warns that it is deprecated.
    std::string r = text(hmp("wavcapture " + dir_ + "/x.wav nowhere"));
    EXPECT_NE(r.find("'wavcapture' is deprecated since v10.2, to be removed"), std::string::npos) << r;
    EXPECT_NE(r.find("audiodev 'nowhere' not found"), std::string::npos) << r;
    r = text(hmp("wavcapture " + dir_ + "/x.wav w0 44100 24"));
    EXPECT_NE(r.find("incorrect bit count 24, must be 8 or 16"), std::string::npos) << r;
    EXPECT_NE(r.find("Failed to add wave capture"), std::string::npos) << r;
    EXPECT_EQ(r.find("deprecated"), std::string::npos) << r;
    r = text(hmp("wavcapture " + dir_ + "/x.wav w0 44100 16 3"));
    EXPECT_NE(r.find("incorrect channel count 3, must be 1 or 2"), std::string::npos) << r;
    r = text(hmp("wavcapture " + dir_ + "/no-such-dir/x.wav w0"));
    EXPECT_NE(r.find("Failed to open wave file `" + dir_ + "/no-such-dir/x.wav': "), std::string::npos) << r;
    r = text(hmp("info capture"));
    EXPECT_NE(r.find("'info capture' is deprecated since v10.2, to be removed"), std::string::npos) << r;
    EXPECT_EQ(r.find("["), std::string::npos) << r;

    const CaptureFormat kFormats[] = {{8000, 8, 1}, {44100, 16, 2}, {22050, 16, 1}};
    for (const CaptureFormat &f : kFormats) {
        char line[256];
        snprintf(line, sizeof line, "wavcapture %s/cap-%d.wav w0 %d %d %d", dir_.c_str(), f.freq, f.freq, f.bits,
                 f.channels);
        EXPECT_EQ(text(hmp(line)), "");
    }
    // The defaults: 44100 Hz, 16 bits, two channels.
    EXPECT_EQ(text(hmp("wavcapture " + dir_ + "/cap-default.wav w0")), "");

    play_tone();
    for (int i = 0; i < 50; i++) clock_step(10000000);

    // Newest first.
    r = text(hmp("info capture"));
    EXPECT_EQ(r.find("deprecated"), std::string::npos) << r;
    EXPECT_NE(r.find("[0]: Capturing audio(44100,16,2) to " + dir_ + "/cap-default.wav: "), std::string::npos) << r;
    EXPECT_NE(r.find("[1]: Capturing audio(22050,16,1) to " + dir_ + "/cap-22050.wav: "), std::string::npos) << r;
    EXPECT_NE(r.find("[3]: Capturing audio(8000,8,1) to " + dir_ + "/cap-8000.wav: "), std::string::npos) << r;
    EXPECT_EQ(r.find("[4]"), std::string::npos) << r;

    // An index that matches no recording does nothing.
    r = text(hmp("stopcapture 5"));
    EXPECT_NE(r.find("'stopcapture' is deprecated since v10.2, to be removed"), std::string::npos) << r;
    EXPECT_NE(text(hmp("info capture")).find("[3]: "), std::string::npos);
    // Stopping the newest renumbers the others; all four end.
    for (int i = 0; i < 4; i++) EXPECT_EQ(text(hmp("stopcapture 0")), "");
    EXPECT_EQ(text(hmp("info capture")), "");

    std::vector<std::pair<std::string, CaptureFormat>> files;
    for (const CaptureFormat &f : kFormats) files.push_back({dir_ + "/cap-" + std::to_string(f.freq) + ".wav", f});
    files.push_back({dir_ + "/cap-default.wav", {44100, 16, 2}});
    for (auto &[path, f] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(sox_run("soxi -t '" + path + "'"), "wav");
        EXPECT_EQ(sox_run("soxi -r '" + path + "'"), std::to_string(f.freq));
        EXPECT_EQ(sox_run("soxi -c '" + path + "'"), std::to_string(f.channels));
        EXPECT_EQ(sox_run("soxi -b '" + path + "'"), std::to_string(f.bits));
        EXPECT_EQ(sox_run("soxi -e '" + path + "'"), f.bits == 8 ? "Unsigned Integer PCM" : "Signed Integer PCM");
        // The header's lengths match the samples the file holds: about the
        // half second the tone played, and a whole number of frames.
        std::string samples = sox_run("soxi -s '" + path + "'");
        double secs = atof(samples.c_str()) / f.freq;
        EXPECT_GT(secs, 0.4) << samples;
        EXPECT_LT(secs, 0.6) << samples;
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        uint8_t h[44];
        ASSERT_EQ(fread(h, 1, 44, fp), 44u);
        fseek(fp, 0, SEEK_END);
        long size = ftell(fp);
        fclose(fp);
        auto le32 = [&](int o) { return h[o] | h[o + 1] << 8 | h[o + 2] << 16 | (uint32_t)h[o + 3] << 24; };
        EXPECT_EQ(le32(40), (uint32_t)size - 44);
        EXPECT_EQ(le32(4), le32(40) + 36);
        EXPECT_EQ(le32(28), (uint32_t)(f.freq * f.channels * f.bits / 8)) << "byte rate";
        EXPECT_EQ(h[32], f.channels * f.bits / 8) << "block align";
        EXPECT_EQ(atol(samples.c_str()) * f.channels * f.bits / 8, size - 44);
        // The tone is in it.
        SoxMeasure m = sox_measure(path, 1000);
        ASSERT_TRUE(m.ok) << m.text;
        EXPECT_NEAR(m.hz, 1000.0, 10.0) << m.text;
    }
}

}  // namespace

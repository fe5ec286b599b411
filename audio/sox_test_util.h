// Test support: a WAV file measured by the host's sox, as a listener would
// check a tone: its frequency, its RMS level and the lowest RMS level of
// its 50 ms windows (sox stats), in dB of full scale.
//
// The frequency is sox stat's estimate on the tone's fundamental: the
// first channel, halved (room for the ripple of the filter), through a
// low pass at 1.5 times the expected frequency that takes a square wave's
// harmonics away. sox derives it from the RMS of the sample differences,
// which for a sine of frequency f at rate r gives r/pi * sin(pi f / r):
// that is inverted here, so that low rates measure true.
#pragma once

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

struct SoxMeasure {
    bool ok = false;
    double hz = 0;
    double rms_db = 0;
    double trough_db = 0;  // the quietest 50 ms window
    std::string text;      // what sox printed, for failure messages
};

inline bool sox_available()
{
    return system("command -v sox >/dev/null 2>&1 && command -v soxi >/dev/null 2>&1") == 0;
}

// The output of COMMAND (standard error with it), trailing blanks cut.
inline std::string sox_run(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The first number after LABEL in TEXT; false when there is none.
inline bool sox_field(const std::string &text, const std::string &label, double *v)
{
    size_t at = text.find(label);
    if (at == std::string::npos) return false;
    const char *p = text.c_str() + at + label.size();
    while (*p == ' ' || *p == ':') p++;
    char *end;
    *v = strtod(p, &end);
    return end != p;
}

inline SoxMeasure sox_measure(const std::string &path, double expected_hz)
{
    SoxMeasure m;
    std::string rate = sox_run("soxi -r '" + path + "'");
    std::string stat = sox_run("sox '" + path + "' -n remix 1 vol 0.5 sinc -" +
                               std::to_string((int)(expected_hz * 1.5)) + " stat");
    std::string stats = sox_run("sox '" + path + "' -n stats -w 0.05");
    m.text = "rate " + rate + "\n" + stat + "\n" + stats;
    double r = atof(rate.c_str()), est = 0;
    m.ok = r > 0 && sox_field(stat, "Rough   frequency", &est) && sox_field(stats, "RMS lev dB", &m.rms_db) &&
           sox_field(stats, "RMS Tr dB", &m.trough_db);
    if (m.ok) m.hz = r / M_PI * asin(std::min(1.0, est * M_PI / r));
    return m;
}

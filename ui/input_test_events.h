// Test support: random batches of input events for input-send-event, for
// the tests that throw outside input at the engine.
#pragma once

#include <cstdint>
#include <random>
#include <string>

// A random batch of input events: positions and moves of any value, any
// button, keys by number.
inline std::string random_input_events(std::mt19937_64 &rng)
{
    static const char *const buttons[] = {"left", "right", "middle", "wheel-up", "wheel-down", "side", "extra"};
    static const char *const axes[] = {"x", "y"};
    std::string events = "[";
    for (unsigned i = 0, n = 1 + rng() % 6; i < n; i++) {
        if (i) events += ", ";
        int64_t v = rng() % 3 == 0 ? (int64_t)(int32_t)rng() : (int64_t)(rng() % 0x10000) - 0x1000;
        switch (rng() % 4) {
        case 0:
            events += R"({"type": "abs", "data": {"axis": ")" + std::string(axes[rng() % 2]) +
                      R"(", "value": )" + std::to_string(v) + "}}";
            break;
        case 1:
            events += R"({"type": "rel", "data": {"axis": ")" + std::string(axes[rng() % 2]) +
                      R"(", "value": )" + std::to_string(v) + "}}";
            break;
        case 2:
            events += R"({"type": "btn", "data": {"down": )" + std::string(rng() % 2 ? "true" : "false") +
                      R"(, "button": ")" + buttons[rng() % 7] + "\"}}";
            break;
        default:
            events += R"({"type": "key", "data": {"down": )" + std::string(rng() % 2 ? "true" : "false") +
                      R"(, "key": {"type": "number", "data": )" + std::to_string(rng() % 256) + "}}}";
        }
    }
    return events + "]";
}


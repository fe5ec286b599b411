// Test support: the network broker's part for two engines, as tests play
// it: two channels, linked up, their frames relayed to each other.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frontend/platform/network_transport.h"

namespace orvik_broker {

// The broker's part: two channels (linked up unless UP is false), their
// frames relayed to each other and their heartbeats refreshed on every pass
// (about every millisecond) unless the test holds the heartbeat.
class Broker {
public:
    explicit Broker(bool up = true)
        : a_(orvik::network_transport_name(), true), b_(orvik::network_transport_name(), true)
    {
        a_.set_link(up);
        b_.set_link(up);
        thread_ = std::thread([this] { run(); });
    }
    ~Broker()
    {
        stop_ = true;
        thread_.join();
    }
    std::string channel_a() const { return a_.name(); }
    std::string channel_b() const { return b_.name(); }
    void hold_heartbeat(bool hold) { hold_ = hold; }
    // Sets both channels' link state on the next pass.
    void set_link(bool up) { wanted_link_ = up ? 1 : 0; }
    std::string failure() const { return failed_ ? failure_ : std::string(); }

private:
    void run()
    {
        try {
            while (!stop_) {
                int link = wanted_link_.exchange(-1);
                if (link >= 0) {
                    a_.set_link(link == 1);
                    b_.set_link(link == 1);
                }
                if (!hold_) {
                    a_.heartbeat();
                    b_.heartbeat();
                }
                pump(a_, b_);
                pump(b_, a_);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        } catch (const std::exception &e) {
            failure_ = e.what();
            failed_ = true;
        }
    }
    void pump(orvik::NetworkTransport &from, orvik::NetworkTransport &to)
    {
        for (int i = 0; i < 64; i++) {
            std::vector<uint8_t> f = from.receive();
            if (f.empty()) return;
            to.send(f.data(), f.size());
        }
    }

    orvik::NetworkTransport a_, b_;
    std::atomic<bool> stop_{false}, hold_{false}, failed_{false};
    std::atomic<int> wanted_link_{-1};
    std::string failure_;
    std::thread thread_;
};

}  // namespace orvik_broker

/*
 * JSON throughput on a machine-protocol message mix: commands, replies
 * with nested query results, events, and an error, read as one stream and
 * printed back, in MB/s of JSON text.
 */
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "util/error.h"
#include "yobject/json-parser.h"
#include "yobject/yjson.h"

namespace {

// Builds eight messages, one per line, with the same text on each call, so that parsing and
// printing work on equal input.
std::string message_mix()
{
    std::string s;
    s += "{\"execute\": \"ymp_capabilities\", \"id\": 1}\n";
    s += "{\"return\": {}, \"id\": 1}\n";
    s += "{\"execute\": \"query-status\", \"id\": 2}\n";
    s += "{\"return\": {\"status\": \"running\", \"singlestep\": false, \"running\": true}, \"id\": 2}\n";
    s += "{\"execute\": \"input-send-event\", \"arguments\": {\"events\": [{\"type\": \"key\", "
         "\"data\": {\"down\": true, \"key\": {\"type\": \"qcode\", \"data\": \"ctrl\"}}}, "
         "{\"type\": \"abs\", \"data\": {\"axis\": \"x\", \"value\": 16384}}]}, \"id\": 3}\n";
    // This reply is a single message whose array holds eight entries, which makes it the largest
    // and most deeply repeated part of the mix.
    s += "{\"return\": [";
    for (int i = 0; i < 8; i++) {
        s += i ? ", " : "";
        // The path's backslashes are escaped twice, once for C++ and once for JSON, so the parser
        // has escapes to decode. The virtual size, 68719476736, does not fit in 32 bits.
        s += "{\"device\": \"ide" + std::to_string(i) + "-cd0\", \"locked\": false, "
             "\"removable\": true, \"tray_open\": false, \"inserted\": {\"file\": "
             "\"C:\\\\Users\\\\guest\\\\images\\\\disk" + std::to_string(i) + ".qcow2\", "
             "\"ro\": false, \"drv\": \"qcow2\", \"encrypted\": false, \"bps\": 0, "
             "\"image\": {\"virtual-size\": 68719476736, \"filename\": \"disk.qcow2\", "
             "\"format\": \"qcow2\", \"actual-size\": 1824522240, \"dirty-flag\": false}}}";
    }
    s += "], \"id\": 4}\n";
    s += "{\"timestamp\": {\"seconds\": 1765900000, \"microseconds\": 123456}, "
         "\"event\": \"NIC_RX_FILTER_CHANGED\", \"data\": {\"name\": \"net0\", "
         "\"path\": \"/machine/peripheral/net0/virtio-backend\"}}\n";
    s += "{\"error\": {\"class\": \"GenericError\", \"desc\": \"Device 'x' not found \\u00e9\"}, "
         "\"id\": 5}\n";
    return s;
}

// Called by the parser for each message, with `opaque` pointing to the vector in parse_all. A good
// value is kept there without being released; a message without a value is dropped, so errors do
// not show in the result.
void count(void *opaque, YObject *value, Error *err)
{
    auto *values = (std::vector<YObject *> *)opaque;
    if (value) {
        values->push_back(value);
    }
    error_free(err);
}

// The caller owns the returned values and has to unref each one.
std::vector<YObject *> parse_all(const std::string &text)
{
    std::vector<YObject *> values;
    JsonMessageParser parser;
    json_message_parser_init(&parser, count, &values, nullptr);
    json_message_parser_feed(&parser, text.data(), text.size());
    // Flushing ends the stream, so input still held back reaches the callback while the parser and
    // `values` exist.
    json_message_parser_flush(&parser);
    json_message_parser_destroy(&parser);
    return values;
}

void BM_JsonParse(benchmark::State &state)
{
    std::string text = message_mix();
    for (auto _ : state) {
        auto values = parse_all(text);
        benchmark::DoNotOptimize(values.data());
        // Releasing the values is inside the timed loop, so the rate covers parsing and freeing
        // together.
        for (YObject *v : values) {
            yobject_unref(v);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonPrint(benchmark::State &state)
{
    std::string text = message_mix();
    auto values = parse_all(text);
    // An untimed pass adds up the printed length, which depends on the pretty flag and can differ
    // from the length of the source text. The rate below uses this sum.
    size_t bytes = 0;
    for (YObject *v : values) {
        GString *g = yobject_to_json_pretty(v, state.range(0));
        bytes += g->len;
        g_string_free(g, true);
    }
    for (auto _ : state) {
        for (YObject *v : values) {
            GString *g = yobject_to_json_pretty(v, state.range(0));
            benchmark::DoNotOptimize(g->str);
            // Passing true frees the characters along with the GString, so each timed print
            // includes its allocation and release.
            g_string_free(g, true);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    // The same parsed values serve all iterations and are released only after the last one.
    for (YObject *v : values) {
        yobject_unref(v);
    }
}
BENCHMARK(BM_JsonPrint)->Arg(0)->Arg(1)->ArgName("pretty");

} // namespace

BENCHMARK_MAIN();

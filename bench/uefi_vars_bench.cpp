// The UEFI variable store's commit: a non-volatile SetVariable as the MM
// variable protocol ends it (the variable replaced in the store, then the
// JSON file written and synced) against a plain write and fsync of the
// same bytes to the same file. The store holds 32 variables of 128 bytes
// besides the one written, about the size of a firmware's boot entries.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hw/uefi/uefi-vars.h"

namespace {

struct Store {
    UefiVarsDevice uv{};
    std::string dir, file;

    Store()
    {
        char tmpl[] = "/tmp/uefi-vars-bench-XXXXXX";
        if (mkdtemp(tmpl)) {
            dir = tmpl;
        }
        file = dir + "/vars.json";
        uv.variables.first = nullptr;
        uv.variables.last = &uv.variables.first;
        uv.var_policies.first = nullptr;
        uv.var_policies.last = &uv.var_policies.first;
        uv.max_storage = 1 << 20;
        uv.jsonfd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        for (int i = 0; i < 32; i++) {
            set("Boot" + std::to_string(1000 + i), i);
        }
    }
    ~Store()
    {
        uefi_vars_clear_all(&uv);
        if (uv.jsonfd >= 0) {
            close(uv.jsonfd);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void set(const std::string &name, int salt)
    {
        static const EfiGuid guid = {{0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11, 0xaa, 0x0d, 0x00, 0xe0, 0x98,
                                      0x03, 0x2b, 0x8c}};
        std::vector<uint8_t> ucs2;
        for (char c : name) {
            ucs2.push_back((uint8_t)c);
            ucs2.push_back(0);
        }
        ucs2.push_back(0);
        ucs2.push_back(0);
        uint8_t data[128];
        for (size_t i = 0; i < sizeof(data); i++) {
            data[i] = (uint8_t)(i * 7 + salt);
        }
        uefi_vars_set_variable(&uv, &guid, ucs2.data(), ucs2.size(),
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS,
                               data, sizeof(data));
    }
};

void BM_SetVariableCommit(benchmark::State &state)
{
    Store s;
    if (s.uv.jsonfd < 0) {
        state.SkipWithError("cannot create the store file");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        s.set("BenchVar", n++);
        uefi_vars_json_save(&s.uv);
    }
    state.counters["json_bytes"] = benchmark::Counter((double)lseek(s.uv.jsonfd, 0, SEEK_END));
}

void BM_PlainWriteFsync(benchmark::State &state)
{
    Store s;
    s.set("BenchVar", 0);
    uefi_vars_json_save(&s.uv);
    off_t size = lseek(s.uv.jsonfd, 0, SEEK_END);
    std::string text((size_t)size, '\0');
    if (size <= 0 || pread(s.uv.jsonfd, text.data(), text.size(), 0) != size) {
        state.SkipWithError("no store file to copy");
        return;
    }
    for (auto _ : state) {
        if (pwrite(s.uv.jsonfd, text.data(), text.size(), 0) != size || fsync(s.uv.jsonfd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.counters["json_bytes"] = benchmark::Counter((double)size);
}

BENCHMARK(BM_SetVariableCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

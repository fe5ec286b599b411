// What a guest can make the virtio GPU hold: resources are created until
// the device refuses them with ERR_OUT_OF_MEMORY (the bookkeeping of every
// resource and backing piece counts against "max_hostmem", and a device
// holds at most 4096 resources), then freed and created again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/display/virtio_gpu_test_util.h"

using namespace virtio_gpu_test;

namespace {

enum class Op { Create, Unref, Attach, Detach };

// COUNT commands OP on the ids FIRST, FIRST+1, ..., each answered WANT.
// Resources are 1 x 1 (4 bytes of image); an attach gives a resource the
// largest backing list, 16384 pieces of one page.
struct Step {
    const char *what;
    Op op;
    uint32_t first, count;
    uint32_t want;
};

struct Case {
    const char *what;
    const char *device;
    std::vector<Step> steps;
};

TEST(VirtioGpuLimits, ResourcesUntilRefusedThenFreedAndCreatedAgain)
{
    // A resource counts its image and 4096 bytes; a backing piece 24 bytes.
    const Case cases[] = {
        {"64 KiB cap: 15 resources of 4100 bytes fit, the 16th reaches it",
         "virtio-gpu-pci,max_hostmem=65536",
         {
             {"create 15", Op::Create, 1, 15, kOk},
             {"create the 16th", Op::Create, 16, 1, kOom},
             {"free one", Op::Unref, 15, 1, kOk},
             {"create the 16th again", Op::Create, 16, 1, kOk},
             {"create one more", Op::Create, 17, 1, kOom},
         }},
        {"default cap: 4096 live resources",
         "virtio-gpu-pci",
         {
             {"create 4096", Op::Create, 1, 4096, kOk},
             {"create the 4097th", Op::Create, 4097, 1, kOom},
             {"free one", Op::Unref, 4096, 1, kOk},
             {"create the 4097th again", Op::Create, 4097, 1, kOk},
             {"create one more", Op::Create, 4098, 1, kOom},
             {"free 100", Op::Unref, 1, 100, kOk},
             {"create 100", Op::Create, 5001, 100, kOk},
             {"create one more again", Op::Create, 6000, 1, kOom},
         }},
        {"1 MiB cap: two full backing lists (384 KiB each) fit, not three",
         "virtio-gpu-pci,max_hostmem=1048576",
         {
             {"create 3", Op::Create, 1, 3, kOk},
             {"attach to 1 and 2", Op::Attach, 1, 2, kOk},
             {"attach to 3", Op::Attach, 3, 1, kOom},
             {"the refused attach left no backing", Op::Detach, 3, 1, kUnspec},
             {"detach 1", Op::Detach, 1, 1, kOk},
             {"attach to 3 again", Op::Attach, 3, 1, kOk},
             {"attach to 1 again", Op::Attach, 1, 1, kOom},
             {"free 2 with its backing", Op::Unref, 2, 1, kOk},
             {"attach to 1 once more", Op::Attach, 1, 1, kOk},
             {"create 4", Op::Create, 4, 1, kOk},
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Gpu g(c.device);
        ASSERT_TRUE(g.e.connected());
        g.start();
        uint64_t page = g.backing(4096, 1);
        Req attach(kAttach);
        attach.u32(0).u32(16384);
        for (int i = 0; i < 16384; i++) attach.u64(page).u32(4096).u32(0);
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.what);
            uint32_t wrong = 0, first_wrong = 0, answer = 0;
            for (uint32_t id = s.first; id < s.first + s.count; id++) {
                uint32_t got = 0;
                switch (s.op) {
                case Op::Create: got = g.answer(create(id, 1, 1)); break;
                case Op::Unref: got = g.answer(Req(kUnref).u32(id).u32(0)); break;
                case Op::Detach: got = g.answer(Req(kDetach).u32(id).u32(0)); break;
                case Op::Attach:
                    for (int k = 0; k < 4; k++) attach.b[24 + k] = (uint8_t)(id >> (8 * k));
                    got = g.answer(attach);
                    break;
                }
                if (got != s.want && wrong++ == 0) {
                    first_wrong = id;
                    answer = got;
                }
            }
            EXPECT_EQ(wrong, 0u) << "first at id " << first_wrong << ", answered 0x" << std::hex << answer;
        }
        // Still serving.
        EXPECT_EQ(g.answer(Req(kGetDisplayInfo)), kOkDisplayInfo);
        EXPECT_EQ(g.e.quit(), 0);
    }
}

}  // namespace

// virtio-scsi-pci with scsi-hd and scsi-cd as a guest driver sees them,
// through the test protocol on the i440FX board: CDBs and their replies,
// sense data and unit attentions, the built-in target for missing LUNs,
// data reaching the image, and the requests the adapter refuses.
#include <gtest/gtest.h>

#include "hw/scsi/virtio_scsi_fixture.h"
#include "system/ytest_migrate_util.h"

using namespace virtio_scsi_test;

namespace {

// The INQUIRY has to come first, while LUN 0:0 still holds its power-on unit attention. The first
// TEST UNIT READY then takes that attention and the second finds the device ready.
TEST_F(VirtioScsiEngine, UnitAttentionAndTargetCommands)
{
    setup();
    Bytes hd = lun_addr(0, 0);
    // INQUIRY passes a pending unit attention; TEST UNIT READY reports it once.
    Reply inq = send(hd, {0x12, 0, 0, 0, 36}, {}, 36);
    EXPECT_EQ(inq.status, 0);
    Reply tur = send(hd, {0x00});
    EXPECT_EQ(tur.response, kOk);
    EXPECT_EQ(tur.status, 2);
    // sense_code() packs key, ASC and ASCQ into one number, so 0x062900 is key 6 (unit attention)
    // with 29h/00h (power on or reset).
    EXPECT_EQ(tur.sense_code(), 0x062900u);
    EXPECT_EQ(send(hd, {0x00}).status, 0);
    clear_ua(lun_addr(0, 1));
    clear_ua(lun_addr(1, 0));

    // A LUN the target lacks: the built-in target answers.
    Bytes missing = lun_addr(0, 2);
    Reply noinq = send(missing, {0x12, 0, 0, 0, 36}, {}, 36);
    EXPECT_EQ(noinq.status, 0);
    // 0x7f is peripheral qualifier 3 with device type 1fh, meaning no device at this LUN. INQUIRY
    // still ends with good status, while TEST UNIT READY fails with 25h (LUN not supported).
    EXPECT_EQ(noinq.data[0], 0x7f);
    Reply notur = send(missing, {0x00});
    EXPECT_EQ(notur.status, 2);
    EXPECT_EQ(notur.sense_code(), 0x052500u);

    // REPORT LUNS: LUN 0 and LUN 1, cut to the allocation length.
    Reply rl = send(hd, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 64}, {}, 64);
    EXPECT_EQ(rl.status, 0);
    // The list length counts 8 bytes per LUN, so two LUNs give 16. The entries start after an
    // 8-byte header, which puts the second at byte 16 and its LUN number at byte 17.
    EXPECT_EQ(rl.data[3], 16);
    EXPECT_EQ(rl.data[16 + 1], 1);
    // An allocation length of 15 is refused as an invalid CDB field instead of returning a
    // shortened list.
    Reply rl_short = send(hd, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 15}, {}, 15);
    EXPECT_EQ(rl_short.sense_code(), 0x052400u);

    // REQUEST SENSE after a CHECK CONDITION returns it in the asked format.
    send(hd, {0xff});
    // Bit 0 of byte 1 asks for descriptor format, where the key is in byte 1 and the ASC in byte
    // 2. sense_code() reads fixed-format offsets, so the bytes are checked directly. The unknown
    // opcode just before leaves key 5, ASC 20h, and no other command may come between the two.
    Reply rs = send(hd, {0x03, 1, 0, 0, 252}, {}, 252);
    EXPECT_EQ(rs.status, 0);
    EXPECT_EQ(rs.data[0], 0x72);
    EXPECT_EQ(rs.data[1], 5);
    EXPECT_EQ(rs.data[2], 0x20);
}

// One command for LUN 0 of a target and what must come back. The sense value is compared only when
// status is nonzero, and reply bytes that are not listed go unchecked.
struct CdbCase {
    const char *name;
    int target;
    Bytes cdb;
    uint32_t in_len;
    uint8_t status;
    uint32_t sense;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // expected reply bytes
};

TEST_F(VirtioScsiEngine, EmulatedCommandReplies)
{
    setup();
    clear_ua(lun_addr(0, 0));
    clear_ua(lun_addr(1, 0));
    // 4 MiB / 512 - 1 = 8191 = 0x1fff, so the capacity replies carry 0x1f and 0xff in their two
    // low address bytes.
    const uint64_t last = kImageSize / 512 - 1;
    // Some offsets are sums. mode-sense-08 has a 4-byte header, an 8-byte block descriptor and a
    // 20-byte page: 32 bytes, reported as 31 because the length byte leaves itself out.
    // mode-sense-all sets the bit that drops the block descriptor, so its pages start at 4, then
    // 16, 40 and 72. read-beyond starts at block 8185 and takes 8 blocks, so it ends at 8192, one
    // past the last.
    const CdbCase cases[] = {
        {"inquiry-36", 0, {0x12, 0, 0, 0, 36}, 36, 0, 0,
         {{0, 0}, {2, 5}, {3, 0x12}, {4, 31}, {7, 0x12}, {8, 'Y'}, {16, 'Y'}, {21, 'H'}, {32, '2'}, {35, '+'}}},
        {"inquiry-96", 0, {0x12, 0, 0, 0, 96}, 96, 0, 0, {{4, 91}}},
        {"vpd-00", 0, {0x12, 1, 0x00, 0, 64}, 64, 0, 0,
         {{3, 6}, {4, 0}, {5, 0x80}, {6, 0x83}, {7, 0xb0}, {8, 0xb1}, {9, 0xb2}}},
        {"vpd-80", 0, {0x12, 1, 0x80, 0, 64}, 64, 0, 0, {{3, 3}, {4, 'h'}, {5, 'd'}, {6, '0'}}},
        {"vpd-b2", 0, {0x12, 1, 0xb2, 0, 64}, 64, 0, 0, {{3, 4}, {5, 0xe0}, {6, 2}}},
        {"vpd-cd", 1, {0x12, 1, 0x00, 0, 64}, 64, 0, 0, {{0, 5}, {3, 2}, {4, 0}, {5, 0x83}}},
        {"vpd-b0-cd", 1, {0x12, 1, 0xb0, 0, 64}, 64, 2, 0x052400, {}},
        {"inquiry-evpd-bad", 0, {0x12, 1, 0x42, 0, 64}, 64, 2, 0x052400, {}},
        {"read-capacity-10", 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 0, 0,
         {{2, (uint8_t)(last >> 8)}, {3, (uint8_t)last}, {6, 2}}},
        {"read-capacity-16", 0, {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 32, 0, 0,
         {{6, (uint8_t)(last >> 8)}, {7, (uint8_t)last}, {10, 2}, {14, 0x80}}},
        {"mode-sense-08", 0, {0x1a, 0, 0x08, 0, 64}, 64, 0, 0,
         {{0, 31}, {3, 8}, {6, (uint8_t)(kImageSize / 512 >> 8)}, {10, 2}, {12, 0x08}, {13, 0x12}, {14, 4}, {32, 0}}},
        {"mode-sense-all", 0, {0x1a, 8, 0x3f, 0, 255}, 255, 0, 0,
         {{4, 0x01}, {16, 0x04}, {40, 0x05}, {72, 0x08}}},
        {"mode-sense-2a-hd", 0, {0x1a, 0, 0x2a, 0, 64}, 64, 2, 0x052400, {}},
        {"mode-sense-saved", 0, {0x1a, 0, 0xc8, 0, 64}, 64, 2, 0x053900, {}},
        {"mode-sense-cd", 1, {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 255}, 255, 0, 0,
         {{8, 0x01}, {20, 0x08}, {40, 0x0e}, {56, 0x2a}}},
        {"get-configuration", 1, {0x46, 0, 0, 0, 0, 0, 0, 0, 40}, 40, 0, 0,
         {{3, 36}, {7, 0x08}, {14, 0}, {18, 1}, {36, 0x39}}},
        {"mechanism-status-hd", 0, {0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 8, 2, 0x052400, {}},
        {"read-toc-1", 1, {0x43, 0, 1, 0, 0, 0, 0, 0, 12}, 12, 0, 0, {{1, 0x0a}, {2, 1}, {3, 1}}},
        {"read-toc-9", 1, {0x43, 0, 9, 0, 0, 0, 0, 0, 12}, 12, 2, 0x052400, {}},
        {"dvd-structure-cd", 1, {0xad, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 8, 2, 0x053000, {}},
        {"event-status", 1, {0x4a, 1, 0, 0, 0x10, 0, 0, 0, 8}, 8, 0, 0, {{1, 4}, {3, 0x10}, {5, 2}}},
        {"event-status-async", 1, {0x4a, 0, 0, 0, 0x10, 0, 0, 0, 8}, 8, 2, 0x052400, {}},
        {"alloc-too-long", 0, {0x12, 0, 0, 0x01, 0x01}, 257, 0, 0, {{4, 251}}},
        {"read-beyond", 0, {0x28, 0, 0, 0, (uint8_t)((last - 6) >> 8), (uint8_t)(last - 6), 0, 0, 8}, 4096, 2, 0x052100, {}},
        {"read-protect-bits", 0, {0x28, 0x20, 0, 0, 0, 0, 0, 0, 1}, 512, 2, 0x052400, {}},
        {"unknown-opcode", 0, {0xff}, 0, 2, 0x052000, {}},
        {"verify-bytchk", 0, {0x2f, 2, 0, 0, 0, 0, 0, 0, 0}, 0, 2, 0x052400, {}},
        {"seek-beyond", 0, {0x2b, 0, 0, 0x10, 0, 0}, 0, 2, 0x052100, {}},
    };
    for (const CdbCase &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = send(lun_addr(c.target, 0), c.cdb, {}, c.in_len);
        // A command that the device rejects is still a delivered request: the adapter's response
        // stays kOk and the failure shows in the SCSI status.
        EXPECT_EQ(r.response, kOk);
        EXPECT_EQ(r.status, c.status);
        if (c.status) {
            EXPECT_EQ(r.sense_code(), c.sense);
            EXPECT_EQ(r.sense_len, 18u);
        }
        for (const auto &b : c.bytes) {
            // Stops before an out-of-range index. The data is as long as in_len however much the
            // device wrote, because collect() reads back the whole buffer.
            ASSERT_LT(b.first, r.data.size());
            EXPECT_EQ(r.data[b.first], b.second) << "byte " << b.first;
        }
    }
}

TEST_F(VirtioScsiEngine, DataAndRefusedRequests)
{
    setup();
    Bytes hd = lun_addr(0, 0);
    clear_ua(hd);
    clear_ua(lun_addr(0, 1));
    Bytes data(2048);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
    // WRITE(10) keeps the block address in bytes 2 to 5 and the count in bytes 7 and 8: block 8, 4
    // blocks, 2048 bytes.
    Reply w = send(hd, {0x2a, 0, 0, 0, 0, 8, 0, 0, 4}, data);
    EXPECT_EQ(w.response, kOk);
    EXPECT_EQ(w.status, 0);
    Reply r = send(hd, {0x28, 0, 0, 0, 0, 8, 0, 0, 4}, {}, 2048);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, data);
    // More buffer than the command asks for: only the command's blocks move.
    Reply big = send(hd, {0x28, 0, 0, 0, 0, 8, 0, 0, 1}, {}, 4096);
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(Bytes(big.data.begin(), big.data.begin() + 512), Bytes(data.begin(), data.begin() + 512));
    // submit() fills the reply buffer with 0xee, so this value just past the first block shows
    // that the device wrote no further.
    EXPECT_EQ(big.data[512], 0xee);
    // A read-only disk refuses writes.
    Reply ro = send(lun_addr(0, 1), {0x2a, 0, 0, 0, 0, 8, 0, 0, 1}, Bytes(512, 1));
    EXPECT_EQ(ro.sense_code(), 0x072700u);
    // Too little buffer, the wrong direction, buffers both ways, nobody there.
    EXPECT_EQ(send(hd, {0x28, 0, 0, 0, 0, 0, 0, 0, 8}, {}, 2048).response, kOverrun);
    EXPECT_EQ(send(hd, {0x2a, 0, 0, 0, 0, 0, 0, 0, 1}, {}, 512).response, kOverrun);
    EXPECT_EQ(send(hd, {0x00}, {}, 16, true).response, kFailure);
    EXPECT_EQ(send(lun_addr(5, 0), {0x00}).response, kBadTarget);
    Bytes bad = hd;
    // lun_addr() sets 0x40 here, the flat addressing method. With another method the address is
    // refused as a bad target, although target 0 exists.
    bad[2] = 0x80;
    EXPECT_EQ(send(bad, {0x00}).response, kBadTarget);
    // TEST UNIT READY with a data buffer is accepted.
    EXPECT_EQ(send(hd, {0x00}, {}, 16).status, 0);
    // UNMAP of one range, then the device goes on.
    Bytes unmap = {0, 22, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 8, 0, 0, 0, 0};
    // The list is an 8-byte header and one 16-byte descriptor. The header says 22 bytes follow its
    // first field and 16 of them are descriptors; the descriptor names 8 blocks from block 32.
    Reply um = send(hd, {0x42, 0, 0, 0, 0, 0, 0, 0, 24}, unmap);
    EXPECT_EQ(um.status, 0);
    // A descriptor length of 8 cannot hold one 16-byte descriptor, so the list is refused with a
    // parameter list length error.
    unmap[3] = 8;
    EXPECT_EQ(send(hd, {0x42, 0, 0, 0, 0, 0, 0, 0, 24}, unmap).sense_code(), 0x051a00u);
    stop_engine();
    // LUN 0:1 sits on the same image file, so this also shows that its refused write to block 8
    // left no trace.
    EXPECT_EQ(image_bytes(8 * 512, 2048), data);
    // make_file() filled blocks 32 to 39 with their own block numbers, so zeros here can only come
    // from the UNMAP.
    EXPECT_EQ(image_bytes(32 * 512, 4096), Bytes(4096, 0));
}

TEST_F(VirtioScsiEngine, ModeSelectChangesTheWriteCache)
{
    setup();
    Bytes hd = lun_addr(0, 0);
    clear_ua(hd);
    // Caching page with WCE clear, then sense it back.
    Bytes list = {0, 0, 0, 0, 0x08, 0x12, 0x00};
    // A 4-byte header with no block descriptor, then the caching page: 2 bytes of page header and
    // 0x12 = 18 more.
    list.resize(4 + 20, 0);
    EXPECT_EQ(send(hd, {0x15, 0x10, 0, 0, (uint8_t)list.size()}, list).status, 0);
    Reply ms = send(hd, {0x1a, 8, 0x08, 0, 64}, {}, 64);
    // The sense also leaves out the block descriptor, so the page starts at byte 4 and its flag
    // byte, with WCE as 0x04, is byte 6.
    EXPECT_EQ(ms.data[6], 0);
    // A non-changeable bit in page 0x01 is refused and nothing changes.
    Bytes bad = {0, 0, 0, 0, 0x08, 0x12, 0x04};
    bad.resize(4 + 20, 0);
    bad.insert(bad.end(), {0x01, 0x0a, 0x00});
    bad.resize(bad.size() + 9, 0);
    EXPECT_EQ(send(hd, {0x15, 0x10, 0, 0, (uint8_t)bad.size()}, bad).sense_code(), 0x052600u);
    // The first page of the refused list asked for WCE on. It is still off, so a list with one bad
    // page is applied not even in part.
    EXPECT_EQ(send(hd, {0x1a, 8, 0x08, 0, 64}, {}, 64).data[6], 0);
    // PF clear is refused.
    EXPECT_EQ(send(hd, {0x15, 0x00, 0, 0, (uint8_t)list.size()}, list).sense_code(), 0x052400u);
}

// A disk with werror=stop (rerror=stop) whose writes (reads) fail: the
// machine stops with an I/O error and holds the request. The held request
// is saved with the machine, and a fresh engine that loads the state over
// a disk that works again retries it on "cont": it completes, a write's
// data reaches the image and a read returns the image's data.
TEST_F(VirtioScsiEngine, StoppedRequestIsRetriedAfterSaveAndLoad)
{
    struct Case {
        const char *event, *operation;
        bool write;
        // The errno to inject: 28 is ENOSPC on Linux, which the event must flag as nospace, and 5
        // is EIO, which it must not.
        int err;
        const char *nospace;
    } cases[] = {
        {"write_aio", "write", true, 28, "\"nospace\": true"},
        {"read_aio", "read", false, 5, "\"nospace\": false"},
    };
    const std::string sock = dir_ + "/ymp.sock", state = dir_ + "/state.mig";
    image_ = dir_ + "/werr.raw";
    Bytes old(4096), data(4096);
    // The same pattern make_file() puts in blocks 16 to 23, the range both cases use.
    for (size_t i = 0; i < old.size(); i++) old[i] = (uint8_t)(16 + i / 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13 + 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        // Made anew for each case, since the write case leaves its data in the image.
        make_file(image_, kImageSize, 0);
        unlink(state.c_str());
        // Source and destination share this command line and differ only in the node under "werr",
        // so the saved state finds the same devices.
        auto args = [&](const std::string &file_node) {
            return board_args({"-blockdev", R"({"driver": "raw", "node-name": "werr", "file": )" + file_node + "}",
                               "-device", "scsi-hd,bus=scsi.0,scsi-id=0,lun=0,drive=werr,werror=stop,rerror=stop",
                               "-ymp", "unix:" + sock + ",server=on,wait=off"});
        };
        const std::string plain = R"({"driver": "file", "filename": ")" + image_ + R"("})";
        setup(args(R"({"driver": "blkdebug", "inject-error": [{"event": ")" + std::string(c.event) +
                   R"(", "errno": )" + std::to_string(c.err) + R"(}], "image": )" + plain + "}"));
        Bytes hd = lun_addr(0, 0);
        // Must precede the request under test, or that command could be answered with the unit
        // attention and never reach the failing disk.
        clear_ua(hd);
        YtestYmpClient ymp;
        ymp.connect(sock);
        // submit() without collect(), because no reply arrives while the machine is stopped.
        Pending p = c.write ? submit(hd, {0x2a, 0, 0, 0, 0, 16, 0, 0, 8}, data)
                            : submit(hd, {0x28, 0, 0, 0, 0, 16, 0, 0, 8}, {}, 4096);
        std::string ev;
        do {
            // An empty line also ends the loop, and the assertion after it then reports the
            // engine's errors.
            ev = ymp.line();
        } while (!ev.empty() && ev.find("\"BLOCK_IO_ERROR\"") == std::string::npos);
        ASSERT_NE(ev.find("\"BLOCK_IO_ERROR\""), std::string::npos) << errors_;
        EXPECT_NE(ev.find("\"operation\": \"" + std::string(c.operation) + "\""), std::string::npos) << ev;
        EXPECT_NE(ev.find("\"action\": \"stop\""), std::string::npos) << ev;
        EXPECT_NE(ev.find(c.nospace), std::string::npos) << ev;
        std::string st = ymp.request(R"({"execute": "query-status"})");
        EXPECT_NE(st.find("\"io-error\""), std::string::npos) << st;
        EXPECT_TRUE(d_->take_used(q_).empty()) << "the failed request was completed";

        std::string r = ymp.request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + state + "\"}}");
        ASSERT_EQ(r, R"({"return": {}})");
        do {
            r = ymp.request(R"({"execute": "query-migrate"})");
        } while (!r.empty() && r.find("\"completed\"") == std::string::npos &&
                 r.find("\"failed\"") == std::string::npos);
        ASSERT_NE(r.find("\"completed\""), std::string::npos) << r;
        ymp.close();
        stop_engine();
        unlink(sock.c_str());
        // The file still has its old contents, so new data found later must come from the retry.
        EXPECT_EQ(image_bytes(16 * 512, 4096), old) << "written before the load";

        // The same machine over the plain file: the request works now.
        std::vector<std::string> dst = args(plain);
        dst.insert(dst.end(), {"-incoming", "file:" + state});
        // start() and not setup(): a new Driver would reset the adapter and lose the held request.
        // The old d_, q_ and the buffer addresses in p still fit the guest memory that the state
        // brings back.
        ASSERT_TRUE(start(dst)) << errors_;
        ymp.connect(sock);
        do {
            st = ymp.request(R"({"execute": "query-status"})");
        } while (st.find("\"inmigrate\"") != std::string::npos);
        EXPECT_NE(st.find("\"running\": false"), std::string::npos) << st;
        // The loaded machine stays paused, so the retry must wait for "cont".
        EXPECT_TRUE(d_->take_used(q_).empty()) << "completed before cont";
        EXPECT_EQ(ymp.request(R"({"execute": "cont"})"), R"({"return": {}})");
        // Collects through the second engine the request that was submitted to the first.
        Reply done = collect(p);
        EXPECT_EQ(done.response, kOk);
        EXPECT_EQ(done.status, 0);
        if (!c.write) {
            EXPECT_EQ(done.data, old);
        }
        st = ymp.request(R"({"execute": "query-status"})");
        EXPECT_NE(st.find("\"running\": true"), std::string::npos) << st;
        // A new command on the same queue shows that the ring still works after the load, besides
        // reading the blocks back.
        Reply back = send(hd, {0x28, 0, 0, 0, 0, 16, 0, 0, 8}, {}, 4096);
        EXPECT_EQ(back.status, 0);
        EXPECT_EQ(back.data, c.write ? data : old);
        ymp.close();
        stop_engine();
        unlink(sock.c_str());
        EXPECT_EQ(image_bytes(16 * 512, 4096), c.write ? data : old);
    }
}

}  // namespace

// usb-uas at high speed behind the xHCI (no USB 3 ports, so no streams):
// READ READY, data and SENSE for a READ; two queued READs announced one
// after the other; a WRITE announced with WRITE READY whose data reaches
// the disk; and a table of malformed and refused information units that
// must answer with the right SENSE or RESPONSE IU, or stall the pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <glib.h>

#include "hw/usb/xhci_engine_util.h"

namespace {

constexpr unsigned CC_SUCCESS = 1, CC_STALL = 6, CC_SHORT_PACKET = 13;
constexpr unsigned DCI_CMD = 2, DCI_STATUS = 5, DCI_DATA_IN = 7, DCI_DATA_OUT = 8;
constexpr uint64_t kBuf = XhciDriver::kData + 0x8000;

using Bytes = std::vector<uint8_t>;

uint8_t pattern(size_t i)
{
    return (uint8_t)(i * 13 + (i >> 9));
}

Bytes command_iu(uint16_t tag, Bytes cdb, uint8_t lun_hi = 0, uint8_t addcdb = 0)
{
    Bytes iu(32, 0);
    iu[0] = 1;
    iu[2] = (uint8_t)(tag >> 8);
    iu[3] = (uint8_t)tag;
    iu[6] = addcdb;
    iu[8] = lun_hi;
    for (size_t i = 0; i < cdb.size() && i < 16; i++) iu[16 + i] = cdb[i];
    return iu;
}
Bytes task_iu(uint16_t tag, uint8_t function, uint16_t task_tag, uint8_t lun_hi = 0)
{
    Bytes iu(16, 0);
    iu[0] = 5;
    iu[2] = (uint8_t)(tag >> 8);
    iu[3] = (uint8_t)tag;
    iu[4] = function;
    iu[6] = (uint8_t)(task_tag >> 8);
    iu[7] = (uint8_t)task_tag;
    iu[8] = lun_hi;
    return iu;
}
Bytes rw10(uint8_t op, uint32_t lba) { return {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0, 0, 1, 0}; }
Bytes sense_iu(uint16_t tag, uint8_t status, uint8_t key = 0, uint8_t asc = 0, uint8_t ascq = 0)
{
    Bytes iu(16, 0);
    iu[0] = 3;
    iu[2] = (uint8_t)(tag >> 8);
    iu[3] = (uint8_t)tag;
    iu[6] = status;
    if (status) {
        iu[15] = 18;
        Bytes s(18, 0);
        s[0] = 0x70;
        s[2] = key;
        s[7] = 10;
        s[12] = asc;
        s[13] = ascq;
        iu.insert(iu.end(), s.begin(), s.end());
    }
    return iu;
}
Bytes ready_iu(uint8_t id, uint16_t tag) { return {id, 0, (uint8_t)(tag >> 8), (uint8_t)tag}; }
Bytes response_iu(uint16_t tag, uint8_t code) { return {4, 0, (uint8_t)(tag >> 8), (uint8_t)tag, 0, 0, 0, code}; }

class UasRig {
public:
    explicit UasRig(const std::string &img)
        : x_({"yavo-xhci,id=usb,addr=4,p3=0", "usb-uas,bus=usb.0,id=uas", "scsi-hd,bus=uas.0,drive=d0"},
             "pc-q35-11.1", {"-drive", "file=" + img + ",if=none,id=d0,format=raw"}),
          d_(x_)
    {
    }
    bool start()
    {
        if (!x_.connected()) return false;
        d_.start();
        slot_ = d_.address(1);
        if (!slot_) return false;
        std::vector<uint8_t> dev;
        if (d_.control_in(slot_, 0x80, 6, 0x0100, 0, 18, &dev).code() != CC_SUCCESS || dev[2] != 0x00 ||
            dev[3] != 0x02 || (dev[8] | dev[9] << 8) != 0x46f4 || (dev[10] | dev[11] << 8) != 0x0003)
            return false;
        if (d_.control_nodata(slot_, 0x00, 9, 1, 0).code() != CC_SUCCESS) return false;
        for (unsigned dci : {DCI_CMD, DCI_STATUS, DCI_DATA_IN, DCI_DATA_OUT}) {
            if (d_.configure_endpoint(slot_, dci, dci % 2 ? 6 : 2, 512, ring(dci)).code() != CC_SUCCESS) return false;
        }
        return true;
    }

    // A transfer of LEN on DCI (OUT: the bytes of OUT): the code of its
    // event, waiting for it when WAIT; IN bytes in *DATA. 0 when no event
    // came.
    unsigned transfer(unsigned dci, unsigned len, bool wait, Bytes *data = nullptr, const Bytes &out = {})
    {
        if (!out.empty()) x_.write(kBuf + 0x1000 * dci, out);
        unsigned n = out.empty() ? len : (unsigned)out.size();
        std::vector<XhciTrb> e = d_.transfer(slot_, dci, ring(dci), idx_[dci]++, kBuf + 0x1000 * dci, n);
        stash_.insert(stash_.end(), e.begin(), e.end());
        return collect(dci, wait, len, data);
    }
    // The event of the TD left pending on DCI.
    unsigned pending(unsigned dci, unsigned len, Bytes *data) { return collect(dci, true, len, data); }
    unsigned command(const Bytes &iu) { return transfer(DCI_CMD, 0, true, nullptr, iu); }
    Bytes status(unsigned len = 64)
    {
        Bytes b;
        EXPECT_NE(transfer(DCI_STATUS, len, true, &b), 0u);
        return b;
    }
    // After a stall on DCI: Reset Endpoint and the dequeue pointer moved
    // past the stalled TD.
    bool recover(unsigned dci)
    {
        return d_.command(14, 0, 0, slot_ << 24 | dci << 16).code() == CC_SUCCESS &&
               d_.command(16, (ring(dci) + 16 * idx_[dci]) | 1, 0, slot_ << 24 | dci << 16).code() == CC_SUCCESS;
    }

private:
    static uint64_t ring(unsigned dci) { return XhciDriver::kRings + 0x1000 * dci; }
    unsigned collect(unsigned dci, bool wait, unsigned len, Bytes *data)
    {
        // Disk reads complete in the main loop: step the virtual clock until
        // the event of DCI comes (the count only guards a hang).
        for (int i = 0; i < 20000; i++) {
            for (size_t k = 0; k < stash_.size(); k++) {
                XhciTrb ev = stash_[k];
                if (((ev.control >> 16) & 0x1f) != dci) continue;
                stash_.erase(stash_.begin() + (long)k);
                unsigned got = len - (ev.status & 0xffffff);
                if (data) *data = got && len ? x_.read(kBuf + 0x1000 * dci, got) : Bytes{};
                return ev.code();
            }
            if (!wait) break;
            x_.step(1000000);
            std::vector<XhciTrb> e = d_.events();
            stash_.insert(stash_.end(), e.begin(), e.end());
        }
        return 0;
    }

    std::vector<XhciTrb> stash_;
    XhciEngine x_;
    XhciDriver d_;
    unsigned slot_ = 0;
    unsigned idx_[32] = {};
};

class UsbUas : public ::testing::Test {
protected:
    void SetUp() override
    {
        char *d = g_dir_make_tmp("usb-uas-XXXXXX", nullptr);
        dir_ = d;
        g_free(d);
        img_ = dir_ + "/disk.raw";
        Bytes data(1 << 20);
        for (size_t i = 0; i < data.size(); i++) data[i] = pattern(i);
        int fd = open(img_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    static Bytes block(uint32_t lba)
    {
        Bytes b(512);
        for (size_t i = 0; i < 512; i++) b[i] = pattern(lba * 512 + i);
        return b;
    }
    std::string dir_, img_;
};

TEST_F(UsbUas, ReadsAndWritesAnnouncedOneAtATime)
{
    Bytes data;
    {
        UasRig r(img_);
        ASSERT_TRUE(r.start());
        // The first command reports the power-on unit attention.
        ASSERT_EQ(r.command(command_iu(9, {0x00})), CC_SUCCESS);
        EXPECT_EQ(r.status(), sense_iu(9, 2, 0x06, 0x29, 0x00));
        // One READ: READ READY, the data, then a 16-byte SENSE of status 0.
        ASSERT_EQ(r.command(command_iu(1, rw10(0x28, 0))), CC_SUCCESS);
        EXPECT_EQ(r.status(), ready_iu(6, 1));
        EXPECT_EQ(r.transfer(DCI_DATA_IN, 512, true, &data), CC_SUCCESS);
        EXPECT_EQ(data, block(0));
        EXPECT_EQ(r.status(), sense_iu(1, 0));

        // Two READs: the second is announced once the first is done.
        ASSERT_EQ(r.command(command_iu(2, rw10(0x28, 3))), CC_SUCCESS);
        ASSERT_EQ(r.command(command_iu(3, rw10(0x28, 4))), CC_SUCCESS);
        EXPECT_EQ(r.status(), ready_iu(6, 2));
        EXPECT_EQ(r.transfer(DCI_DATA_IN, 512, true, &data), CC_SUCCESS);
        EXPECT_EQ(data, block(3));
        EXPECT_EQ(r.status(), sense_iu(2, 0));
        EXPECT_EQ(r.status(), ready_iu(6, 3));
        EXPECT_EQ(r.transfer(DCI_DATA_IN, 512, true, &data), CC_SUCCESS);
        EXPECT_EQ(data, block(4));
        EXPECT_EQ(r.status(), sense_iu(3, 0));

        // A WRITE: WRITE READY, the data out, SENSE; a command or task
        // reusing its tag meanwhile is refused.
        ASSERT_EQ(r.command(command_iu(5, rw10(0x2a, 8))), CC_SUCCESS);
        EXPECT_EQ(r.status(), ready_iu(7, 5));
        ASSERT_EQ(r.command(command_iu(5, {0x00})), CC_SUCCESS);
        EXPECT_EQ(r.status(), sense_iu(5, 2, 0x0b, 0x4e, 0x00));
        ASSERT_EQ(r.command(task_iu(5, 1, 9)), CC_SUCCESS);
        EXPECT_EQ(r.status(), response_iu(5, 10));
        Bytes w(512, 0xa5);
        EXPECT_EQ(r.transfer(DCI_DATA_OUT, 512, true, nullptr, w), CC_SUCCESS);
        EXPECT_EQ(r.status(), sense_iu(5, 0));
        // Data without a command announced stalls.
        EXPECT_EQ(r.transfer(DCI_DATA_IN, 512, true, &data), CC_STALL);
        ASSERT_TRUE(r.recover(DCI_DATA_IN));
        EXPECT_EQ(r.transfer(DCI_DATA_OUT, 0, true, nullptr, Bytes(512, 1)), CC_STALL);
        ASSERT_TRUE(r.recover(DCI_DATA_OUT));
    }
    int fd = open(img_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes back(512);
    EXPECT_EQ(pread(fd, back.data(), 512, 8 * 512), 512);
    close(fd);
    EXPECT_EQ(back, Bytes(512, 0xa5));
}

struct IuCase {
    const char *what;
    Bytes iu;
    unsigned code;  // of the command pipe
    Bytes status;   // the status IU that follows (empty: none)
};

TEST_F(UsbUas, MalformedInformationUnits)
{
    UasRig r(img_);
    ASSERT_TRUE(r.start());
    ASSERT_EQ(r.command(command_iu(9, {0x00})), CC_SUCCESS);
    EXPECT_EQ(r.status(), sense_iu(9, 2, 0x06, 0x29, 0x00));
    const IuCase cases[] = {
        {"LUN 01 00", command_iu(0x10, {0x00}, 1), CC_SUCCESS, sense_iu(0x10, 2, 0x05, 0x25, 0x00)},
        {"additional CDB length", command_iu(0x11, {0x00}, 0, 4), CC_SUCCESS, sense_iu(0x11, 2, 0x05, 0x26, 0x01)},
        {"COMMAND cut before its LUN", Bytes{1, 0, 0, 0x12, 0, 0, 0, 0}, CC_SUCCESS, response_iu(0x12, 2)},
        {"unsupported task function", task_iu(0x13, 0x02, 1), CC_SUCCESS, response_iu(0x13, 4)},
        {"task for a missing LUN", task_iu(0x14, 0x01, 1, 1), CC_SUCCESS, response_iu(0x14, 9)},
        {"ABORT TASK of an unknown tag", task_iu(0x15, 0x01, 0x77), CC_SUCCESS, response_iu(0x15, 0)},
        {"LOGICAL UNIT RESET", task_iu(0x16, 0x08, 0), CC_SUCCESS, response_iu(0x16, 0)},
        {"unknown IU", Bytes{0x09, 0, 0, 0x17, 0, 0, 0, 0}, CC_STALL, {}},
        {"two bytes", Bytes{1, 0}, CC_STALL, {}},
        {"empty", Bytes{}, CC_STALL, {}},
    };
    for (const IuCase &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned code = c.iu.empty() ? r.transfer(DCI_CMD, 0, true) : r.command(c.iu);
        EXPECT_EQ(code, c.code);
        if (code == CC_STALL) {
            ASSERT_TRUE(r.recover(DCI_CMD));
        }
        if (!c.status.empty()) {
            EXPECT_EQ(r.status(), c.status);
        }
    }
    // A status packet too small for the SENSE IU gets its first 8 bytes;
    // the rest is lost and the next status is the next command's.
    ASSERT_EQ(r.command(command_iu(0x20, {0x00}, 1)), CC_SUCCESS);
    Bytes want = sense_iu(0x20, 2, 0x05, 0x25, 0x00);
    EXPECT_EQ(r.status(8), Bytes(want.begin(), want.begin() + 8));
    ASSERT_EQ(r.command(command_iu(0x21, {0x00})), CC_SUCCESS);
    Bytes tur = r.status();
    ASSERT_GE(tur.size(), 4u);
    EXPECT_EQ(tur[3], 0x21);
    // A status request with nothing queued waits; the next status fills it.
    Bytes got;
    EXPECT_EQ(r.transfer(DCI_STATUS, 64, false, &got), 0u);
    ASSERT_EQ(r.command(command_iu(0x22, {0x00}, 1)), CC_SUCCESS);
    EXPECT_EQ(r.pending(DCI_STATUS, 64, &got), CC_SHORT_PACKET);
    EXPECT_EQ(got, sense_iu(0x22, 2, 0x05, 0x25, 0x00));
}

}  // namespace

// The PIIX4/ICH9 SMBus host controller. Guest registers are hostile: every
// index stays inside the 32-byte buffer and every bus transfer the
// controller opens is closed again, also when a transaction fails.
#include "hw/i2c/pm_smbus.h"

#include <stddef.h>

#include "hw/acpi/acpi_aml_interface.h"
#include "hw/i2c/smbus.h"
#include "migration/vmstate.h"

namespace {

// Emulates the register side of the controller: the two I/O handlers keep the guest's bytes in
// PmSmbus, and the start bit in the control register turns them into a transaction on the I2C bus.
// With interrupts enabled it runs inside that write; with them off it waits for the next status
// read. Quick, byte and word commands finish in one go, while block transfers can stay open with
// op_done false and move on as the guest acknowledges bytes or reads the data port. Both handlers
// end by passing the interrupt level, worked out from smb_stat, to the owner's set_irq.
enum {
    SMBHSTSTS = 0x00,
    SMBHSTCNT = 0x02,
    SMBHSTCMD = 0x03,
    SMBHSTADD = 0x04,
    SMBHSTDAT0 = 0x05,
    SMBHSTDAT1 = 0x06,
    SMBBLKDAT = 0x07,
    SMBAUXCTL = 0x0d,
};
enum {
    STS_HOST_BUSY = 1 << 0,
    STS_INTR = 1 << 1,
    STS_DEV_ERR = 1 << 2,
    STS_BUS_ERR = 1 << 3,
    STS_FAILED = 1 << 4,
    STS_SMBALERT = 1 << 5,
    STS_INUSE_STS = 1 << 6,
    STS_BYTE_DONE = 1 << 7,
};
enum {
    CTL_INTREN = 1 << 0,
    CTL_KILL = 1 << 1,
    CTL_LAST_BYTE = 1 << 5,
    CTL_START = 1 << 6,
    CTL_PEC_EN = 1 << 7,
    CTL_RETURN_MASK = 0x1f,
};
enum {
    PROT_QUICK = 0,
    PROT_BYTE = 1,
    PROT_BYTE_DATA = 2,
    PROT_WORD_DATA = 3,
    PROT_PROC_CALL = 4,
    PROT_BLOCK_DATA = 5,
    PROT_I2C_BLOCK_READ = 6,
};
enum { AUX_PEC = 1 << 0, AUX_BLK = 1 << 1, AUX_MASK = 0x3 };

// The protocol sits in bits 2 to 4 of the control register. A guest write of 0x48 is stored as
// 0x08 without the start bit, and 0x08 >> 2 gives 2, byte data; 0x54 gives 5, block data.
int prot_of(PmSmbus *s)
{
    return (s->smb_ctl >> 2) & 0x07;
}

// Simple commands leave a negative ret on failure and exit through the labels at the end, which
// fall through from data16 to data8 to done. Block protocols set their own status bits and return
// early, because they may still be in progress.
void smb_transaction(PmSmbus *s)
{
    int prot = prot_of(s);
    // The address register holds the slave address above the read bit: 0xa1 means a read from
    // slave 0x50.
    int read = s->smb_addr & 0x01;
    uint8_t cmd = s->smb_cmd;
    uint8_t addr = s->smb_addr >> 1;
    I2cBus *bus = s->smbus;
    int ret;

    // A device error that the guest has not cleared yet drops the new start and leaves the status
    // as it is.
    if (s->smb_stat & STS_DEV_ERR) {
        return;
    }
    switch (prot) {
    case PROT_QUICK:
        ret = smbus_quick_command(bus, addr, read);
        goto done;
    case PROT_BYTE:
        if (read) {
            ret = smbus_receive_byte(bus, addr);
            goto data8;
        }
        ret = smbus_send_byte(bus, addr, cmd);
        goto done;
    case PROT_BYTE_DATA:
        if (read) {
            ret = smbus_read_byte(bus, addr, cmd);
            goto data8;
        }
        ret = smbus_write_byte(bus, addr, cmd, s->smb_data0);
        goto done;
    case PROT_WORD_DATA:
        if (read) {
            ret = smbus_read_word(bus, addr, cmd);
            goto data16;
        }
        ret = smbus_write_word(bus, addr, cmd, (uint16_t)((s->smb_data1 << 8) | s->smb_data0));
        goto done;
    case PROT_I2C_BLOCK_READ:
        // The offset is the data 1 register; the read bit does not matter.
        if (i2c_start_send(bus, addr)) {
            goto error;
        }
        if (i2c_send(bus, s->smb_data1) || i2c_start_recv(bus, addr)) {
            // End the transfer here: left open, the next transaction would
            // go on talking to this slave whatever address it names.
            i2c_end_transfer(bus);
            goto error;
        }
        // The transfer stays open on the bus from here on. Each acknowledgement in
        // smb_ioport_writeb fetches one more byte, and this flag records that the transfer still
        // has to be ended.
        s->in_i2c_block_read = true;
        s->smb_blkdata = i2c_recv(bus);
        s->op_done = false;
        s->smb_stat |= STS_HOST_BUSY | STS_BYTE_DONE;
        return;
    case PROT_BLOCK_DATA:
        if (read) {
            // The whole block is fetched now in both modes; only its delivery to the guest
            // differs. With i2c_enable set, the call asks for neither a command byte nor a count
            // from the slave.
            ret = smbus_read_block(bus, addr, cmd, s->smb_data, PM_SMBUS_MAX_MSG_SIZE, !s->i2c_enable,
                                   !s->i2c_enable);
            if (ret < 0) {
                goto error;
            }
            s->smb_index = 0;
            s->op_done = false;
            if (s->smb_auxctl & AUX_BLK) {
                s->smb_stat |= STS_INTR;
            } else {
                s->smb_blkdata = s->smb_data[0];
                s->smb_stat |= STS_HOST_BUSY | STS_BYTE_DONE;
            }
            s->smb_data0 = (uint8_t)ret;
            return;
        }
        if (s->smb_auxctl & AUX_BLK) {
            // In buffer mode the guest fills the buffer through the data port before the start,
            // and smb_index counts those bytes. Three writes with data 0 = 3 go out; with data 0 =
            // 4 the transaction ends in a device error.
            if (s->smb_index != s->smb_data0) {
                s->smb_index = 0;
                goto error;
            }
            // Data 0 cannot exceed the buffer: the index never does.
            s->smb_index = 0;
            ret = smbus_write_block(bus, addr, cmd, s->smb_data, s->smb_data0, !s->i2c_enable);
            if (ret < 0) {
                goto error;
            }
            s->op_done = true;
            s->smb_stat |= STS_INTR;
            s->smb_stat &= ~STS_HOST_BUSY;
            return;
        }
        // Byte mode sends nothing yet: it keeps the first byte, already in smb_blkdata, and asks
        // for the next with BYTE_DONE. The bus write happens in smb_ioport_writeb once the bytes
        // are collected.
        s->op_done = false;
        s->smb_stat |= STS_HOST_BUSY | STS_BYTE_DONE;
        s->smb_data[0] = s->smb_blkdata;
        s->smb_index = 0;
        return;
    // Protocols 4 and 7 end here and report a device error.
    default:
        goto error;
    }

// ret is either negative or a 16-bit word, so the sign test comes before the split. A result of
// 0x1234 leaves 0x12 in data 1 and, by falling through, 0x34 in data 0.
data16:
    if (ret < 0) {
        goto error;
    }
    s->smb_data1 = (uint8_t)(ret >> 8);
data8:
    if (ret < 0) {
        goto error;
    }
    s->smb_data0 = (uint8_t)ret;
done:
    if (ret < 0) {
        goto error;
    }
    s->smb_stat |= STS_INTR;
    return;
error:
    s->smb_stat |= STS_DEV_ERR;
}

void smb_transaction_start(PmSmbus *s)
{
    if (s->smb_ctl & CTL_INTREN) {
        smb_transaction(s);
        s->start_transaction_on_status_read = false;
    } else {
        // Drivers that poll expect the busy bit once.
        s->smb_stat |= STS_HOST_BUSY;
        s->start_transaction_on_status_read = true;
    }
}

// Any status bit apart from busy raises the line. With interrupts on, status 0x81 gives true
// because of BYTE_DONE, while 0x01 gives false.
bool smb_irq_value(PmSmbus *s)
{
    return (s->smb_stat & ~STS_HOST_BUSY) != 0 && (s->smb_ctl & CTL_INTREN) != 0;
}

// Tells whether acknowledging BYTE_DONE moves one more byte. An open I2C block read says yes even
// in buffer mode, since its bytes come straight from the bus and do not pass through smb_data.
bool smb_byte_by_byte(PmSmbus *s)
{
    if (s->op_done) {
        return false;
    }
    if (s->in_i2c_block_read) {
        return true;
    }
    return !(s->smb_auxctl & AUX_BLK);
}

void next_index(PmSmbus *s)
{
    s->smb_index++;
    if (s->smb_index >= PM_SMBUS_MAX_MSG_SIZE) {
        s->smb_index = 0;
    }
}

void smb_ioport_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    PmSmbus *s = static_cast<PmSmbus *>(opaque);
    uint8_t v = (uint8_t)val;
    switch (addr) {
    case SMBHSTSTS: {
        // Writing a 1 clears a status bit, except busy, which belongs to the controller. The old
        // status is kept because the test below needs BYTE_DONE as it was: from 0x81, a write of
        // 0x80 leaves 0x01 and then advances the block.
        uint8_t clear = v & ~STS_HOST_BUSY;
        uint8_t was = s->smb_stat;
        s->smb_stat &= ~clear;
        if ((was & STS_BYTE_DONE) && (v & STS_BYTE_DONE) && smb_byte_by_byte(s)) {
            bool read = s->smb_addr & 0x01;
            if (s->in_i2c_block_read) {
                next_index(s);
                // The guest sets LAST_BYTE before acknowledging the last byte but one, so this
                // receive is the final one. The NACK and the end of the transfer come after it,
                // and the guest finds INTR instead of BYTE_DONE.
                if (s->smb_ctl & CTL_LAST_BYTE) {
                    s->op_done = true;
                    s->in_i2c_block_read = false;
                    s->smb_blkdata = i2c_recv(s->smbus);
                    i2c_nack(s->smbus);
                    i2c_end_transfer(s->smbus);
                    s->smb_index = 0;
                    s->smb_stat &= ~STS_HOST_BUSY;
                    s->smb_stat |= STS_INTR;
                } else {
                    s->smb_blkdata = i2c_recv(s->smbus);
                    s->smb_stat |= STS_BYTE_DONE;
                }
            } else if (s->smb_auxctl & AUX_BLK) {
                // Buffer mode moves no bytes here.
            } else {
                next_index(s);
                if (read) {
                    s->smb_blkdata = s->smb_data[s->smb_index];
                    if (s->smb_ctl & CTL_LAST_BYTE) {
                        s->op_done = true;
                        s->smb_index = 0;
                        s->smb_stat &= ~STS_HOST_BUSY;
                        s->smb_stat |= STS_INTR;
                    } else {
                        s->smb_stat |= STS_BYTE_DONE;
                    }
                } else if (s->smb_index == s->smb_data0) {
                    if (prot_of(s) == PROT_I2C_BLOCK_READ) {
                        s->smb_stat |= STS_DEV_ERR;
                    } else {
                        int ret = smbus_write_block(s->smbus, s->smb_addr >> 1, s->smb_cmd, s->smb_data,
                                                    s->smb_data0, !s->i2c_enable);
                        if (ret < 0) {
                            s->smb_stat |= STS_DEV_ERR;
                        } else {
                            s->op_done = true;
                            s->smb_stat |= STS_INTR;
                            s->smb_stat &= ~STS_HOST_BUSY;
                        }
                    }
                } else {
                    s->smb_data[s->smb_index] = s->smb_blkdata;
                    s->smb_stat |= STS_BYTE_DONE;
                }
            }
        }
        break;
    }
    case SMBHSTCNT:
        s->smb_ctl = v & ~CTL_START;
        if (v & CTL_START) {
            // A new start abandons a block transfer that is still under way. An open I2C read must
            // be ended before smb_transaction_start, which may use the bus at once.
            if (!s->op_done) {
                s->smb_index = 0;
                s->op_done = true;
                if (s->in_i2c_block_read) {
                    s->in_i2c_block_read = false;
                    i2c_end_transfer(s->smbus);
                }
            }
            smb_transaction_start(s);
        }
        if (v & CTL_KILL) {
            s->op_done = true;
            s->smb_index = 0;
            s->smb_stat |= STS_FAILED;
            s->smb_stat &= ~STS_HOST_BUSY;
        }
        break;
    case SMBHSTCMD:
        s->smb_cmd = v;
        break;
    case SMBHSTADD:
        s->smb_addr = v;
        break;
    case SMBHSTDAT0:
        s->smb_data0 = v;
        break;
    case SMBHSTDAT1:
        s->smb_data1 = v;
        break;
    case SMBBLKDAT:
        if (s->smb_index >= PM_SMBUS_MAX_MSG_SIZE) {
            s->smb_index = 0;
        }
        // Filling the buffer leaves smb_index at 32, the value a 32-byte block write compares with
        // data 0. Only the next write to this port wraps it to 0.
        if (s->smb_auxctl & AUX_BLK) {
            s->smb_data[s->smb_index++] = v;
        } else {
            s->smb_blkdata = v;
        }
        break;
    case SMBAUXCTL:
        s->smb_auxctl = v & AUX_MASK;
        break;
    default:
        break;
    }
    // A register write may have changed the status or CTL_INTREN, so the level is worked out again
    // after each one.
    if (s->set_irq) {
        s->set_irq(s, smb_irq_value(s));
    }
}

uint64_t smb_ioport_readb(void *opaque, hwaddr addr, unsigned)
{
    PmSmbus *s = static_cast<PmSmbus *>(opaque);
    uint32_t val;
    switch (addr) {
    case SMBHSTSTS:
        // The guest gets the status from before the deferred transaction, so the first poll after
        // a start shows busy (0x01) and the second the outcome, such as 0x02. Busy is cleared
        // before the run because a block transfer in byte mode sets it again.
        val = s->smb_stat;
        if (s->start_transaction_on_status_read) {
            s->start_transaction_on_status_read = false;
            s->smb_stat &= ~STS_HOST_BUSY;
            smb_transaction(s);
        }
        break;
    case SMBHSTCNT:
        // Bits 5 to 7 read as zero: after a write of 0xac the guest sees 0x0c.
        val = s->smb_ctl & CTL_RETURN_MASK;
        break;
    case SMBHSTCMD:
        val = s->smb_cmd;
        break;
    case SMBHSTADD:
        val = s->smb_addr;
        break;
    case SMBHSTDAT0:
        val = s->smb_data0;
        break;
    case SMBHSTDAT1:
        val = s->smb_data1;
        break;
    case SMBBLKDAT:
        if ((s->smb_auxctl & AUX_BLK) && !s->in_i2c_block_read) {
            if (s->smb_index >= PM_SMBUS_MAX_MSG_SIZE) {
                s->smb_index = 0;
            }
            val = s->smb_data[s->smb_index++];
            if (s->smb_index >= PM_SMBUS_MAX_MSG_SIZE) {
                s->smb_index = 0;
            }
            // Taking the last byte of a buffered block finishes the operation: with data 0 = 3,
            // the third read brings smb_index to 3.
            if (!s->op_done && s->smb_index == s->smb_data0) {
                s->op_done = true;
                s->smb_index = 0;
                s->smb_stat &= ~STS_HOST_BUSY;
            }
        } else {
            val = s->smb_blkdata;
        }
        break;
    case SMBAUXCTL:
        val = s->smb_auxctl;
        break;
    default:
        val = 0;
        break;
    }
    if (s->set_irq) {
        s->set_irq(s, smb_irq_value(s));
    }
    return val;
}

void pm_smbus_reset_hook(PmSmbus *s)
{
    pm_smbus_reset(s);
}

// The handlers ignore the access size, so the region admits single bytes only.
const MemoryRegionAccessOps pm_smbus_ops = {
    .read = smb_ioport_readb,
    .write = smb_ioport_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 1, false},
};

int pmsmb_post_load(void *opaque, int)
{
    PmSmbus *s = static_cast<PmSmbus *>(opaque);
    // A loaded index stays inside the buffer.
    if (s->smb_index >= PM_SMBUS_MAX_MSG_SIZE) {
        s->smb_index = 0;
    }
    // Applies the same limit as a guest write to this register: a loaded 0xff becomes 0x03.
    s->smb_auxctl &= AUX_MASK;
    return 0;
}

}  // namespace

void pm_smbus_reset(PmSmbus *s)
{
    s->op_done = true;
    s->smb_index = 0;
    s->smb_stat = 0;
}

void pm_smbus_init(DeviceState *parent, PmSmbus *smb, bool force_aux_blk)
{
    smb->op_done = true;
    smb->reset = pm_smbus_reset_hook;
    smb->smbus = i2c_init_bus(parent, "i2c");
    // pm_smbus_reset leaves smb_auxctl alone, so this mode survives a reset, though the guest can
    // still switch it off through the register.
    if (force_aux_blk) {
        smb->smb_auxctl |= AUX_BLK;
    }
    memory_region_init_io(&smb->io, OBJECT(parent), &pm_smbus_ops, smb, "pm-smbus", 64);
}

// Besides the registers, the progress flags are saved, since a block transfer or a polled start
// can be pending when the state is taken. The bus, the region and the callbacks are absent because
// init and the owner set them up.
const SavedStateField pmsmb_fields[] = {
    vmstate_field("smb_stat", offsetof(PmSmbus, smb_stat), 1, &vmstate_info_uint8),
    vmstate_field("smb_ctl", offsetof(PmSmbus, smb_ctl), 1, &vmstate_info_uint8),
    vmstate_field("smb_cmd", offsetof(PmSmbus, smb_cmd), 1, &vmstate_info_uint8),
    vmstate_field("smb_addr", offsetof(PmSmbus, smb_addr), 1, &vmstate_info_uint8),
    vmstate_field("smb_data0", offsetof(PmSmbus, smb_data0), 1, &vmstate_info_uint8),
    vmstate_field("smb_data1", offsetof(PmSmbus, smb_data1), 1, &vmstate_info_uint8),
    vmstate_field("smb_index", offsetof(PmSmbus, smb_index), 4, &vmstate_info_uint32),
    vmstate_field("smb_data", offsetof(PmSmbus, smb_data), 1, &vmstate_info_uint8, VMS_ARRAY, 0,
                  PM_SMBUS_MAX_MSG_SIZE),
    vmstate_field("smb_auxctl", offsetof(PmSmbus, smb_auxctl), 1, &vmstate_info_uint8),
    vmstate_field("smb_blkdata", offsetof(PmSmbus, smb_blkdata), 1, &vmstate_info_uint8),
    vmstate_field("i2c_enable", offsetof(PmSmbus, i2c_enable), 1, &vmstate_info_bool),
    vmstate_field("op_done", offsetof(PmSmbus, op_done), 1, &vmstate_info_bool),
    vmstate_field("in_i2c_block_read", offsetof(PmSmbus, in_i2c_block_read), 1, &vmstate_info_bool),
    vmstate_field("start_transaction_on_status_read", offsetof(PmSmbus, start_transaction_on_status_read), 1,
                  &vmstate_info_bool),
    vmstate_end_of_fields(),
};

const SavedStateDescription pmsmb_vmstate = {
    .name = "pmsmb",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = pmsmb_post_load,
    .fields = pmsmb_fields,
};

void pm_smbus_build_aml(PmSmbus *smb, AmlNode *scope)
{
    if (smb->smbus) {
        ybus_build_aml(&smb->smbus->ybus, scope);
    }
}

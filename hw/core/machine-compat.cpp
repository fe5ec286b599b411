// Compatibility tables of the versioned boards: the global properties that
// restore each release's device defaults.
#include "hw/core/machine.h"

GlobalProperty hw_compat_11_0[] = {
    {"virtio-mmio", "x-override-queue-size", "1024", false, false},
    {"chardev-vc", "encoding", "cp437", false, false},
    {"tpm-crb", "cap-chunk", "off", false, false},
    {"tpm-crb", "x-allow-chunk-migration", "off", false, false},
    {"tpm-tis-device", "ppi", "off", false, false},
    {"arm-smmuv3", "ats", "off", false, false},
    {"arm-smmuv3", "ril", "on", false, false},
    {"arm-smmuv3", "ssidsize", "0", false, false},
    {"arm-smmuv3", "oas", "44", false, false},
    {"migration", "switchover-ack-legacy", "on", false, false},
};
const size_t hw_compat_11_0_len = sizeof(hw_compat_11_0) / sizeof(hw_compat_11_0[0]);

GlobalProperty hw_compat_10_2[] = {
    {"scsi-block", "migrate-pr", "off", false, false},
    {"isa-cirrus-vga", "global-vmstate", "true", false, false},
};
const size_t hw_compat_10_2_len = sizeof(hw_compat_10_2) / sizeof(hw_compat_10_2[0]);

GlobalProperty hw_compat_10_1[] = {
    {"acpi-ged", "x-has-hest-addr", "false", false, false},
    {"virtio-net-device", "host_tunnel", "off", false, false},
    {"virtio-net-device", "host_tunnel_csum", "off", false, false},
    {"virtio-net-device", "guest_tunnel", "off", false, false},
    {"virtio-net-device", "guest_tunnel_csum", "off", false, false},
};
const size_t hw_compat_10_1_len = sizeof(hw_compat_10_1) / sizeof(hw_compat_10_1[0]);

GlobalProperty hw_compat_10_0[] = {
    {"scsi-hd", "dpofua", "off", false, false},
    {"vfio-pci", "x-migration-load-config-after-iter", "off", false, false},
    {"ramfb", "use-legacy-x86-rom", "true", false, false},
    {"vfio-pci-nohotplug", "use-legacy-x86-rom", "true", false, false},
    {"chardev-yavo-vdagent", "x-migration-blocked", "true", false, false},
};
const size_t hw_compat_10_0_len = sizeof(hw_compat_10_0) / sizeof(hw_compat_10_0[0]);

GlobalProperty hw_compat_9_2[] = {
    {"arm-cpu", "backcompat-pauth-default-use-qarma5", "true", false, false},
    {"virtio-balloon-pci", "vectors", "0", false, false},
    {"virtio-balloon-pci-transitional", "vectors", "0", false, false},
    {"virtio-balloon-pci-non-transitional", "vectors", "0", false, false},
    {"virtio-mem-pci", "vectors", "0", false, false},
    {"migration", "multifd-clean-tls-termination", "false", false, false},
    {"migration", "send-switchover-start", "off", false, false},
    {"vfio-pci", "x-migration-multifd-transfer", "off", false, false},
};
const size_t hw_compat_9_2_len = sizeof(hw_compat_9_2) / sizeof(hw_compat_9_2[0]);

GlobalProperty hw_compat_9_1[] = {
    {"pci-device", "x-pcie-ext-tag", "false", false, false},
};
const size_t hw_compat_9_1_len = sizeof(hw_compat_9_1) / sizeof(hw_compat_9_1[0]);

GlobalProperty hw_compat_9_0[] = {
    {"arm-cpu", "backcompat-cntfrq", "true", false, false},
    {"scsi-hd", "migrate-emulated-scsi-request", "false", false, false},
    {"scsi-cd", "migrate-emulated-scsi-request", "false", false, false},
    {"vfio-pci", "skip-vsc-check", "false", false, false},
    {"virtio-pci", "x-pcie-pm-no-soft-reset", "off", false, false},
    {"sd-card", "spec_version", "2", false, false},
};
const size_t hw_compat_9_0_len = sizeof(hw_compat_9_0) / sizeof(hw_compat_9_0[0]);

GlobalProperty hw_compat_8_2[] = {
    {"migration", "zero-page-detection", "legacy", false, false},
    {"virtio-iommu-pci", "granule", "4k", false, false},
    {"virtio-iommu-pci", "aw-bits", "64", false, false},
    {"virtio-gpu-device", "x-scanout-vmstate-version", "1", false, false},
};
const size_t hw_compat_8_2_len = sizeof(hw_compat_8_2) / sizeof(hw_compat_8_2[0]);

GlobalProperty hw_compat_8_1[] = {
    {"base-pci-bridge", "x-pci-express-writeable-slt-bug", "true", false, false},
    {"ramfb", "x-migrate", "off", false, false},
    {"vfio-pci-nohotplug", "x-ramfb-migrate", "off", false, false},
    {"igb", "x-pcie-flr-init", "off", false, false},
    {"virtio-net-device", "host_uso", "off", false, false},
    {"virtio-net-device", "guest_uso4", "off", false, false},
    {"virtio-net-device", "guest_uso6", "off", false, false},
};
const size_t hw_compat_8_1_len = sizeof(hw_compat_8_1) / sizeof(hw_compat_8_1[0]);

GlobalProperty hw_compat_8_0[] = {
    {"migration", "multifd-flush-after-each-section", "on", false, false},
    {"pci-device", "x-pcie-ari-nextfn-1", "on", false, false},
};
const size_t hw_compat_8_0_len = sizeof(hw_compat_8_0) / sizeof(hw_compat_8_0[0]);

GlobalProperty hw_compat_7_2[] = {
    {"e1000e", "migrate-timadj", "off", false, false},
    {"virtio-mem", "x-early-migration", "false", false, false},
    {"migration", "x-preempt-pre-7-2", "true", false, false},
    {"pci-device", "x-pcie-err-unc-mask", "off", false, false},
};
const size_t hw_compat_7_2_len = sizeof(hw_compat_7_2) / sizeof(hw_compat_7_2[0]);

GlobalProperty hw_compat_7_1[] = {
    {"virtio-device", "queue_reset", "false", false, false},
    {"virtio-rng-pci", "vectors", "0", false, false},
    {"virtio-rng-pci-transitional", "vectors", "0", false, false},
    {"virtio-rng-pci-non-transitional", "vectors", "0", false, false},
};
const size_t hw_compat_7_1_len = sizeof(hw_compat_7_1) / sizeof(hw_compat_7_1[0]);

GlobalProperty hw_compat_7_0[] = {
    {"arm-gicv3-common", "force-8-bit-prio", "on", false, false},
    {"nvme-ns", "eui64-default", "on", false, false},
};
const size_t hw_compat_7_0_len = sizeof(hw_compat_7_0) / sizeof(hw_compat_7_0[0]);

GlobalProperty hw_compat_6_2[] = {
    {"PIIX4_PM", "x-not-migrate-acpi-index", "on", false, false},
};
const size_t hw_compat_6_2_len = sizeof(hw_compat_6_2) / sizeof(hw_compat_6_2[0]);

GlobalProperty hw_compat_6_1[] = {
    {"vhost-user-vsock-device", "seqpacket", "off", false, false},
    {"nvme-ns", "shared", "off", false, false},
};
const size_t hw_compat_6_1_len = sizeof(hw_compat_6_1) / sizeof(hw_compat_6_1[0]);

GlobalProperty hw_compat_6_0[] = {
    {"gpex-pcihost", "allow-unmapped-accesses", "false", false, false},
    {"i8042", "extended-state", "false", false, false},
    {"nvme-ns", "eui64-default", "off", false, false},
    {"e1000", "init-vet", "off", false, false},
    {"e1000e", "init-vet", "off", false, false},
    {"vhost-vsock-device", "seqpacket", "off", false, false},
};
const size_t hw_compat_6_0_len = sizeof(hw_compat_6_0) / sizeof(hw_compat_6_0[0]);

GlobalProperty hw_compat_5_2[] = {
    {"ICH9-LPC", "smm-compat", "on", false, false},
    {"PIIX4_PM", "smm-compat", "on", false, false},
    {"virtio-blk-device", "report-discard-granularity", "off", false, false},
    {"virtio-net-pci-base", "vectors", "3", false, false},
    {"nvme", "msix-exclusive-bar", "on", false, false},
};
const size_t hw_compat_5_2_len = sizeof(hw_compat_5_2) / sizeof(hw_compat_5_2[0]);

GlobalProperty hw_compat_5_1[] = {
    {"vhost-scsi", "num_queues", "1", false, false},
    {"vhost-user-blk", "num-queues", "1", false, false},
    {"vhost-user-scsi", "num_queues", "1", false, false},
    {"virtio-blk-device", "num-queues", "1", false, false},
    {"virtio-scsi-device", "num_queues", "1", false, false},
    {"nvme", "use-intel-id", "on", false, false},
    {"pvpanic", "events", "1", false, false},
    {"pl011", "migrate-clk", "off", false, false},
    {"virtio-pci", "x-ats-page-aligned", "off", false, false},
};
const size_t hw_compat_5_1_len = sizeof(hw_compat_5_1) / sizeof(hw_compat_5_1[0]);

GlobalProperty hw_compat_5_0[] = {
    {"pci-host-bridge", "x-config-reg-migration-enabled", "off", false, false},
    {"virtio-balloon-device", "page-poison", "false", false, false},
    {"vmport", "x-read-set-eax", "off", false, false},
    {"vmport", "x-signal-unsupported-cmd", "off", false, false},
    {"vmport", "x-report-vmx-type", "off", false, false},
    {"vmport", "x-cmds-v2", "off", false, false},
    {"virtio-device", "x-disable-legacy-check", "true", false, false},
};
const size_t hw_compat_5_0_len = sizeof(hw_compat_5_0) / sizeof(hw_compat_5_0[0]);

GlobalProperty hw_compat_4_2[] = {
    {"virtio-blk-device", "queue-size", "128", false, false},
    {"virtio-scsi-device", "virtqueue_size", "128", false, false},
    {"virtio-blk-device", "x-enable-wce-if-config-wce", "off", false, false},
    {"virtio-blk-device", "seg-max-adjust", "off", false, false},
    {"virtio-scsi-device", "seg_max_adjust", "off", false, false},
    {"vhost-blk-device", "seg_max_adjust", "off", false, false},
    {"usb-host", "suppress-remote-wake", "off", false, false},
    {"usb-redir", "suppress-remote-wake", "off", false, false},
    {"qxl", "revision", "4", false, false},
    {"qxl-vga", "revision", "4", false, false},
    {"fw_cfg", "acpi-mr-restore", "false", false, false},
    {"virtio-device", "use-disabled-flag", "false", false, false},
};
const size_t hw_compat_4_2_len = sizeof(hw_compat_4_2) / sizeof(hw_compat_4_2[0]);

GlobalProperty hw_compat_4_1[] = {
    {"virtio-pci", "x-pcie-flr-init", "off", false, false},
};
const size_t hw_compat_4_1_len = sizeof(hw_compat_4_1) / sizeof(hw_compat_4_1[0]);

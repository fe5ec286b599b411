"""What the benchmark scripts ask of the host they run on."""

import os


def kvm_runs_guests_natively():
    """A writable /dev/kvm over hardware virtualization: without vmx or svm
    the host's KVM emulates the guest's kernel, and a boot takes hours."""
    if not os.access("/dev/kvm", os.W_OK):
        return False
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return bool({"vmx", "svm"} & set(line.split()))
    return False

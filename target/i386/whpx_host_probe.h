// What the tests may ask of this host's hypervisor before they boot a
// whole guest (firmware, boot loader, kernel) on it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace whpx_test {

// Whether /dev/kvm runs unmodified guests on hardware virtualization. Some
// hosts offer /dev/kvm without it (a paravirtual KVM inside a cloud
// machine whose processor shows neither vmx nor svm): they emulate every
// instruction of a guest's kernel and firmware, so a boot that takes
// seconds elsewhere takes hours. `why` says which case this is.
inline bool host_boots_guests_natively(std::string *why)
{
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) {
        *why = "no usable /dev/kvm";
        return false;
    }
    close(kvm);
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            if (w == "vmx" || w == "svm") return true;
        }
        break;
    }
    *why = "/dev/kvm has no hardware virtualization under it (the processor shows neither vmx nor svm): "
           "it would emulate the guest's firmware and kernel instruction by instruction";
    return false;
}

}  // namespace whpx_test

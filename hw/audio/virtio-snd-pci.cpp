// "virtio-sound-pci": the virtio sound device behind the modern-only PCI
// transport; also the sound model "virtio".
#include "hw/audio/virtio-snd.h"
#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-pci.h"
#include "util/module.h"

namespace {

#define TYPE_VIRTIO_SND_PCI "virtio-sound-pci"

// parent_obj must stay the first member: snd_pci_realize and snd_pci_instance_init cast a
// VirtioPCIProxy or Object pointer straight to this struct. The sound device is embedded, so it
// shares the proxy's allocation and lifetime.
struct VirtioSoundPCI {
    VirtioPCIProxy parent_obj;
    VirtioSoundDevice vdev;
};

// Settles the transport mode first, legacy off and modern on, and then realizes the embedded
// device on the proxy's own virtio bus. A failure in the sound device, such as a bad stream count,
// reaches the caller through errp.
void snd_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtioSoundPCI *dev = reinterpret_cast<VirtioSoundPCI *>(vpci_dev);
    vpci_dev->disable_modern = false;
    vpci_dev->disable_legacy = ON_OFF_AUTO_ON_;
    ydev_realize(DEVICE(&dev->vdev), &vpci_dev->bus.parent_obj, errp);
}

const DeviceProperty snd_pci_properties[] = {
    DEFINE_VIRTIO_PCI_IOEVENTFD(),
    DEFINE_VIRTIO_PCI_VECTORS(2),
};

void snd_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pk = PCI_DEVICE_CLASS(klass);
    device_class_set_props(dc, snd_pci_properties);
    dc->desc = "Virtio Sound";
    dc->categories |= 1ull << DEVICE_CATEGORY_SOUND;
    k->realize = snd_pci_realize;
    pk->class_id = 0x0401;
}

// Sets up vdev in place, inside the proxy's memory, before any realize; snd_pci_realize relies on
// it being a valid device object by then.
void snd_pci_instance_init(Object *obj)
{
    VirtioSoundPCI *dev = reinterpret_cast<VirtioSoundPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_SND);
}

void virtio_snd_pci_register_types(void)
{
    static const VirtioPCITypeSet set = {
        .generic_name = TYPE_VIRTIO_SND_PCI,
        .instance_size = sizeof(VirtioSoundPCI),
        .instance_init = snd_pci_instance_init,
        .class_init = snd_pci_class_init,
    };
    virtio_pci_types_register(&set);
    audio_register_model("virtio", "Virtio Sound", TYPE_VIRTIO_SND_PCI);
}

}  // namespace

type_init(virtio_snd_pci_register_types)

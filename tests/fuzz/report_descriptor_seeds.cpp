// Seeds of report_descriptor: the descriptors of the back end's tests (a receiver's vendor
// interface of each variant's usage page, numbered reports, a mouse, a keyboard, a combo
// receiver, Push and Pop, a mouse and the 0xFB collection on one node), one with a long item, and
// one cut inside its last item.
#include "fuzz/seeds.h"
#include "protocol/messages.h"
#include "transport/hidraw/sample_descriptors.h"

namespace orbitrack::fuzz {

void reportDescriptorSeeds(const SeedSink& sink) {
  using namespace orbitrack::testing;
  sink("vendor-variant0", vendorDescriptor(kUsagePageVariant0));
  sink("vendor-variant1", vendorDescriptor(kUsagePageVariant1));
  sink("vendor-variant2", vendorDescriptor(kUsagePageVariant2));
  sink("numbered", numberedVendorDescriptor());
  sink("mouse", mouseDescriptor());
  sink("keyboard", keyboardDescriptor());
  sink("combo", comboDescriptor());
  sink("push-pop", pushPopDescriptor());
  sink("mouse-and-variant1", mouseAndVariant1Descriptor(8));
  Bytes longItem = vendorDescriptor(kUsagePageVariant0);
  const Bytes item = {0xFE, 3, 0xF0, 1, 2, 3};  // long item: size, tag, data
  longItem.insert(longItem.begin() + 3, item.begin(), item.end());
  sink("long-item", longItem);
  Bytes cut = numberedVendorDescriptor();
  cut.resize(cut.size() - 5);
  sink("numbered-cut", cut);
}

}  // namespace orbitrack::fuzz

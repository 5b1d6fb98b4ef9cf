// Names of IRP major and minor functions, as the kernel's log, the verifier
// and the tools print them: "IRP_MJ_PNP", "IRP_MN_START_DEVICE". A code
// without a name prints as its number ("IRP_MJ_31").
#pragma once

#include <string>

#include "platform/nt.h"

namespace vk {

std::string IrpMajorName(UCHAR major);
std::string PnpMinorName(UCHAR minor);
std::string PowerMinorName(UCHAR minor);

}  // namespace vk

// diskutil verbs that act on one existing volume or disk.
#pragma once

#include "policy/arguments.h"

namespace ulmik::verbs {

using policy::Arguments;

bool isAllowedEraseVolume(Arguments arguments);
bool isAllowedResizeVolume(Arguments arguments);
bool isAllowedRepairVolume(Arguments arguments);
bool isAllowedVerifyDisk(Arguments arguments);
bool isAllowedRepairDisk(Arguments arguments);
bool isAllowedResetUserPermissions(Arguments arguments);

}  // namespace ulmik::verbs

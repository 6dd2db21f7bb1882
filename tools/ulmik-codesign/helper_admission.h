// ulmik-codesign verify --helper: would this build's helper admit a client
// running this file? The checks admission makes of the file (owner, group,
// mode) and of its signature (the built-in anchor and requirement), the
// helper's start-up check of the client group, and whether the file's mount
// lets the kernel grant the group at all (not nosuid); each failure in
// words. What admission checks of the running process (the group it held
// at connect, its user namespace) is not a file's property and is not
// asked here.
#pragma once

#include <string>

namespace ulmik::codesign_tool {

// An ExitStatus: yes when admitted, no when not.
int helperAdmissionCommand(const std::string& file);

}  // namespace ulmik::codesign_tool

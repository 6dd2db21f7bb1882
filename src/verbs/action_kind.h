// The kinds of action a request can be, as an administrator grants them:
// every row of the command tables names one, and each is one polkit action,
// `<helper identifier>.<id>`. A kind says what the request can do to the
// machine, so that "may erase disks" is one decision, not one per verb.
//
// Which kind a row is, by the worst it can do when it succeeds:
//   cpu-read         reads processor state and changes nothing
//                    (cpuctl list)
//   cpu-change       takes processors offline or online
//   disk-read        reads or verifies disks and volumes, writes nothing
//                    (verifyDisk)
//   disk-repair      rewrites a file system's or disk's own structures to
//                    mend them, keeping what they hold (repairVolume,
//                    repairDisk, resetUserPermissions)
//   disk-change      adds or resizes partitions, containers and volumes, or
//                    changes a volume's role, leaving existing data in place
//                    (addPartition, resizeVolume, apfs addVolume,
//                    resizeContainer, changeVolumeRole)
//   disk-erase       erases, deletes or reformats: anything that destroys
//                    data it touches (eraseDisk, partitionDisk, eraseVolume,
//                    splitPartition and mergePartitions, which format what
//                    they make; apfs createContainer, eraseVolume,
//                    deleteVolume, deleteContainer)
//   disk-encryption  encryption, passphrases and hints, and locking or
//                    unlocking an encrypted volume (apfs encryptVolume,
//                    decryptVolume, changePassphrase, setPassphraseHint,
//                    lockVolume, unlockVolume)
// A row that only leads to sub-verbs ("apfs") is `bySubVerb`: the request
// is of the kind of the sub-verb row that matched it.
// A shell chain is of the strongest kind among its commands, strongest
// being the later in the enum below (so a chain that changes anything is a
// change, as a read that comes with it cannot soften it).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ulmik::verbs {

enum class ActionKind : unsigned char {
  missing,  // a row without its kind: its table does not compile
  bySubVerb,
  cpuRead,
  diskRead,
  cpuChange,
  diskRepair,
  diskChange,
  diskEncryption,
  diskErase,
};

// Every kind a request can be, in the enum's order.
inline constexpr auto actionKinds = std::to_array<ActionKind>({
    ActionKind::cpuRead,
    ActionKind::diskRead,
    ActionKind::cpuChange,
    ActionKind::diskRepair,
    ActionKind::diskChange,
    ActionKind::diskEncryption,
    ActionKind::diskErase,
});

// The short, stable id of a kind; "" for missing and bySubVerb. Stable for
// good: administrators' polkit rules name them.
constexpr std::string_view actionKindId(ActionKind kind) {
  switch (kind) {
    case ActionKind::cpuRead:
      return "cpu-read";
    case ActionKind::diskRead:
      return "disk-read";
    case ActionKind::cpuChange:
      return "cpu-change";
    case ActionKind::diskRepair:
      return "disk-repair";
    case ActionKind::diskChange:
      return "disk-change";
    case ActionKind::diskEncryption:
      return "disk-encryption";
    case ActionKind::diskErase:
      return "disk-erase";
    case ActionKind::missing:
    case ActionKind::bySubVerb:
      break;
  }
  return "";
}

// Reads only: no session or authentication is needed for these.
constexpr bool isReadOnly(ActionKind kind) { return kind == ActionKind::cpuRead || kind == ActionKind::diskRead; }

// The stronger of two kinds, as a chain combines its commands'.
constexpr ActionKind stronger(ActionKind a, ActionKind b) { return a < b ? b : a; }

// The polkit action id of `kind` under `helperIdentifier`.
inline std::string actionId(std::string_view helperIdentifier, ActionKind kind) {
  std::string id(helperIdentifier);
  id += '.';
  id += actionKindId(kind);
  return id;
}

}  // namespace ulmik::verbs

#include "polkit-policy/policy_file.h"

#include <algorithm>
#include <array>

#include "verbs/action_kind.h"

namespace ulmik::tools {
namespace {

using verbs::ActionKind;

// What polkit answers without a rule, per kind of subject session:
// any (remote, or no session at all), inactive (a local session not in
// front), active (the local session in front).
struct Defaults {
  std::string_view any;
  std::string_view inactive;
  std::string_view active;
};

// As udisks2 does: reading is open to everyone; anything else is given to
// the person at the console as the application's own helper gives it to
// every admitted client, and asks an administrator's password of anyone
// else. A password is kept for a few minutes (auth_admin_keep) only where
// a second request would not destroy anything: a repair or a resize
// repeated keeps data; an erase, an encryption change or a change of a
// processor's state, each asked again, costs the person a password and
// saves them a mistake.
constexpr Defaults readOnly{"yes", "yes", "yes"};
constexpr Defaults keepAdmin{"auth_admin_keep", "auth_admin_keep", "yes"};
constexpr Defaults askAdmin{"auth_admin", "auth_admin", "yes"};

struct ActionText {
  ActionKind kind;
  std::string_view description;
  std::string_view message;
  Defaults defaults;
};

constexpr auto actionTexts = std::to_array<ActionText>({
    {ActionKind::cpuRead, "Read processor state", "Authentication is required to read the state of the processors",
     readOnly},
    // Taking processors offline changes the whole machine's capacity at
    // once, for every user: asked each time.
    {ActionKind::cpuChange, "Take processors offline or online",
     "Authentication is required to take processors offline or bring them online", askAdmin},
    {ActionKind::diskRead, "Read or verify disks", "Authentication is required to verify a disk", readOnly},
    // A repair keeps what the disk holds: kept for a few minutes, as a
    // repair often comes in a series.
    {ActionKind::diskRepair, "Repair disks and volumes",
     "Authentication is required to repair a disk, a volume or its permissions", keepAdmin},
    // Adding or resizing leaves existing data in place: kept, like a repair.
    {ActionKind::diskChange, "Change partitions, volumes and containers",
     "Authentication is required to add or resize partitions, volumes or containers", keepAdmin},
    // Keys and passphrases guard what is on the disk: asked each time.
    {ActionKind::diskEncryption, "Manage encryption and passphrases of volumes",
     "Authentication is required to change the encryption, passphrase or lock of a volume", askAdmin},
    // Destroys data: asked each time.
    {ActionKind::diskErase, "Erase, delete or reformat disks and volumes",
     "Authentication is required to erase, delete or reformat a disk or volume", askAdmin},
});

// Every kind a row can name has its texts (and nothing else does).
consteval bool describesEveryKind() {
  if (actionTexts.size() != verbs::actionKinds.size()) {
    return false;
  }
  return std::ranges::all_of(verbs::actionKinds, [](ActionKind kind) {
    return std::ranges::count_if(actionTexts, [&](const ActionText& t) { return t.kind == kind; }) == 1;
  });
}
static_assert(describesEveryKind());

// The identifier is a build setting; the texts are ours and hold no markup.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string polkitPolicyFile(std::string_view helperIdentifier) {
  std::string file =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<!-- Generated from the helper's command tables: one action per kind of request.\n"
      "     Change who may do what with rules in /etc/polkit-1/rules.d, not here. -->\n"
      "<policyconfig>\n"
      "  <vendor>" +
      escaped(helperIdentifier) + "</vendor>\n";
  for (const ActionText& t : actionTexts) {
    file += "\n  <action id=\"" + escaped(verbs::actionId(helperIdentifier, t.kind)) + "\">\n";
    file += "    <description>" + escaped(t.description) + "</description>\n";
    file += "    <message>" + escaped(t.message) + "</message>\n";
    file += "    <defaults>\n";
    file += "      <allow_any>" + std::string(t.defaults.any) + "</allow_any>\n";
    file += "      <allow_inactive>" + std::string(t.defaults.inactive) + "</allow_inactive>\n";
    file += "      <allow_active>" + std::string(t.defaults.active) + "</allow_active>\n";
    file += "    </defaults>\n";
    file += "  </action>\n";
  }
  file += "</policyconfig>\n";
  return file;
}

}  // namespace ulmik::tools

/*
 * Reads from a manifest's top level which release comes next and when it opens, accepting both
 * members or neither.
 */
#include "launcher/trust/channel_next.h"

#include <vector>

#include "launcher/manifest/decode.h"
#include "launcher/manifest/rules.h"

namespace lum {

Result<std::optional<NextRelease>> readNextRelease(std::string_view manifestBytes) {
  constexpr std::string_view kNames[] = {"next", "opens"};
  LUM_ASSIGN_OR_RETURN(const std::vector<TopLevelMember> members,
                       readTopLevelMembers(manifestBytes, kNames));
  std::optional<std::string> name;
  std::optional<UtcTime> opens;
  for (const TopLevelMember& m : members) {
    // The conditional picks the optional that belongs to this member, so a second "next" is
    // refused while a first "opens" after a "next" passes.
    if (m.Kind != TopLevelMember::Type::Text || (m.Name == "next" ? name.has_value() : opens.has_value())) {
      return std::unexpected(errorf("{:?} muss höchstens einmal als Text stehen", m.Name));
    }
    if (m.Name == "next") {
      LUM_TRY(validateRemotePath(m.Text), "\"next\": {}");
      name = m.Text;
    } else {
      LUM_ASSIGN_OR_RETURN(opens, parseUtcTime(m.Text), "\"opens\": {}");
    }
  }
  if (name.has_value() != opens.has_value()) {
    return std::unexpected(Error("\"next\" und \"opens\" stehen nur zusammen"));
  }
  // After the pairing check above, a missing name means that both are missing, and below both hold
  // a value.
  if (!name) return std::optional<NextRelease>();
  return std::optional<NextRelease>(NextRelease{*name, *opens});
}

}  // namespace lum

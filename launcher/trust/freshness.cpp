/*
 * Reads a manifest's sequence number, expiry time and channel, and decides whether a launcher may
 * still accept that release. readFreshness insists on all three members, using parseUtcTime and
 * the channel name check, and its result is what checkFreshness compares. The checks keep no
 * state: the caller supplies the highest sequence accepted so far and the current time, and has to
 * record a new highest value itself.
 */
#include "launcher/trust/freshness.h"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "launcher/manifest/decode.h"
#include "launcher/trust/channel.h"

namespace lum {

namespace {

// The decimal number of exactly `text`, at most `max`.
std::optional<unsigned> number(std::string_view text, unsigned max) {
  // Callers pass two or four digits, so the sum cannot overflow before it is compared with `max`.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (text.empty() || value > max) return std::nullopt;
  return value;
}

}  // namespace

Result<UtcTime> parseUtcTime(std::string_view text) {
  using namespace std::chrono;
  const auto invalid = [&] {
    return std::unexpected(
        errorf("ungültige Zeit {:?}: erwartet wird JJJJ-MM-TTTHH:MM:SSZ in UTC", text));
  };
  // Fixes the length and all separators first, so the substr positions below lie inside the text
  // and only digits remain to be checked.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return invalid();
  }
  const std::optional<unsigned> y = number(text.substr(0, 4), 9999);
  const std::optional<unsigned> mo = number(text.substr(5, 2), 12);
  const std::optional<unsigned> d = number(text.substr(8, 2), 31);
  const std::optional<unsigned> h = number(text.substr(11, 2), 23);
  const std::optional<unsigned> mi = number(text.substr(14, 2), 59);
  const std::optional<unsigned> s = number(text.substr(17, 2), 59);
  if (!y || !mo || !d || !h || !mi || !s) return invalid();
  const year_month_day date{year(static_cast<int>(*y)), month(*mo), day(*d)};
  // The field limits alone let 2027-02-30, month 00 and day 00 through; the calendar check refuses
  // them.
  if (!date.ok()) return invalid();
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
}

std::string utcTimeText(UtcTime time) {
  using namespace std::chrono;
  // Rounds towards the earlier day, so a time before 1970 still leaves a clock part from 00:00:00
  // up. One second before the epoch gives 1969-12-31 and 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

Result<Freshness> readFreshness(std::string_view manifestBytes) {
  constexpr std::string_view kNames[] = {"sequence", "expires", "channel"};
  // The manifest reader's own rules (nesting, invalid UTF-8), so that every manifest the
  // launcher reads has its members read here too.
  LUM_ASSIGN_OR_RETURN(const std::vector<TopLevelMember> members,
                       readTopLevelMembers(manifestBytes, kNames));
  std::optional<uint64_t> sequence;
  std::optional<UtcTime> expires;
  std::optional<std::string> channel;
  for (const TopLevelMember& m : members) {
    using Type = TopLevelMember::Type;
    if (m.Name == "sequence") {
      // The lower bound of 1 also keeps negative values away from the unsigned cast below.
      if (sequence || m.Kind != Type::Integer || m.Integer < 1) {
        return std::unexpected(errorf(
            "\"sequence\" muss genau einmal als ganze Zahl von 1 bis {} stehen", kMaxSequence));
      }
      sequence = static_cast<uint64_t>(m.Integer);
    } else if (m.Name == "expires") {
      if (expires || m.Kind != Type::Text) {
        return std::unexpected(Error("\"expires\" muss genau einmal als Text stehen"));
      }
      LUM_ASSIGN_OR_RETURN(expires, parseUtcTime(m.Text));
    } else {
      // This branch takes whatever is neither "sequence" nor "expires", so a name added to kNames
      // needs its own branch before it.
      if (channel || m.Kind != Type::Text) {
        return std::unexpected(Error("\"channel\" muss genau einmal als Text stehen"));
      }
      LUM_TRY(validateChannelName(m.Text));
      channel = m.Text;
    }
  }
  // The loop refuses repeated members and these lines refuse absent ones, so the three
  // dereferences below each find a value.
  if (!sequence) return std::unexpected(Error("\"sequence\" fehlt"));
  if (!expires) return std::unexpected(Error("\"expires\" fehlt"));
  if (!channel) return std::unexpected(Error("\"channel\" fehlt"));
  return Freshness{*sequence, *expires, *channel};
}

Result<void> checkChannel(std::string_view named, std::string_view channel) {
  if (named != channel) {
    return std::unexpected(errorf("Manifest gehört zum Kanal {:?}, dieser Launcher folgt {:?}",
                                  named, channel));
  }
  return ok();
}

Result<void> checkFreshness(const Freshness& release, std::string_view channel,
                            uint64_t highestAccepted, UtcTime now) {
  // Comes first because the sequence comparison is meant for releases of the followed channel; a
  // foreign manifest is reported as such and not as an old one.
  LUM_TRY(checkChannel(release.Channel, channel));
  // An equal sequence passes, so the release accepted last can be checked again: with 7 accepted,
  // 6 is refused while 7 and 8 go on.
  if (release.Sequence < highestAccepted) {
    return std::unexpected(errorf(
        "Manifest ist älter als das zuletzt angenommene (Sequenz {}, angenommen war schon {})",
        release.Sequence, highestAccepted));
  }
  // The allowance tolerates a local clock that runs ahead, and its exact end still passes. The
  // error text names the manifest's own expiry, without the allowance.
  if (now > release.Expires + kClockSkewAllowance) {
    return std::unexpected(
        errorf("Manifest ist abgelaufen (gültig bis {})", utcTimeText(release.Expires)));
  }
  return ok();
}

}  // namespace lum

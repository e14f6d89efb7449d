// What ties a signed release to its feed and its time: its sequence number, which grows
// with every release of the channel, its expiry time and its channel, members of the
// signed "manifest.json":
//   "sequence": 42                          (an integer from 1 to 2^63 - 1)
//   "expires": "2027-01-31T12:00:00Z"      (UTC, exactly this form)
//   "channel": "stable"                    (a name by the rule of channel.h)
// A launcher without keys never reads them (the manifest reader ignores members it does not
// know). Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace lum {

using UtcTime = std::chrono::sys_seconds;

// The largest sequence a release can carry (the manifest holds it as a signed 64-bit
// integer).
inline constexpr uint64_t kMaxSequence = std::numeric_limits<int64_t>::max();

// How far the player's clock may run ahead of the publisher's before a release counts as
// expired: a release stays accepted until this long after its expiry time.
inline constexpr std::chrono::minutes kClockSkewAllowance{10};

struct Freshness {
  uint64_t Sequence = 0;
  UtcTime Expires{};
  std::string Channel;
};

// "YYYY-MM-DDTHH:MM:SSZ" (seconds 00 to 59, a real calendar day).
Result<UtcTime> parseUtcTime(std::string_view text);
std::string utcTimeText(UtcTime time);

// The three members from the top level of the manifest document, read with the manifest
// reader's rules. Each must occur exactly once, spelt exactly so; the error names what is
// missing or wrong.
Result<Freshness> readFreshness(std::string_view manifestBytes);

// Refuses a release that names another channel than `channel`, the one the launcher
// follows: "Manifest gehört zum Kanal "A", dieser Launcher folgt "B"".
Result<void> checkChannel(std::string_view named, std::string_view channel);

// Refuses a release of another channel than `channel` (the one the launcher follows), one
// older than the highest sequence of that channel accepted before (`highestAccepted`, 0
// when none) and one that expired (allowing kClockSkewAllowance) before `now`.
Result<void> checkFreshness(const Freshness& release, std::string_view channel,
                            uint64_t highestAccepted, UtcTime now);

}  // namespace lum

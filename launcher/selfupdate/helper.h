// The replacement helper: the downloaded candidate "LUM.candidate.exe", started by the old
// launcher with "--lum-self-helper" and the nonce. It proves that it is the planned
// release, waits until the old launcher has ended, exchanges "LUM.exe" for a copy of
// itself (keeping the old file as "LUM.previous.exe"), starts the new "LUM.exe" with
// "--lum-self-complete" and the nonce, and waits for its confirmation, the "ready"
// marker. Whatever fails after the exchange puts the old "LUM.exe" back.
//
// Runs on the helper process's only thread; its folders come from its own executable
// path. It never removes the self-update folder or its files: the new launcher does.
#pragma once

#include <string>

#include "errors/result.h"
#include "launcher/selfupdate/environment.h"

namespace lum {

// Nothing on success (the new launcher confirmed). Errors, in the order of the checks:
//   the path error of the own executable;
//   "Ungültiger Selbstupdate-Pfad" outside "Update.tmp/lum-self" or under another name;
//   the read error of "plan.json";
//   "Selbstupdate nicht autorisiert" for an undecodable plan or another nonce;
//   "Selbstupdate-Prüfung fehlgeschlagen" when the own bytes are not the planned release;
//   "Vorheriger Launcher läuft noch" when the old launcher outlives the wait;
//   "LUM.exe wurde während des Updates geändert; Austausch abgebrochen";
//   the read or write error of the install copy or of the fallback's backup copy;
//   "Rücksicherung konnte nicht verifiziert werden" for a fallback backup that is not
//   the old launcher;
//   "LUM.exe konnte nach Prozessende nicht ausgetauscht werden: <system error>";
//   after the exchange (the old file restored): "Installierte LUM.exe konnte nicht
//   bestätigt werden", the start error of the new launcher, "Neue LUM.exe hat ihren
//   Start nicht bestätigt", each followed by "; Rücksicherung: <error>" when restoring
//   failed.
Result<void> selfHelper(const SelfUpdateEnvironment& env, const std::string& nonce);

}  // namespace lum

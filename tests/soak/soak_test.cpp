// The randomized soak: a seeded line of random releases, each published with the real
// `lum publish`, served by the test nginx, installed by the real `lum update`, which is
// ended at a random crash point in some iterations (the crash knob of the test
// configuration). After each iteration the installation must hold what the update
// promises:
//   - an archive set equals exactly the previous or the new release once the next start
//     has recovered it;
//   - a single archive has every file exactly at its previous or its new content (its
//     activation keeps no journal across a crash), and the next run completes the release;
//   - no file outside the update's own targets changed;
//   - after a successful run that no crash preceded, "Update.tmp" is gone; after a failed
//     one it holds at most the staged archives kept for the next run;
//   - a run killed while it downloads, or cancelled, and the run that completes the release
//     after it fetch together no more than the reference run plus what was in flight.
// What the new release looks like installed comes from a reference run of the same
// update on a copy of the installation.
//
// LUM_SOAK_ITERATIONS (default 100) and LUM_SOAK_SEED (default 1) choose the run; a
// failure names its seed and iteration, and the same two numbers replay it. The figures
// are printed as "soak-figure <name> <count>" lines at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/manifest/decode.h"
#include "tests/integration/update_support.h"
#include "tests/soak/release_model.h"
#include "tests/support/fault_server.h"
#include "tests/support/tree_snapshot.h"
#include "tests/unit/archive/fixtures.h"

namespace lum::test::soak {
namespace {

constexpr int kCrashExitCode = 86;
constexpr const char* kWork = "Update.tmp";

uint64_t below(std::mt19937_64& rng, uint64_t n) { return n == 0 ? 0 : rng() % n; }
bool chance(std::mt19937_64& rng, int percent) { return below(rng, 100) < static_cast<uint64_t>(percent); }

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

struct UpdateRun {
  int ExitCode = -1;
  std::string Out, Err;
  std::optional<uint64_t> Mutations;  // the changes of the whole run, when it ran through
  std::string CrashedAt;              // "<operation> <path>" of the crash point
};

// The real `lum` with extra environment variables, output captured, at most two minutes;
// with `interruptAfterMs` a Ctrl-C (SIGINT) reaches it after that many milliseconds.
UpdateRun runLumWith(const std::vector<std::pair<std::string, std::string>>& env,
               const std::vector<std::string>& arguments,
               std::optional<uint64_t> interruptAfterMs = std::nullopt) {
  TempDir capture;
  // --foreground: timeout hands a Ctrl-C on to lum alone, and once (it would also send it
  // to its whole process group, and a second Ctrl-C ends lum at once, like a kill).
  std::string command = "timeout --foreground 120 env";
  for (const auto& [name, value] : env) command += " " + name + "=" + quote(value);
  command += " " + quote(binDir() + "/lum");
  for (const std::string& a : arguments) command += " " + quote(a);
  command += " >" + quote(capture / "out") + " 2>" + quote(capture / "err") + " </dev/null";
  if (interruptAfterMs) {
    command += " & pid=$!; sleep " + std::to_string(static_cast<double>(*interruptAfterMs) / 1000) +
               "; kill -INT $pid 2>/dev/null; wait $pid";
  }
  const int status = std::system(command.c_str());
  UpdateRun r;
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.Out = readFile(capture / "out");
  r.Err = readFile(capture / "err");
  std::smatch m;
  if (std::regex_search(r.Err, m, std::regex("lum-test-mutations (\\d+)"))) {
    r.Mutations = std::stoull(m[1]);
  }
  if (std::regex_search(r.Err, m, std::regex("lum-test-crash-at \\d+ ([^\\n]*)"))) {
    r.CrashedAt = m[1];
  }
  return r;
}

std::string describe(const std::optional<std::string>& content) {
  if (!content) return "absent";
  if (*content == "<dir>" || *content == "<link>" || *content == "<other>") return *content;
  return std::to_string(content->size()) + " bytes " + sha256Hex(*content).substr(0, 12);
}

std::optional<std::string> entry(const TreeSnapshot& tree, const std::string& path) {
  auto it = tree.find(path);
  if (it == tree.end()) return std::nullopt;
  return it->second;
}

bool inWorkFolder(const std::string& path) {
  return path == kWork || path.starts_with(std::string(kWork) + "/");
}

// Not part of the installation's state: the work folder, and the installation lock's
// file, which comes with the first run on an installation.
bool bookkeeping(const std::string& path) { return inWorkFolder(path) || path == "LUM.lock"; }

// The names an update may create or replace.
bool updateTarget(const std::string& path, bool archiveSet) {
  if (path == "Lumenfall.exe") return true;
  if (!archiveSet) return path == "Lumenfall.RES";
  static const std::regex archive("Lumenfall\\.RF[1-9][0-9]*");
  return path == "Lumenfall.RFI" || std::regex_match(path, archive);
}

// The first few differences between two installations (work folders left out), or "".
std::string differences(const TreeSnapshot& want, const TreeSnapshot& got) {
  std::set<std::string> paths;
  for (const auto& [path, content] : want) paths.insert(path);
  for (const auto& [path, content] : got) paths.insert(path);
  std::string out;
  int shown = 0;
  for (const std::string& path : paths) {
    if (bookkeeping(path)) continue;
    const auto w = entry(want, path), g = entry(got, path);
    if (w == g) continue;
    if (++shown > 6) return out + " ...";
    out += "\n    " + path + ": want " + describe(w) + ", have " + describe(g);
  }
  return out;
}

// Nothing but the update's targets differs between `before` and `now`.
std::string onlyTargetsChanged(const TreeSnapshot& before, const TreeSnapshot& now,
                               bool archiveSet) {
  std::set<std::string> paths;
  for (const auto* tree : {&before, &now}) {
    for (const auto& [path, content] : *tree) paths.insert(path);
  }
  std::string out;
  for (const std::string& path : paths) {
    if (bookkeeping(path) || updateTarget(path, archiveSet)) continue;
    const auto b = entry(before, path), n = entry(now, path);
    if (b != n) out += "\n    " + path + " is not an update target: was " + describe(b) + ", is " + describe(n);
  }
  return out;
}

struct WorkFolder {
  int64_t Backups = 0;
  int64_t BackupBytes = 0;
  std::vector<std::string> Others;  // anything but a rollback backup
};

WorkFolder workFolderOf(const TreeSnapshot& tree) {
  static const std::regex backup("Update\\.tmp/\\.lumenfall-rollback-[0-9]+");
  WorkFolder w;
  for (const auto& [path, content] : tree) {
    if (!inWorkFolder(path) || path == kWork) continue;
    if (std::regex_match(path, backup) && content != "<dir>") {
      ++w.Backups;
      w.BackupBytes += static_cast<int64_t>(content.size());
    } else {
      w.Others.push_back(path);
    }
  }
  return w;
}

// "writeAt Update.tmp/prepared/Lumenfall.RF#": the crash point relative to the
// installation folder ("." for the folder itself), numbers blurred.
std::string crashPointClass(const std::string& crashedAt, const std::string& folder) {
  std::string text = crashedAt;
  if (size_t at = text.find(folder + "/"); at != std::string::npos) {
    text.erase(at, folder.size() + 1);
  } else if (text.ends_with(" " + folder)) {
    text.replace(text.size() - folder.size(), folder.size(), ".");
  }
  return std::regex_replace(text, std::regex("[0-9]+"), "#");
}

struct Installation {
  std::string Name;  // "single" or "set"
  bool ArchiveSet = false;
  std::string Dir;
  bool Installed = false;  // a release was installed here at least once
  // A crash left backups of the single-archive activation in "Update.tmp": nothing
  // removes them, so the folder stays for good.
  bool Tainted = false;
  ReleaseModel Model;

  Installation(std::string name, bool archiveSet, std::string dir)
      : Name(std::move(name)), ArchiveSet(archiveSet), Dir(std::move(dir)), Model(archiveSet) {}
};

class Soak {
 public:
  explicit Soak(uint64_t seed) : rng_(seed), nginx_(ca_, served_.path()), faults_(ca_, served_.path()) {
    installs_.emplace_back("single", false, dirs_ / "single");
    installs_.emplace_back("set", true, dirs_ / "set");
  }

  // One iteration; an error text when the installation broke a promise.
  std::string iteration(uint64_t number);

  // What the last iteration did: the installation, the release and its changes.
  const std::string& lastIteration() const { return last_; }

  int64_t figure(const std::string& name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? 0 : it->second;
  }

  void printFigures() const {
    for (const auto& [name, count] : figures_) std::cout << "soak-figure " << name << " " << count << "\n";
    std::cout.flush();
  }

 private:
  void count(const std::string& name, int64_t n = 1) { figures_[name] += n; }

  // The body bytes nginx sent of `inst`'s release files since `mark` (a position in its
  // access log), as it logged them: a transfer broken off by the client counts what went out.
  size_t logMark() const { return nginx_.accessLog().size(); }
  int64_t sentSince(size_t mark, const Installation& inst) const {
    std::istringstream lines(nginx_.accessLog().substr(mark));
    const std::string files = "/" + inst.Name + "/lumenfall/files/";
    int64_t total = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string method, path;
      fields >> method >> path;
      if (!path.starts_with(files)) continue;
      const size_t at = line.rfind(" sent=");
      if (at != std::string::npos) total += std::stoll(line.substr(at + 6));
    }
    return total;
  }

  // What a run that was killed or cancelled before its activation may have fetched that
  // the next one fetches again: the transfers in flight (each resource continues a block
  // before where it stopped, a smaller one is fetched again whole) and the game program.
  static int64_t inFlightAllowance(const Release& release) {
    int64_t largest = 0;
    for (const auto& [path, data] : release.Resources) {
      largest = std::max<int64_t>(largest, static_cast<int64_t>(data.size()));
    }
    return 16 * (largest + 8 * 1024) + static_cast<int64_t>(release.Exe.size());
  }

  // Checks that `run` and the runs after it (all since `mark`) fetched about what the
  // reference run fetched once; counts the figures. "" when they did.
  std::string checkFetched(const Installation& inst, size_t mark, int64_t reference,
                           const Release& release, const char* what) {
    const int64_t fetched = sentSince(mark, inst);
    count(std::string("bytes-fetched-by-the-reference-runs ") + what, reference);
    count(std::string("bytes-fetched-by-the-interrupted-and-next-runs ") + what, fetched);
    const int64_t allowed = reference + inFlightAllowance(release);
    if (fetched <= allowed) return "";
    return std::string("the ") + what + " run and the next fetched " + std::to_string(fetched) +
           " bytes, the reference run " + std::to_string(reference) + " (at most " +
           std::to_string(allowed) + " allowed)";
  }

  std::string baseURL(const Installation& inst, bool faulty) const {
    const std::string release = inst.Name + "/lumenfall/";
    return faulty ? faults_.filesURL(release) : nginx_.url(release);
  }

  struct Fault {
    std::string Name;   // for the figures: mode, target, how often
    std::string Match;  // the suffix of the requests it is for
  };
  // A random fault of the server for the manifest or for one file of the release, or none.
  // `installed`: the release the installation holds, if it is known.
  std::optional<Fault> chooseFault(const Installation& inst, const Release* installed);

  void publish(const Installation& inst, const Release& release, const std::string& version) {
    const std::string res = work_ / "resources";
    writeTree(res, release.Resources);
    writeFile(work_ / "exe", release.Exe);
    std::vector<std::string> args = {"publish",   "--exe",  work_ / "exe", "--resources", res,
                                     "--version", version, "--out",       served_ / (inst.Name + "/lumenfall")};
    if (inst.ArchiveSet) args.push_back("--set");
    LumRun r = runLum(args);
    if (r.ExitCode != 0) throw std::runtime_error("lum publish failed: " + r.Err);
  }

  UpdateRun update(const std::string& dir, std::optional<uint64_t> crashAt, bool check, const Installation& inst,
             bool faulty = false, std::optional<uint64_t> interruptAfterMs = std::nullopt) {
    // The attempts of a failing download stay, their waits shrink to 20 ms a second.
    std::vector<std::pair<std::string, std::string>> env = {{"LUM_TEST_COUNT_MUTATIONS", "1"},
                                                            {"LUM_TEST_RETRY_MS_PER_SECOND", "20"}};
    if (crashAt) env.emplace_back("LUM_TEST_CRASH_AT_MUTATION", std::to_string(*crashAt));
    std::vector<std::string> args = {"update", dir, "--server", baseURL(inst, faulty), "--ca-file", ca_.caFile()};
    if (check) args.push_back("--check");
    count("lum-update-runs");
    return runLumWith(env, args, interruptAfterMs);
  }

  // An empty installation with a few files of the player's own beside the game; for a
  // single archive now and then one of the former format "LFRES001" with some of the
  // release's resources (and one it no longer has), migrated by the update.
  void freshInstallation(Installation& inst, const Release& release) {
    std::filesystem::remove_all(inst.Dir);
    writeTree(inst.Dir, {{"saves/slot1.sav", randomContent(rng_, below(rng_, 3000))},
                         {"notes.txt", "my notes\n"},
                         {"Lumenfall.exe.bak", randomContent(rng_, 100)}});
    inst.Tainted = false;
    count("fresh-installations");
    if (inst.ArchiveSet || !chance(rng_, 40)) return;
    std::vector<Resource> resources;
    for (const auto& [path, data] : release.Resources) {
      if (chance(rng_, 70)) resources.push_back({path, data});
    }
    resources.push_back({"old/gone.bin", randomContent(rng_, 1000)});
    writeFile(inst.Dir + "/Lumenfall.RES", legacyArchive("0.9", resources));
    if (chance(rng_, 50)) writeFile(inst.Dir + "/Lumenfall.exe", release.Exe);
    count("fresh-installations-with-a-legacy-archive");
  }

  std::string verifyRelease(const Installation& inst, const std::string& dir, const Release& release);
  bool damageOneResource(const Installation& inst, const Release& installedRelease);
  std::string checkWorkFolder(const Installation& inst, const TreeSnapshot& tree, const char* when,
                              bool mayKeepStaged = false);

  std::mt19937_64 rng_;
  TestCA ca_;
  TempDir served_, work_, dirs_;
  NginxServer nginx_;
  FaultServer faults_;
  std::vector<Installation> installs_;
  std::map<std::string, int64_t> figures_;
  std::string last_;
};

std::optional<Soak::Fault> Soak::chooseFault(const Installation& inst, const Release* installed) {
  faults_.clearRules(true);
  if (!chance(rng_, 35)) return std::nullopt;
  Result<Manifest> manifest = parseManifest(readFile(served_ / (inst.Name + "/lumenfall/manifest.json")));
  if (!manifest) throw std::runtime_error("the published manifest does not decode");
  // The manifest, or one file of the release (which the run may not need at all).
  std::string match = "manifest.json", target = "manifest";
  int64_t size = 0;
  if (chance(rng_, 75)) {
    // Mostly a file the run is going to download: content the installed release lacks.
    std::set<std::string> present;
    if (installed) {
      for (const auto& [path, content] : installed->Resources) present.insert(sha256Hex(content));
      present.insert(sha256Hex(installed->Exe));
    }
    std::vector<const ManifestFile*> files = {&manifest->EXE}, missing;
    for (const ManifestFile& r : manifest->Resources) files.push_back(&r);
    for (const ManifestFile* f : files) {
      if (!present.contains(f->SHA256) && f->Size > 0) missing.push_back(f);
    }
    if (!missing.empty() && chance(rng_, 80)) files = missing;
    const ManifestFile* file = files[below(rng_, files.size())];
    match = file->Remote.substr(file->Remote.rfind('/') + 1);
    target = file == &manifest->EXE ? "program" : "resource";
    size = file->Size;
  }
  const uint64_t bound = static_cast<uint64_t>(std::max<int64_t>(size, 1));
  struct Mode {
    const char* Name;
    const char* Mode;
    std::string Params;
  };
  const Mode modes[] = {
      {"reset", "reset", "at=" + std::to_string(below(rng_, bound))},
      {"short", "short", "send=" + std::to_string(below(rng_, bound))},
      {"flip", "flip", "at=" + std::to_string(below(rng_, bound))},
      {"html", "html", ""},
      {"extra", "extra", "extra=" + std::to_string(1 + below(rng_, 5000))},
      {"endless", "endless", ""},
      {"404", "status", "code=404"},
      {"500", "status", "code=500"},
      {"503", "status", "code=503"},
      {"to-http", "to-http", ""},
      {"9-redirects", "chain", "hops=9"},
      {"10-redirects", "chain", "hops=10"},
      {"loop", "loop", ""},
      {"trickle", "trickle", "delay=30&bytes=5"},
      {"gzip-bomb", "gzip", "size=" + std::to_string(40u << 20)},
  };
  const Mode& mode = modes[below(rng_, std::size(modes))];
  FaultRule rule;
  rule.Match = match;
  rule.Mode = mode.Mode;
  rule.Params = mode.Params;
  const uint64_t times = below(rng_, 100);
  rule.Times = times < 50 ? 1 : times < 65 ? 2 : 0;  // 0: every request
  rule.Skip = chance(rng_, 20) ? 1 : 0;
  faults_.addRule(rule);
  return Fault{std::string(mode.Name) + " " + target + (rule.Times == 0 ? " always" : " x" + std::to_string(rule.Times)) +
                   (rule.Skip != 0 ? " after 1" : ""),
               match};
}

// Flips one byte of a resource's data inside an installed archive, the way a bad disk
// would; false when no resource's bytes were found.
bool Soak::damageOneResource(const Installation& inst, const Release& installedRelease) {
  std::vector<std::string> resources;
  for (const auto& [path, data] : installedRelease.Resources) {
    if (data.size() >= 16) resources.push_back(data);
  }
  if (resources.empty()) return false;
  const std::string& data = resources[below(rng_, resources.size())];
  for (const auto& entry : std::filesystem::directory_iterator(inst.Dir)) {
    const std::string name = entry.path().filename();
    if (name != "Lumenfall.RES" && !std::regex_match(name, std::regex("Lumenfall\\.RF[0-9]+"))) continue;
    std::string archive = readFile(entry.path());
    const size_t at = archive.find(data);
    if (at == std::string::npos) continue;
    archive[at + below(rng_, data.size())] ^= 0x20;
    writeFile(entry.path(), archive);
    return true;
  }
  return false;
}

// The reference installation holds the release the manifest describes.
std::string Soak::verifyRelease(const Installation& inst, const std::string& dir, const Release& release) {
  if (readFile(dir + "/Lumenfall.exe") != release.Exe) return "the game program is not the release's";
  const std::string manifestPath = served_ / (inst.Name + "/lumenfall/manifest.json");
  if (!inst.ArchiveSet) {
    LumRun verified = runLum({"verify-archive", dir + "/Lumenfall.RES", manifestPath});
    return verified.ExitCode == 0 ? "" : "Lumenfall.RES does not verify: " + verified.Err;
  }
  Result<Manifest> manifest = parseManifest(readFile(manifestPath));
  if (!manifest) return "the published manifest does not decode: " + manifest.error().text();
  for (const RFArchive& archive : manifest->Archives) {
    const std::string path = dir + "/Lumenfall.RF" + std::to_string(archive.Number);
    if (!exists(path)) return path + " is missing";
    const std::string data = readFile(path);
    if (static_cast<int64_t>(data.size()) != archive.Size || sha256Hex(data) != archive.SHA256) {
      return path + " is not the published archive";
    }
  }
  return "";
}

// After a run that ended well: no work folder, unless earlier crashes of the single-archive
// activation left their backups in it (and then nothing else).
std::string Soak::checkWorkFolder(const Installation& inst, const TreeSnapshot& given,
                                  const char* when, bool mayKeepStaged) {
  TreeSnapshot tree = given;
  if (mayKeepStaged) {
    // A run that did not activate its staged archives keeps them for the next one.
    std::erase_if(tree, [](const auto& e) { return keptStagedArchive(e.first, e.second); });
    if (tree.contains("Update.tmp/prepared") &&
        std::none_of(tree.begin(), tree.end(),
                     [](const auto& e) { return e.first.starts_with("Update.tmp/prepared/"); })) {
      tree.erase("Update.tmp/prepared");
    }
    if (tree.contains(kWork) && std::none_of(tree.begin(), tree.end(), [](const auto& e) {
          return e.first.starts_with("Update.tmp/");
        })) {
      tree.erase(kWork);
    }
  }
  if (!tree.contains(kWork)) return "";
  const WorkFolder w = workFolderOf(tree);
  if (!inst.Tainted) {
    std::string list;
    for (const auto& [path, content] : tree) {
      if (inWorkFolder(path)) list += " " + path;
    }
    return std::string("Update.tmp stays after ") + when + " that no crash preceded:" + list;
  }
  if (!w.Others.empty()) return std::string("Update.tmp keeps more than backups after ") + when + ": " + w.Others.front();
  return "";
}

std::string Soak::iteration(uint64_t number) {
  Installation& inst = installs_[below(rng_, installs_.size())];
  std::vector<std::string> changes;
  const Release previous = inst.Model.current();
  const Release release = inst.Model.next(rng_, changes);
  last_ = inst.Name + " release 1." + std::to_string(number) + " (";
  for (const std::string& c : changes) {
    count("change " + c);
    last_ += (last_.ends_with("(") ? "" : " ") + c;
  }
  last_ += ")";
  count("iterations " + inst.Name);
  publish(inst, release, "1." + std::to_string(number));

  bool fresh = false;
  if (!inst.Installed || chance(rng_, 4)) {
    fresh = true;
    freshInstallation(inst, release);
  } else if (inst.ArchiveSet && installs_[0].Installed && chance(rng_, 8)) {
    // A single-archive installation moves to the archive set.
    std::filesystem::remove_all(inst.Dir);
    std::filesystem::copy(installs_[0].Dir, inst.Dir, std::filesystem::copy_options::recursive);
    inst.Tainted = installs_[0].Tainted;
    fresh = true;  // the single archive's release, not this line's previous one
    count("migrations single-to-set");
  }
  inst.Installed = true;
  if (chance(rng_, 6) && damageOneResource(inst, previous)) {
    count("installed-resources-damaged");
    last_ += ", a damaged installed resource";
  }
  const TreeSnapshot before = snapshotTree(inst.Dir);

  // The same update on a copy: what the new release looks like installed, and how many
  // changes to the disk the run makes.
  const std::string ref = work_ / "reference";
  std::filesystem::remove_all(ref);
  std::filesystem::copy(inst.Dir, ref, std::filesystem::copy_options::recursive);
  const size_t referenceMark = logMark();
  const UpdateRun reference = update(ref, std::nullopt, false, inst);
  const int64_t referenceFetched = sentSince(referenceMark, inst);
  if (reference.ExitCode != 0) return "the reference run failed (" + std::to_string(reference.ExitCode) + "): " + reference.Err;
  const TreeSnapshot after = snapshotTree(ref);
  if (std::string e = verifyRelease(inst, ref, release); !e.empty()) return "reference run: " + e;
  if (std::string e = onlyTargetsChanged(before, after, inst.ArchiveSet); !e.empty()) return "reference run:" + e;
  if (std::string e = checkWorkFolder(inst, after, "the reference run"); !e.empty()) return e;
  const uint64_t mutations = reference.Mutations.value_or(0);
  count("reference-mutations", static_cast<int64_t>(mutations));

  std::optional<uint64_t> crashAt;
  if (mutations > 0 && chance(rng_, 45)) {
    // Half of the crashes aim at the last changes of the run, where the activation and the
    // clean-up are: most changes before them are the writes of the downloads.
    const uint64_t span = chance(rng_, 50) ? std::min<uint64_t>(mutations, 16) : mutations;
    crashAt = mutations - below(rng_, span);
  }
  if (crashAt) count("crashes-planned");
  const std::optional<Fault> fault = chooseFault(inst, fresh ? nullptr : &previous);
  if (fault) last_ += ", server fault " + fault->Name;
  if (crashAt) last_ += ", crash at change " + std::to_string(*crashAt) + " of " + std::to_string(mutations);
  // Now and then the player cancels (Ctrl-C) at a random moment.
  std::optional<uint64_t> interruptAfterMs;
  if (!crashAt && !fault && chance(rng_, 15)) {
    interruptAfterMs = below(rng_, 250);
    last_ += ", Ctrl-C after " + std::to_string(*interruptAfterMs) + " ms";
  }
  const size_t runMark = logMark();
  const UpdateRun run = update(inst.Dir, crashAt, false, inst, fault.has_value(), interruptAfterMs);
  if (interruptAfterMs) {
    count(std::string("cancelled runs -> ") +
          (run.ExitCode == 0 ? "updated" : run.ExitCode == 130 ? "ended before it took Ctrl-C" : "failed"));
  }
  const TreeSnapshot now = snapshotTree(inst.Dir);
  if (std::string e = onlyTargetsChanged(before, now, inst.ArchiveSet); !e.empty()) return "after the run:" + e;
  if (fault && faults_.fileRequests(fault->Match) == 0) {
    count("faults-for-files-not-requested");
  } else if (fault) {
    count("fault " + fault->Name + " -> " +
          (run.ExitCode == 0 ? "updated" : run.ExitCode == kCrashExitCode ? "crashed" : "failed"));
  }

  if (run.ExitCode == 0) {
    if (crashAt) count("crash-points-not-reached");
    count("runs-succeeded");
    if (std::string d = differences(after, now); !d.empty()) return "a successful run differs from the reference:" + d;
    return checkWorkFolder(inst, now, "a successful run");
  }
  // A Ctrl-C that comes before lum has set up its handler ends it at once (128 + SIGINT).
  if ((run.ExitCode == 1 && (fault || interruptAfterMs)) || (run.ExitCode == 130 && interruptAfterMs)) {
    // Every transfer comes before the first change to the installation, and a started
    // activation is never cancelled: the installation stays as it was.
    count(fault ? "runs-failed-by-the-server" : "runs-failed-by-a-cancellation");
    if (std::string d = differences(before, now); !d.empty()) {
      return "a failed run (" + run.Err.substr(0, run.Err.find('\n')) + ") changed the installation:" + d +
             "\n  and differs from the new release in:" + differences(after, now);
    }
    if (std::string e = checkWorkFolder(inst, now, "a failed run", true); !e.empty()) return e;
    const UpdateRun again = update(inst.Dir, std::nullopt, false, inst);
    if (again.ExitCode != 0) return "the run after the failed one failed too: " + again.Err;
    if (std::string d = differences(after, snapshotTree(inst.Dir)); !d.empty()) {
      return "the run after the failed one did not complete the release:" + d;
    }
    if (std::string e = checkWorkFolder(inst, snapshotTree(inst.Dir), "the run after a failed one");
        !e.empty()) {
      return e;
    }
    // What the failed run fetched stays for the next (a faulty server's bytes are not in
    // nginx's log: then the next run alone is checked).
    return checkFetched(inst, runMark, referenceFetched, release,
                        fault ? "failed-by-the-server" : "cancelled");
  }
  if (run.ExitCode != kCrashExitCode || !crashAt) {
    return "lum update ended with " + std::to_string(run.ExitCode) + ": " + run.Err;
  }

  count("crashes " + inst.Name);
  count("crash-point " + inst.Name + " " + crashPointClass(run.CrashedAt, inst.Dir));
  // Both layouts activate through a journaled transaction: the next start (its automatic
  // check) finishes or undoes it, and the installation is exactly old or exactly new.
  // The next start may crash too, in the middle of its recovery.
  if (chance(rng_, 30)) {
    const UpdateRun second = update(inst.Dir, 1 + below(rng_, 12), true, inst);
    if (second.ExitCode == kCrashExitCode) {
      count("second-crashes " + inst.Name);
      count("crash-point " + inst.Name + " recovery " + crashPointClass(second.CrashedAt, inst.Dir));
      last_ += ", then at " + second.CrashedAt;
    } else if (second.ExitCode != 0 && second.ExitCode != 2) {
      return "the check after the crash at " + run.CrashedAt + " failed: " + second.Err;
    }
    const TreeSnapshot between = snapshotTree(inst.Dir);
    if (std::string e = onlyTargetsChanged(before, between, inst.ArchiveSet); !e.empty()) return "after the second crash:" + e;
  }
  // The next start recovers: the automatic check finishes or undoes the transaction.
  const UpdateRun check = update(inst.Dir, std::nullopt, true, inst);
  const TreeSnapshot recovered = snapshotTree(inst.Dir);
  const bool old = differences(before, recovered).empty();
  const bool isNew = differences(after, recovered).empty();
  if (!old && !isNew) {
    return "after the crash at " + run.CrashedAt + " and a recovery the installation is neither old nor new:" +
           differences(before, recovered);
  }
  const bool same = differences(before, after).empty();
  if (check.ExitCode != (isNew ? 0 : 2) && !(same && check.ExitCode == 0)) {
    return "the check after the crash says " + std::to_string(check.ExitCode) + " on the " +
           (isNew ? "new" : "old") + " release, which differs from the other in:" +
           differences(before, after) + "\n" + check.Out + check.Err;
  }
  count(inst.Name + (isNew ? "-recovered-new" : "-recovered-old"));
  if (std::string e = checkWorkFolder(inst, recovered, "the recovering check", true); !e.empty()) return e;
  // Now and then the player does not update again until a later release.
  if (chance(rng_, 20)) {
    count("crashed-installations-left-for-a-later-release");
    return "";
  }
  // The next run completes the new release.
  const UpdateRun again = update(inst.Dir, std::nullopt, false, inst);
  if (again.ExitCode != 0) return "the run after the crash at " + run.CrashedAt + " failed: " + again.Err;
  const TreeSnapshot completed = snapshotTree(inst.Dir);
  if (std::string d = differences(after, completed); !d.empty()) {
    return "the run after the crash at " + run.CrashedAt + " did not complete the release:" + d;
  }
  if (std::string e = checkWorkFolder(inst, completed, "the run after a crash"); !e.empty()) return e;
  // Killed while it wrote its staged files (downloads, mostly), before any activation:
  // what it fetched stays for the next run.
  static const std::regex staging(
      "(open|writeAt|truncate|sync) .*/Update\\.tmp/(Lumenfall\\.RES\\.new|Lumenfall\\.exe\\.new|"
      "prepared/Lumenfall\\.(RF[0-9]+|exe))");
  if (!std::regex_match(run.CrashedAt, staging)) return "";
  return checkFetched(inst, runMark, referenceFetched, release, "killed");
}

// A crash in a single-archive activation of an earlier version left a backup that nothing
// restores; a later crash in a rebuild or a set preparation leaves its staged archives
// beside it. Whatever the next run does (checks, installs, fails, or works on an archive
// set by now), all of it goes with the work folder and the installation stays whole.
TEST(CrashLeftovers, StagedFilesAndStaleBackupsGoAtTheNextRun) {
  ReleaseServer server;
  TempDir dir;
  const Tree resources = {{"base/a.bin", content(20'000, 1)}, {"music/b.ogg", content(9'000, 2)}};
  const std::string exe = content(3'000, 3);
  struct Case {
    const char* Name;
    bool ArchiveSet;
    std::vector<std::string> Extra;  // arguments after the folder
    int ExitCode;
  };
  const Case cases[] = {
      {"automatic check, single archive", false, {"--check"}, 0},
      {"installing check, single archive", false, {}, 0},
      {"installing check, archive set", true, {}, 0},
      {"automatic check, archive set", true, {"--check"}, 0},
      {"a run that cannot reach its server", false, {"--server", "https://127.0.0.1:9/"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    server.publish(resources, exe, c.ArchiveSet ? "2.0" : "1.0",
                   c.ArchiveSet ? std::vector<std::string>{"--set"} : std::vector<std::string>{});
    const std::string game = dir / "game";
    std::filesystem::remove_all(game);
    ASSERT_EQ(server.update(game).ExitCode, 0);
    const TreeSnapshot installed = snapshotTree(game);
    std::filesystem::create_directories(game + "/Update.tmp");
    writeFile(game + "/Update.tmp/.lumenfall-rollback-42", "the archive before the crashed update");
    writeFile(game + "/Update.tmp/Lumenfall.RES.new", "half of a rebuilt archive");
    writeFile(game + "/Update.tmp/Lumenfall.exe.new", "a downloaded game program");
    std::filesystem::create_directories(game + "/Update.tmp/prepared");
    writeFile(game + "/Update.tmp/prepared/Lumenfall.RF1", "a rebuilt archive");

    std::vector<std::string> args = {"update", game, "--server", server.baseURL(), "--ca-file", server.caFile()};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    const UpdateRun run = runLumWith({{"LUM_TEST_RETRY_MS_PER_SECOND", "1"}}, args);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;

    const TreeSnapshot now = snapshotTree(game);
    EXPECT_EQ(differences(installed, now), "");
    EXPECT_FALSE(now.contains("Update.tmp/Lumenfall.RES.new"));
    EXPECT_FALSE(now.contains("Update.tmp/Lumenfall.exe.new"));
    EXPECT_FALSE(now.contains("Update.tmp/prepared"));
    EXPECT_FALSE(now.contains("Update.tmp")) << "the stale backup kept the work folder";
  }
}

TEST(Soak, RandomReleasesSurviveCrashesAtRandomPoints) {
  const uint64_t iterations = envNumber("LUM_SOAK_ITERATIONS", 100);
  const uint64_t seed = envNumber("LUM_SOAK_SEED", 1);
  Soak soak(seed);
  for (uint64_t i = 0; i < iterations; ++i) {
    std::string failure;
    try {
      failure = soak.iteration(i);
      if (!failure.empty()) failure = soak.lastIteration() + ": " + failure;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      soak.printFigures();
      FAIL() << "soak seed " << seed << " iteration " << i << " (replay: scripts/soak " << i + 1 << " "
             << seed << "): " << failure;
    }
  }
  soak.printFigures();
  // A crash knob that never fires would let every crash iteration pass untested.
  const int64_t planned = soak.figure("crashes-planned");
  const int64_t reached = soak.figure("crashes single") + soak.figure("crashes set");
  EXPECT_GE(reached * 2, planned) << "most planned crash points were never reached";
}

}  // namespace
}  // namespace lum::test::soak

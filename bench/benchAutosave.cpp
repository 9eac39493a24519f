/* Autosave: the time to save a set of 2000 PVs (read each record, format the file, write it with
 * the .savB protocol: temporary file, fsync, rename, end check, backup copy), beside one write
 * and one fsync of the same bytes; and the process's CPU while a monitor set of those PVs waits
 * for changes, beside the same IOC before the set was made.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "autosavePvt.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "iocsh.h"

namespace bench {

namespace {

constexpr int nPvs = 2000;

double cpuShareOver(double seconds)
{
    double c0 = processCpuSeconds(), t0 = monoSeconds();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    return (processCpuSeconds() - c0) / (monoSeconds() - t0);
}

} // namespace

int benchAutosave()
{
    char tmpl[] = "/tmp/gemlo-bench-autosave.XXXXXX";
    if (!mkdtemp(tmpl)) {
        skippedRow("autosave: save 2000 PVs", "no temporary folder");
        return 1;
    }
    const std::string dir = tmpl;
    {
        std::ofstream db(dir + "/s.db"), req(dir + "/s.req");
        for (int i = 0; i < nPvs; i++) {
            // A mix of the kinds a settings file holds.
            switch (i % 4) {
            case 0: db << "record(ao, \"B:ao" << i << "\") { field(VAL, \"" << i * 0.125 << "\") }\n"; break;
            case 1: db << "record(longout, \"B:lo" << i << "\") { field(VAL, \"" << i << "\") }\n"; break;
            case 2: db << "record(mbbo, \"B:mb" << i << "\") { field(ZRST, \"a\") field(ONST, \"b\") }\n"; break;
            default: db << "record(stringout, \"B:so" << i << "\") { field(VAL, \"setting " << i << "\") }\n";
            }
            static const char *const kinds[] = {"ao", "lo", "mb", "so"};
            req << "B:" << kinds[i % 4] << i << "\n";
        }
    }
    registrarCallAll(); // the shell commands of the libraries, as gemloApp records them
    if (dbLoadRecords((dir + "/s.db").c_str(), nullptr) != 0 || iocshCmd("iocInit") != 0) {
        skippedRow("autosave: save 2000 PVs", "the database did not load");
        return 1;
    }
    std::vector<std::string> names;
    {
        std::ifstream req(dir + "/s.req");
        for (std::string l; std::getline(req, l);) names.push_back(l);
    }

    const int rounds = smoke ? 5 : 100;
    std::vector<double> saves, plain, reads;
    std::string text;
    const std::string sav = dir + "/s.sav";
    for (int r = 0; r < rounds; r++) {
        double t0 = monoSeconds();
        std::vector<autosave::SavEntry> entries(names.size());
        for (size_t i = 0; i < names.size(); i++) autosave::readLive(names[i], entries[i]);
        text = autosave::formatSavFile(entries, 0, time(nullptr));
        reads.push_back(monoSeconds() - t0);
        autosave::SaveOutcome o = autosave::saveSet(sav, text, true, 0);
        saves.push_back(monoSeconds() - t0);
        if (o.status == autosave::SaveOutcome::Failure) {
            row("autosave: save 2000 PVs", "failed: " + o.message, "-", "-", "-", "-");
            return 1;
        }
        // Reference: the same bytes, one write and one fsync.
        t0 = monoSeconds();
        int fd = open((dir + "/plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t n = fd >= 0 ? write(fd, text.data(), text.size()) : -1;
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        plain.push_back(monoSeconds() - t0);
        if (n != static_cast<ssize_t>(text.size())) {
            row("autosave: save 2000 PVs", "-", "write failed", "-", "-", "-");
            return 1;
        }
    }
    double s = median(saves), p = median(plain);
    note("autosave: a file of %zu bytes, median of %d saves; reading the records and formatting "
         "take %.2f ms of it, the rest is the files (.savB check, temporary file, fsync, rename, "
         "end check, .savB copy)", text.size(), rounds, median(reads) * 1e3);
    row("autosave: save 2000 PVs (median)", fmt("%.2f ms", s * 1e3), fmt("%.2f ms (write+fsync)", p * 1e3),
        p > 0 ? fmt("%.1f", s / p) : "-", "-", "-");

    // Idle cost: the IOC as it is, then with a monitor set of the 2000 PVs waiting for changes.
    const double seconds = smoke ? 2.0 : 20.0;
    double without = cpuShareOver(seconds);
    iocshCmd(("set_requestfile_path(\"" + dir + "\")").c_str());
    iocshCmd(("set_savefile_path(\"" + dir + "\")").c_str());
    iocshCmd("create_monitor_set(\"s.req\", 5)");
    usleep(static_cast<useconds_t>(7e6)); // past its first save
    double with = cpuShareOver(seconds);
    row("autosave: idle cost, monitor set of 2000 PVs", fmt("%.3f %% of a core", with * 100),
        fmt("%.3f %% (no autosave)", without * 100), without > 0 ? fmt("%.2f", with / without) : "-", "-", "-");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

} // namespace bench

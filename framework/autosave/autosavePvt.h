/* Save and restore inside the IOC: the settings the shell commands make, boot restore into record
 * memory, and the save task's sets. Not part of its public interface: st.cmd reaches it through
 * the shell commands, tests through these functions.
 */
#ifndef INC_autosavePvt_H
#define INC_autosavePvt_H

#include <functional>
#include <string>
#include <vector>

#include "saveFile.h"

namespace autosave {

/* Status codes of sets, restore entries and the status records. */
enum Status { NoStatus = 0, StFailure = 1, StWarning = 2, StSeqFail = 3, StOk = 4 };
const char *statusName(int status);

/* The shell's settings (§ set_* and save_restoreSet_*). */
struct Settings {
    std::string savePath;                 /* "" is the IOC's current directory */
    std::vector<std::string> requestPath; /* directories, each ending in '/' */
    std::string statusPrefix;
    int useStatusPVs = 1;
    int numSeqFiles = 3;
    int seqPeriod = 60;
    int incompleteSetsOk = 1;
    int datedBackups = 1;
    int retrySeconds = 60;
    int callbackTimeout = 600;
    int filePermissions = 0;              /* 0: 0664 less the umask */
    int priority = 20;
};
Settings &settings();
extern int save_restoreDebug;

/* A file to restore at boot, and what restoring it did. */
struct RestoreEntry {
    std::string file;
    std::string macros;
    int status = NoStatus;
    std::string message = "Unknown, probably failed";
    std::vector<SavEntry> restored;  /* the lines restored without error */
};
std::vector<RestoreEntry> &restoreList(int pass);

/* Runs op on the save task's thread, in turn with the other queued operations; at once when the
   task is not running. */
void queueOperation(std::function<void()> op);
/* The event SR_recentlyStr shows next. */
void setRecently(const std::string &text);

/* Macros ("A=x,B=y") applied to every line of text, as restores apply them to a file. */
std::string expandMacros(const std::string &text, const std::string &macros);

/* The save path joined with a relative name; an absolute name as given. */
std::string savePathOf(const std::string &name);

/* One line of a .sav put into record memory at boot pass 0 or 1, as the loader puts a field:
   no processing, no special handling, no monitors. Links only in pass 0, arrays only in pass 1,
   a field of the wrong pass is skipped silently (true). False with the line that says why. */
bool restoreStatic(const SavEntry &e, int pass, std::string &why);

/* Restores one file of a pass into record memory: the file chosen among .sav, .savB and sequence
   files, every line tried, each failure named on the console; the entry's status and message
   set; the boot backup copied. */
void restoreBootFile(RestoreEntry &entry, int pass, bool inPass0Too);

/* A client's put of one saved value (fdbrestore): the record processes as a put from a client
   would make it. False with the reason. */
bool restoreLive(const SavEntry &e, std::string &why);

/* Reads a live value as the save writes it: scalars as text of their type, arrays by element,
   "NAME$" as the characters of a long string. False when there is no such PV. */
bool readLive(const std::string &name, SavEntry &e);

/* Saved values against the live ones: each difference named on the console (every PV when
   verbose); live, when given, gets the live values found. */
struct VerifyResult {
    int differences = 0;
    int notFound = 0;
};
VerifyResult verifyEntries(const std::vector<SavEntry> &entries, bool verbose,
                           std::vector<SavEntry> *live);

} // namespace autosave

#endif

/* The .sav file of save and restore: its lines and their encoding, the test of whether a file is
 * whole, the choice among a set's files at boot, and the write procedure that keeps one whole
 * copy through any single interruption (a kill, a power loss, a full disk).
 *
 * Names of the files in the save directory, for a set "auto_settings":
 *   auto_settings.sav     the newest save
 *   auto_settings.savB    a copy of the last save that passed its end check
 *   auto_settings.sav0..N sequence copies, round robin
 * A save writes a temporary file beside the .sav, flushes it to the disk and renames it over the
 * .sav, so the .sav is always either the previous whole file or the new whole file; where the
 * directory cannot take a new file (read-only, files writable) it rewrites the .sav in place, and
 * the .savB, checked whole before the .sav is touched, is the copy that survives.
 */
#ifndef INC_saveFile_H
#define INC_saveFile_H

#include <time.h>

#include <string>
#include <vector>

namespace autosave {

/* One line of a .sav file. */
struct SavEntry {
    std::string name;
    bool fresh = true;          /* false: written "#NAME value", the value is not current */
    bool array = false;         /* "NAME @array@ { "e0" ... }" */
    std::string value;          /* scalar value, unescaped */
    std::vector<std::string> elements;
};

/* C escapes of a scalar value as the file writes it, and their decoding (\xHH, \n, \\, ...; an
   unknown escape \d stands for d). */
std::string escapeValue(const std::string &raw);
std::string unescapeValue(const std::string &text);

/* The whole file: header with the local time, the "!" line when notSaved > 0, the entries and
   the end marker. */
std::string formatSavFile(const std::vector<SavEntry> &entries, int notSaved, time_t when);

/* Whether the file's text may be restored: a version of 1.8 or more in its first line asks for
   "<END>" followed by exactly one or two bytes. Empty text is never trusted. */
bool trustedSavText(const std::string &text);

/* What reading a file found: its entries (macros already applied), the count of "!" lines'
   missing values, and one message per line it could not take. */
struct SavContents {
    std::vector<SavEntry> entries;
    bool hadNotSavedLine = false;
    int notSaved = 0;
    std::vector<std::string> problems;
};
/* Parses text as boot restore reads it: blank and '#' lines skipped (with a following array
   body), the first name starting '<' ends the file, names of 80 or more characters refused. */
SavContents parseSavText(const std::string &text);

/* Reads a whole file; false with the reason. */
bool readFile(const std::string &path, std::string &text, std::string &why);

/* The file a boot restore uses for path (a .sav): the .sav when trusted, else the .savB, else the
   sequence file closest in time that is trusted. */
struct RestoreChoice {
    bool found = false;
    std::string path;           /* the file whose contents are in text */
    std::string text;
    bool fromSequence = false;  /* a .savN: a warning */
    std::vector<std::string> log;  /* "Can't open file ...", "File ... is not trusted.", ... */
};
RestoreChoice chooseRestoreFile(const std::string &savPath, int numSeqFiles);

/* Writes text to path so that a crash at any moment leaves either the old whole file or the new
   whole file: temporary file, fsync, rename, fsync of the directory; in place when the directory
   takes no new file. False with the reason (errno's text), leaving the old file. */
bool writeWholeFile(const std::string &path, const std::string &text, int mode, std::string &why);

/* A set's save, with the .savB protocol: the .savB checked (rewritten from text when bad or
   missing, before the .sav is touched), the .sav written, checked, and copied to the .savB. */
struct SaveOutcome {
    enum Status { Failure = 1, Warning = 2, Ok = 4 } status = Ok;
    std::string message;        /* "Ok", "Can't write .sav file", ".savB file was bad", ... */
    std::vector<std::string> log;
};
SaveOutcome saveSet(const std::string &savPath, const std::string &text, bool backups, int mode);

/* Copies the .sav to the next sequence file (round robin from the oldest, 0..n-1). */
bool writeSequenceFile(const std::string &savPath, int numSeqFiles, std::string &why);

/* "YYMMDD-HHMMSS" of the local time, as file names and headers carry it. */
std::string stamp(time_t when);

} // namespace autosave

#endif

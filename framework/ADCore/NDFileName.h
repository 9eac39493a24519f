#ifndef INC_NDFileName_H
#define INC_NDFileName_H

#include <string>

/* File names and directories of the file writers. */

/* Longest full file name a writer builds (the record that shows it holds 512 characters). */
#define ND_FILE_NAME_MAX 512

/* Whether fileTemplate is safe to format with (path, name, number): literal text and "%%", with
   at most, in this order, one %s (the path), one %s (the name) and one integer conversion
   (d, i, u, o, x or X: the number). Flags, and width and precision of up to three digits, are
   accepted; '*', length modifiers, positional arguments and every other conversion are not, as
   they would read arguments that are not there. false, with the reason in *why. */
bool NDFileTemplateCheck(const char *fileTemplate, std::string *why);

/* out = fileTemplate formatted with (path, name, number). false, with the reason in *why, for a
   template NDFileTemplateCheck refuses or a result longer than ND_FILE_NAME_MAX - 1. */
bool NDFileBuildName(const char *fileTemplate, const char *path, const char *name, int number,
                     std::string &out, std::string *why);

/* The path with exactly one trailing '/' (an empty path stays empty). */
std::string NDFilePathNormalize(const std::string &path);

/* Whether path names a directory that exists. */
bool NDFileDirectoryExists(const std::string &path);

/* Creates the missing directories of path as depth says: 0 creates none; N > 0 takes the first N
   components as existing and creates the rest; N < 0 creates at most the last |N|. true when
   path is a directory afterwards; false, saying which directory failed and why, otherwise. */
bool NDFileMakeDirectories(const std::string &path, int depth, std::string *why);

#endif

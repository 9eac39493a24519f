/* Request files (.req): the PVs a save set holds, with "file NAME MACROS" includes, macros of
 * each file's own invocation and a search path of directories.
 */
#ifndef INC_requestFile_H
#define INC_requestFile_H

#include <string>
#include <vector>

namespace autosave {

struct RequestList {
    bool found = false;             /* the top file opened */
    std::vector<std::string> pvs;   /* in expansion order, duplicates kept */
    bool includeMissing = false;    /* an included file did not open */
    std::vector<std::string> problems;  /* one line each, for the console */
};

/* Where name is found: each directory of the search path in order (an absolute name is put under
   each), or with no path the name as given. "" when none. */
std::string findRequestFile(const std::string &name, const std::vector<std::string> &searchPath);

/* Reads name and everything it includes. macros ("P=x,R=y") apply to the top file only; an
   included file sees the macros of its own "file" line. A file that includes itself, directly or
   through others, is refused at that line. */
RequestList readRequestFile(const std::string &name, const std::string &macros,
                            const std::vector<std::string> &searchPath);

} // namespace autosave

#endif

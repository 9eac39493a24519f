/* The attributes a port puts on every array, from an XML file (ND_ATTRIBUTES_FILE):
 *
 *   <Attributes>
 *     <Attribute name="Gain" type="PARAM" source="GAIN" datatype="DOUBLE" description="..."/>
 *     <Attribute name="Temp" type="EPICS_PV" source="13GEM1:cam1:Temperature_RBV" dbrtype="DBR_DOUBLE"/>
 *     <Attribute name="Lab" type="CONST" source="hutch B"/>
 *     <Attribute name="Now" type="FUNCTION" source="myFunction" param="text"/>
 *   </Attributes>
 *
 * PARAM values come from the owning port's parameters, EPICS_PV values from a record of this IOC
 * (the newest value it posted) or, for a name not in the IOC once it runs, from another IOC over
 * Channel Access, FUNCTION values from a function registered with
 * NDAttributeFunctionRegister, CONST values are the source text. A file is read whole before it
 * replaces the sources in use: one that cannot be read or parsed leaves the previous ones. */
#ifndef INC_NDAttributesFile_H
#define INC_NDAttributesFile_H

#include <memory>
#include <string>
#include <vector>

#include "NDAttributeList.h"

class asynPortDriver;

/* ND_ATTRIBUTES_STATUS */
typedef enum {
    NDAttributesFileOK = 0,
    NDAttributesFileNotFound = 1,
    NDAttributesFileSyntaxError = 2,
    NDAttributesFileMacroError = 3
} NDAttributesFileStatus_t;

/* A FUNCTION attribute's function: called at every refresh with the file's param text and a
   pointer it may keep state in (NULL at first); it sets pAttribute's value (and so its type).
   Returns 0, or non-zero when it has no value now (the attribute keeps its last). */
typedef int (*NDAttributeFunction)(const char *param, void **functionPvt, NDAttribute *pAttribute);
/* Makes fn known under name (replacing one of that name); returns 0. Thread-safe. */
int NDAttributeFunctionRegister(const char *name, NDAttributeFunction fn);

class NDAttributeSource;

/* The sources of one port's attributes. Not thread-safe: the port calls it under its lock. */
class NDAttributeSources {
public:
    NDAttributeSources();
    ~NDAttributeSources();
    NDAttributeSources(const NDAttributeSources &) = delete;
    NDAttributeSources &operator=(const NDAttributeSources &) = delete;

    /* Reads fileOrXml (a file name, or the XML itself when it contains "<Attributes"), with
       $(NAME) replaced from macros ("A=1,B=two"), and binds each attribute to its source on
       owner. On success the new sources replace the old and the status is OK; an empty name
       leaves no sources. Otherwise *why names the file, the line and the reason, and the sources
       in use stay. */
    NDAttributesFileStatus_t load(asynPortDriver *owner, const std::string &fileOrXml,
                                  const std::string &macros, std::string *why);
    /* Takes every source's value now and puts it in pList (added, or updated by name). */
    void update(asynPortDriver *owner, NDAttributeList *pList);
    int count() const { return static_cast<int>(sources_.size()); }

private:
    std::vector<std::unique_ptr<NDAttributeSource>> sources_;
};

#endif

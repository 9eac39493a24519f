#ifndef INC_NDAttributeList_H
#define INC_NDAttributeList_H

#include <memory>
#include <vector>

#include "NDAttribute.h"

/* An array's attributes. Storage is kept across clear(), so an array reused from its pool gets
   the same attributes again without allocating. */
class NDAttributeList {
public:
    NDAttributeList() = default;
    NDAttributeList(const NDAttributeList &) = delete;
    NDAttributeList &operator=(const NDAttributeList &) = delete;

    /* Adds an attribute, or replaces the value of the one of that name. */
    NDAttribute *add(const char *name, const char *description, NDAttrDataType_t dataType,
                     const void *pValue);
    /* NULL when absent. */
    NDAttribute *find(const char *name);
    int count() const { return used_; }
    /* The attribute at position i (0 .. count()-1), in the order added. */
    NDAttribute *at(int i);
    int clear();
    /* Adds (or updates) a copy of every attribute of this list to pOut. */
    int copy(NDAttributeList *pOut) const;

private:
    /* Held by pointer so that an attribute returned by add() stays put while the list grows. */
    std::vector<std::unique_ptr<NDAttribute>> attrs_;
    int used_ = 0;
};

#endif

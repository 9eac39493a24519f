/*
 * Keeps attributes by name in a vector of which the first used_ entries are live; later entries
 * are spares left by clear. add goes through find, so a name occurs once, and then updates, reuses
 * a spare or grows the vector. copy merges into another list through add.
 */
#include "NDAttributeList.h"

#include <string.h>

NDAttribute *NDAttributeList::add(const char *name, const char *description,
                                  NDAttrDataType_t dataType, const void *pValue)
{
    if (!name) return nullptr;
    NDAttribute *pAttribute = find(name);
    if (pAttribute) {
        // Only the value and, if given, the description change; the old source stays, so callers
        // that need another call setSource.
        pAttribute->setValue(dataType, pValue);
        if (description && pAttribute->description_ != description)
            pAttribute->description_.assign(description);
        return pAttribute;
    }
    // Reuse a slot left by clear(): its strings keep their storage.
    if (static_cast<size_t>(used_) < attrs_.size()) {
        pAttribute = attrs_[static_cast<size_t>(used_)].get();
        pAttribute->assign(name, description, dataType, pValue);
    } else {
        attrs_.emplace_back(new NDAttribute(name, description, dataType, pValue));
        pAttribute = attrs_.back().get();
    }
    ++used_;
    return pAttribute;
}

NDAttribute *NDAttributeList::find(const char *name)
{
    if (!name) return nullptr;
    for (int i = 0; i < used_; ++i) {
        NDAttribute *pAttribute = attrs_[static_cast<size_t>(i)].get();
        if (strcmp(pAttribute->getName(), name) == 0) return pAttribute;
    }
    return nullptr;
}

NDAttribute *NDAttributeList::at(int i)
{
    if (i < 0 || i >= used_) return nullptr;
    return attrs_[static_cast<size_t>(i)].get();
}

int NDAttributeList::clear()
{
    // The attribute objects survive, so a pointer obtained earlier will show another attribute
    // once add reuses its slot.
    used_ = 0;
    return 0;
}

int NDAttributeList::copy(NDAttributeList *pOut) const
{
    if (!pOut || pOut == this) return 0;
    for (int i = 0; i < used_; ++i) {
        const NDAttribute &a = *attrs_[static_cast<size_t>(i)];
        const void *pValue =
            a.dataType_ == NDAttrString ? static_cast<const void *>(a.string_.c_str())
                                        : static_cast<const void *>(&a.value_);
        // Attributes that pOut alone has are kept; a new or reused one starts with the driver as
        // source, hence setSource.
        NDAttribute *b = pOut->add(a.getName(), a.getDescription(), a.dataType_, pValue);
        if (b) b->setSource(a.sourceType_, a.source_.c_str());
    }
    return 0;
}

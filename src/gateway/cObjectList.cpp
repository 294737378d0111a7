/*
 * Keeps the first INLINE pointers in the list's own array and later ones in spill. slot() maps an
 * index to either place, so at(), the first()/next() walk and deleteObjects() all see one sequence
 * in the order of add().
 */
#include "gateway/cObjectList.h"

#include "gateway/cObject.h"

cObjectList::cObjectList() = default;

cObjectList::~cObjectList() = default;

void cObjectList::add(cObject* object)
{
    if (count < INLINE)
        inlineObjects[count] = object;
    else
        spill.push_back(object);
    ++count;
}

cObject* cObjectList::at(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= count)
        return nullptr;
    return slot(static_cast<size_t>(index));
}

cObject* cObjectList::first()
{
    cursor = 0;
    return next();
}

cObject* cObjectList::next()
{
    if (cursor >= count)
        return nullptr;
    return slot(cursor++);
}

void cObjectList::deleteObjects()
{
    for (size_t i = 0; i < count; ++i)
        delete slot(i);
    // Old inline pointers now lie past count, and add() overwrites them.
    spill.clear();
    count = 0;
    cursor = 0;
}

cObjectListener::~cObjectListener() = default;

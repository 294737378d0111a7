#include "gateway/cObjectList.h"

#include "gateway/cObject.h"

cObjectList::cObjectList() = default;

cObjectList::~cObjectList() = default;

void cObjectList::add(cObject* object)
{
    objects.push_back(object);
}

cObject* cObjectList::at(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= objects.size())
        return nullptr;
    return objects[static_cast<size_t>(index)];
}

cObject* cObjectList::first()
{
    cursor = 0;
    return next();
}

cObject* cObjectList::next()
{
    if (cursor >= objects.size())
        return nullptr;
    return objects[cursor++];
}

void cObjectList::deleteObjects()
{
    for (cObject* object : objects)
        delete object;
    objects.clear();
    cursor = 0;
}

cObjectListener::~cObjectListener() = default;

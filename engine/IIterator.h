// IIterator: the iterator interface over devices, disks and mount points; Next() answers
// an empty pointer at the end.
#pragma once

#include <boost/shared_ptr.hpp>

template <class T>
class IIterator {
public:
    virtual ~IIterator() = default;
    virtual boost::shared_ptr<T> Next() = 0;
};

// Per-stream pool of net::MasterMessage objects: handed out in shared pointers whose
// deleter returns them to the pool. LockedMessageCache serialises both ways under a mutex.
#pragma once

#include <list>
#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>

#include "protogen/master.pb.h"

class MessageCache : private boost::noncopyable {
public:
    MessageCache();
    // Every message handed out must have come back by now.
    virtual ~MessageCache();

    virtual boost::shared_ptr<net::MasterMessage> CreateMessage();
    // The deleter of the handed-out pointers; nobody else calls it.
    virtual void FreeNetMessage(net::MasterMessage* msg);

    // For inspection: messages handed out and not yet returned, and idle messages.
    int outstanding() const { return outstanding_; }
    std::size_t pooled() const { return cache_.size(); }

private:
    std::list<net::MasterMessage*> cache_;
    int outstanding_;
};

class LockedMessageCache : public MessageCache {
public:
    boost::shared_ptr<net::MasterMessage> CreateMessage() override;
    void FreeNetMessage(net::MasterMessage* msg) override;

private:
    std::recursive_mutex m_mutex;
};

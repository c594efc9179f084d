#include "common/MessageCache.h"

#include <algorithm>
#include <cassert>

MessageCache::MessageCache() : outstanding_(0) {}

MessageCache::~MessageCache() {
    assert(outstanding_ == 0);
    for (net::MasterMessage* msg : cache_) delete msg;
}

boost::shared_ptr<net::MasterMessage> MessageCache::CreateMessage() {
    net::MasterMessage* msg;
    if (cache_.empty()) {
        msg = new net::MasterMessage();
    } else {
        msg = cache_.front();
        msg->Clear();
        cache_.pop_front();
    }
    ++outstanding_;
    // Should the control block fail to allocate, shared_ptr hands msg to the deleter,
    // which puts it back in the pool (hence the recursive mutex of LockedMessageCache).
    return boost::shared_ptr<net::MasterMessage>(msg, [this](net::MasterMessage* m) { FreeNetMessage(m); });
}

void MessageCache::FreeNetMessage(net::MasterMessage* msg) {
    assert(std::find(cache_.begin(), cache_.end(), msg) == cache_.end());
    --outstanding_;
    try {
        cache_.push_back(msg);
    } catch (...) {
        delete msg;  // called from a deleter: never let an exception out
    }
}

boost::shared_ptr<net::MasterMessage> LockedMessageCache::CreateMessage() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return MessageCache::CreateMessage();
}

void LockedMessageCache::FreeNetMessage(net::MasterMessage* msg) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    MessageCache::FreeNetMessage(msg);
}

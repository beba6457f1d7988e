#include "server/connection_table.hpp"

namespace halvane::server {

bool ConnectionTable::admit(const boost::asio::ip::address& address) {
    std::shared_ptr<Sheddable> victim;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t& mine = perAddress_[address];
        const bool addressFull = mine >= perAddressLimit_;
        if (addressFull || open_ >= totalLimit_) {
            victim = takeIdle(addressFull ? &address : nullptr);
            if (!victim) {
                if (mine == 0)
                    perAddress_.erase(address);
                return false;
            }
            // The victim keeps its place until it has gone: for that moment the new
            // connection is one over the limit.
        }
        ++mine;
        ++open_;
    }
    if (victim)
        victim->shed();
    return true;
}

void ConnectionTable::release(const boost::asio::ip::address& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it->second == 0)
        perAddress_.erase(it);
    if (open_ > 0)
        --open_;
}

void ConnectionTable::idle(Sheddable* who, const boost::asio::ip::address& address,
                           std::weak_ptr<Sheddable> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idleAt_.count(who) != 0)
        return;
    idleAt_[who] = idle_.insert(idle_.end(), Idle{who, address, std::move(handle)});
}

void ConnectionTable::busy(Sheddable* who) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idleAt_.find(who);
    if (it == idleAt_.end())
        return;
    idle_.erase(it->second);
    idleAt_.erase(it);
}

std::size_t ConnectionTable::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::shared_ptr<Sheddable> ConnectionTable::takeIdle(const boost::asio::ip::address* only) {
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (only != nullptr && it->address != *only) {
            ++it;
            continue;
        }
        auto alive = it->handle.lock();
        idleAt_.erase(it->who);
        it = idle_.erase(it);
        if (alive)
            return alive;
    }
    return nullptr;
}

}  // namespace halvane::server

// lazy<T>: a value fetched on first use and kept for the life of its owner; the holder
// behind every device, disk and file-system property.
#pragma once

#include <functional>
#include <utility>
#include <boost/optional.hpp>

template <class T>
class lazy {
public:
    using fetch_function = std::function<T()>;

    explicit lazy(fetch_function fetch) : m_fetch(std::move(fetch)) {}

    // A holder is bound to its owner's fetch operation: never copied with it.
    lazy(const lazy&) = delete;
    lazy& operator=(const lazy&) = delete;

    // Fetches on the first call (and again after a fetch that threw); then answers the kept value.
    T get() {
        if (!m_value) m_value = m_fetch();
        return *m_value;
    }

private:
    boost::optional<T> m_value;
    fetch_function m_fetch;
};

// The sink of a file restore: the request hands it every item (begin), the content of the
// file being written (data, end) and the end of the exchange (finish). The categorized form
// dispatches each item to one operation per kind of object.
#pragma once

#include <cstdint>
#include <string>
#include <boost/variant/static_visitor.hpp>

#include "requests/filerestore/FileRestoreItem.h"

namespace larkspan { namespace common { namespace filerestore {

class file_restore_method {
public:
    virtual ~file_restore_method() = default;

    virtual void begin(uint64_t file_id, const file_restore_item& item) = 0;
    virtual void data(uint64_t file_id, const std::string& bytes) = 0;
    virtual void end(uint64_t file_id) = 0;
    virtual void finish() = 0;
    // The exchange stopped early (a failure): whatever is still open is closed and named in
    // a warning line. Does nothing by default.
    virtual void abandon() {}
};

class categorized_file_restore_method : public file_restore_method {
public:
    virtual void process_item(const fri_file_cat& category, const fri_common& common,
                              const fri_origin_type& origin) = 0;
    virtual void process_item(const fri_directory_cat& category, const fri_common& common,
                              const fri_origin_type& origin) = 0;
    virtual void process_item(const fri_device_cat& category, const fri_common& common,
                              const fri_origin_type& origin) = 0;
    virtual void process_item(const fri_node_cat& category, const fri_common& common,
                              const fri_origin_type& origin) = 0;
    virtual void process_item(const fri_symlink_cat& category, const fri_common& common,
                              const fri_origin_type& origin) = 0;

    // Calls the process_item overload of the category held.
    class process_item_visitor : public boost::static_visitor<void> {
    public:
        process_item_visitor(categorized_file_restore_method& method, const fri_common& common,
                             const fri_origin_type& origin)
            : m_method(method), m_common(common), m_origin(origin) {}
        template <class Category>
        void operator()(const Category& category) const {
            m_method.process_item(category, m_common, m_origin);
        }

    private:
        categorized_file_restore_method& m_method;
        const fri_common& m_common;
        const fri_origin_type& m_origin;
    };
};

}}}  // namespace larkspan::common::filerestore

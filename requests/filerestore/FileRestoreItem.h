// One object of a file restore, built from the server's net::FileInfo before anything
// touches the host: its path and times, its kind (category) and the system it came from
// (origin, with that system's ownership and permission data).
#pragma once

#include <cstdint>
#include <string>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include "common/OslibFileTypes.h"
#include "protogen/restore.pb.h"

namespace larkspan { namespace common { namespace filerestore {

class fri_common {
public:
    explicit fri_common(const net::FileInfo& info);

    // Relative to the restore's base directory (an absolute path is joined below it too).
    const boost::filesystem::path& path() const { return m_path; }
    const oslib::file::timestamp& timestamp() const { return m_timestamp; }

    // Windows details when present, else the Linux details (empty ones give the Unix epoch).
    oslib::file::timestamp create_timestamp(const net::FileInfo& info) const;

private:
    boost::filesystem::path m_path;
    oslib::file::timestamp m_timestamp;
};

// Categories.
class fri_symlink_cat {
public:
    explicit fri_symlink_cat(const boost::filesystem::path& target) : m_target(target) {}
    const boost::filesystem::path& points_to() const { return m_target; }

private:
    boost::filesystem::path m_target;
};

class fri_file_cat {
public:
    explicit fri_file_cat(uint64_t size) : m_size(size) {}
    uint64_t size() const { return m_size; }

private:
    uint64_t m_size;
};

struct fri_directory_cat {};
struct fri_node_cat {};    // a socket or a fifo: the mode says which
struct fri_device_cat {};  // a character or block device: the mode says which

typedef boost::variant<fri_symlink_cat, fri_file_cat, fri_directory_cat, fri_node_cat, fri_device_cat>
    fri_categories_type;

// Origins.
class fri_windows_origin {
public:
    fri_windows_origin(uint32_t attributes, bool restoreDacl, bool restoreSacl, const std::string& securityDescriptor);
    fri_windows_origin(uint32_t attributes, bool restoreDacl, bool restoreSacl, const std::string& securityDescriptor,
                       const std::string& reparseBuffer);

    uint32_t attributes() const { return m_attributes; }
    bool restore_dacl() const { return m_restoreDacl; }
    bool restore_sacl() const { return m_restoreSacl; }
    const std::string& security_descriptor() const { return m_securityDescriptor; }
    const boost::optional<std::string>& reparse_buffer() const { return m_reparseBuffer; }

private:
    uint32_t m_attributes;
    bool m_restoreDacl;
    bool m_restoreSacl;
    std::string m_securityDescriptor;
    boost::optional<std::string> m_reparseBuffer;
};

class fri_linux_origin {
public:
    fri_linux_origin(uint32_t major, uint32_t minor, uint32_t mode, uint32_t uid, uint32_t gid)
        : m_major(major), m_minor(minor), m_mode(mode), m_uid(uid), m_gid(gid) {}

    uint32_t major_number() const { return m_major; }
    uint32_t minor_number() const { return m_minor; }
    uint32_t mode() const { return m_mode; }  // the whole st_mode, file-type bits included
    uint32_t uid() const { return m_uid; }
    uint32_t gid() const { return m_gid; }

private:
    uint32_t m_major, m_minor, m_mode, m_uid, m_gid;
};

typedef boost::variant<fri_windows_origin, fri_linux_origin> fri_origin_type;

// Each fails with std::runtime_error for what it cannot represent.
fri_categories_type fri_manufacture_category(const net::FileInfo& info);
fri_origin_type fri_manufacture_origin(const net::FileInfo& info);

class file_restore_item {
public:
    // Fails with std::runtime_error: an unknown file type, no details of either kind, or a
    // time out of range.
    explicit file_restore_item(const net::FileInfo& info);

    const fri_common& common() const { return m_common; }
    const fri_categories_type& category() const { return m_category; }
    const fri_origin_type& origin() const { return m_origin; }

private:
    fri_common m_common;
    fri_categories_type m_category;
    fri_origin_type m_origin;
};

}}}  // namespace larkspan::common::filerestore

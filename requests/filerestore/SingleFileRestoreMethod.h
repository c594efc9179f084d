// single_file_restore_method: the restore sink the agent uses. It recreates each item
// (file, directory, device node, socket or fifo, symbolic link) below one base directory,
// replaces existing objects when allowed, writes file content, and applies ownership, mode
// and times from the item's origin. Everything below the base is reached through
// restore_location, so no item can leave the base or be redirected by a link it made or
// a link another user planted.
// Owner, mode and times always go through a descriptor of the object made, never its name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "requests/filerestore/FileRestoreMethod.h"
#include "requests/filerestore/RestoreLocation.h"

namespace larkspan { namespace common { namespace filerestore {

// Test seams: a step run between a node's creation and the setting of its owner and mode,
// a stand-in for the owner change (0, or -1 with errno set), and those of the walk.
struct restore_seams {
    std::function<void(int dirfd, const std::string& name)> after_node_made;
    std::function<int(int fd, uid_t uid, gid_t gid)> change_owner;
    walk_seams walk;
};

class single_file_restore_method : public categorized_file_restore_method {
public:
    // Reaches the base from "/" (restore_location: an existing one must be a directory, the
    // links on the way followed as their directories vouch for them), making it with its
    // missing parents. Throws std::runtime_error with the text for the server, or
    // boost::system::system_error when the base cannot be opened.
    single_file_restore_method(const boost::filesystem::path& base, bool overwrite);
    ~single_file_restore_method() override;

    static boost::filesystem::path translate_base_path(const boost::filesystem::path& base) { return base; }

    // Recreates the item's object; a file stays open as the active item until end().
    void begin(uint64_t file_id, const file_restore_item& item) override;
    // Appends to the active item's file; fails when no file is being written.
    void data(uint64_t file_id, const std::string& bytes) override;
    // Sets the active file's times and closes it; fails when no file is being written.
    void end(uint64_t file_id) override;
    // A file still open at the end is incomplete: it is closed with a warning line.
    void finish() override;
    void abandon() override;

    void set_seams(restore_seams seams);

    void process_item(const fri_file_cat& category, const fri_common& common, const fri_origin_type& origin) override;
    void process_item(const fri_directory_cat& category, const fri_common& common,
                      const fri_origin_type& origin) override;
    void process_item(const fri_device_cat& category, const fri_common& common,
                      const fri_origin_type& origin) override;
    void process_item(const fri_node_cat& category, const fri_common& common, const fri_origin_type& origin) override;
    void process_item(const fri_symlink_cat& category, const fri_common& common,
                      const fri_origin_type& origin) override;

private:
    // One file being written.
    struct active_restore_item {
        active_restore_item(uint64_t size, const fri_common& common, const fri_origin_type& origin, fd_holder fd,
                            const boost::filesystem::path& path)
            : size(size), common(common), origin(origin), fd(fd), path(path) {}
        uint64_t size;
        fri_common common;
        fri_origin_type origin;
        fd_holder fd;  // closed with the item
        boost::filesystem::path path;
    };

    // The prepared place of the item being begun.
    struct prepared_target {
        restore_target target;
        bool existed = false;  // an existing directory stays for a directory item
    };

    prepared_target prepare_for_restore(const fri_common& common, const fri_categories_type& category);
    const prepared_target& current() const;
    void set_security_descriptor_permissions(const fri_common& common, const fri_origin_type& origin);
    // Makes a device, socket or fifo node and answers an O_PATH descriptor of it, checked
    // to be the node made (its type, one link, its device number, the agent's owner).
    fd_holder make_node(const restore_target& t, mode_t mode, dev_t device);
    // An O_PATH descriptor of what was just made at the target, checked to be of the kind
    // made (mode's type, and device number for a device), with one link and the agent's owner.
    fd_holder open_made(const restore_target& t, mode_t mode, dev_t device);

    boost::filesystem::path m_base;
    bool m_overwrite;
    std::unique_ptr<active_restore_item> m_active;
    std::unique_ptr<restore_location> m_location;
    boost::optional<prepared_target> m_current;
    restore_seams m_seams;
};

}}}  // namespace larkspan::common::filerestore

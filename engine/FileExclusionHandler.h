// FileExclusionHandler: carries out a block backup's file exclusions on the mounted, writable
// snapshot of the volume (never on the live volume: every removal must lie on the snapshot
// device) and records which patterns it applied, for the backup response.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "engine/DeviceMounts.h"
#include "engine/Lazy.h"

class IDeviceInfo;
class IProtoStream;

// How one pattern applies: 0 to the named directory's entries, 1 at every depth below it.
enum FileExclusionMode { FileExclusionNonRecursive = 0, FileExclusionRecursive = 1 };

class FileExclusionHandler : private boost::noncopyable {
public:
    typedef boost::filesystem::path path;

    // One analysed component of a pattern.
    struct ExclusionPatternProps {
        std::string text;          // as written, backslashes included
        boost::regex expression;   // matched against whole entry names (wildcard components only)
        int32_t adjacentPairs = 0;  // "**" seen
        int32_t wildcards = 0;      // single unescaped stars
        int32_t index = 0;          // position in the pattern, from 0
        bool isLeaf = false;        // last component of the pattern
        bool HasWildcard() const { return wildcards > 0 || adjacentPairs > 0; }
    };

    // The stream is asked whether the server is still there during long walks. The devices
    // are the backed-up volume (its mount points) and the snapshot device (the device every
    // removed object must lie on); all three must outlive the handler. The snapshot root is
    // the directory where the agent mounted the snapshot (empty: not mounted).
    FileExclusionHandler(IProtoStream& stream, IDeviceInfo& sourceVolume, IDeviceInfo& snapshotDevice,
                         const path& snapshotRoot);
    // The same, keeping the two devices alive for the handler's life.
    FileExclusionHandler(IProtoStream& stream, boost::shared_ptr<IDeviceInfo> sourceVolume,
                         boost::shared_ptr<IDeviceInfo> snapshotDevice, const path& snapshotRoot);

    // Applies one pattern (an absolute path on the volume, '*' wildcards in its components)
    // to the snapshot; a pattern ending in a separator (or "/.") removes what the directory
    // holds and keeps the directory. The pattern is mapped through the mount of the volume
    // on its longest leading directory, and through that mount's root (a bind mount of a
    // subdirectory). Patterns it cannot apply are warned about and the backup goes on; the
    // pattern is recorded whenever it lies under one of the volume's mount points (in the
    // default-excluded list when isDefault). Throws ShutdownException once shutdown has begun,
    // boost::system::system_error (ECONNRESET) when the server's connection is found closed.
    void HandleExclusion(const path& pattern, FileExclusionMode mode, bool isDefault);
    void Finish();

    std::vector<path> getExcludedPaths() const { return m_excludedPaths; }
    std::vector<path> getDefaultExcludedPaths() const { return m_defaultExcludedPaths; }

    // Names tested that matched, names tested, objects removed, failures reported.
    uint64_t GetMatchedCount() const { return m_matched; }
    uint64_t GetExaminedCount() const { return m_examined; }
    uint64_t GetRemovedCount() const { return m_removed; }
    uint64_t GetFailureCount() const { return m_failures; }

    // Run every 1000 names tested; start-up sets it to the agent's shutdown check.
    static void (*pfn_check_shutdown)();

private:
    friend struct FileExclusionHandlerTestAccess;

    // Removal policies for oslib::file::remove_object.
    struct policy_base {
        FileExclusionHandler* handler = nullptr;
        std::string snapshot_device_path;
        void success(const path& p) { handler->success(p); }
        void error(const path& p, const std::string& op, const boost::system::error_code& ec) {
            handler->error(p, op, ec);
        }
        void error(const path& p, const std::string& op, const std::string& text) { handler->error(p, op, text); }
    };
    struct regex_matcher : policy_base {
        const boost::regex* expression = nullptr;
        bool should_remove(const path& p) const { return handler->match_regex(p, *expression); }
    };
    struct global_matcher : policy_base {
        bool should_remove(const path& p) const { return handler->match_all(p); }
    };

    static bool analyzeComponentPattern(const path& component, ExclusionPatternProps& into);
    static bool validateComponentPattern(const std::string& pattern, const ExclusionPatternProps& props,
                                         bool analysisResult);

    // Walks the mount's root (base: literal names) and then the pattern's remainder below the
    // mount point; `contents` names the entries of what they lead to, not the object itself.
    void resolveExclusion(const path& snapshotRoot, const std::vector<std::string>& base, const path& remainder,
                          bool contents, FileExclusionMode mode);
    void resolveExclusionRecursive(const path& directory, std::vector<ExclusionPatternProps>::const_iterator component,
                                   std::vector<ExclusionPatternProps>::const_iterator end, FileExclusionMode mode);
    // Removes matching entries of the directory; in recursive mode also below the entries
    // that do not match.
    void removeMatchingEntries(const path& directory, const boost::regex& expression, FileExclusionMode mode);
    // Removes every entry of the directory (a pattern ending in a separator); the directory stays.
    void removeAllEntries(const path& directory);
    // Visits the directory's entries ("." and ".." never); a listing failure is reported and
    // ends the scan.
    void scanDirectory(const path& directory,
                       const std::function<void(const boost::filesystem::directory_entry&)>& visit);
    // A directory, not a symbolic link to one; a failure to tell is reported.
    bool isRealDirectory(const boost::filesystem::directory_entry& entry);

    bool match_regex(const path& p, const boost::regex& expression);
    bool match_all(const path& p);
    void finish_examination(bool matched);
    // Removes an entry whose name matched the expression.
    void remove_object(const path& p, const boost::regex& expression);
    // Removes the object a literal leaf names.
    void remove_object(const path& p);
    template <class Policy>
    void removeThrough(const path& p, Policy& policy, bool test);
    void success(const path& p);
    void error(const path& p, const std::string& operation, const boost::system::error_code& ec);
    void error(const path& p, const std::string& operation, const std::string& text);

    // The source volume's mounts with their roots, read once for all the patterns.
    std::vector<MountEntry> sourceMounts();

    IProtoStream& m_stream;
    std::vector<path> m_excludedPaths;
    std::vector<path> m_defaultExcludedPaths;
    boost::shared_ptr<IDeviceInfo> m_ownedSource, m_ownedSnapshot;
    IDeviceInfo& m_sourceVolume;
    IDeviceInfo& m_snapshotDevice;
    std::string m_snapshotDevicePath;  // UTF-8, no trailing slash
    path m_snapshotRoot;
    lazy<std::vector<MountEntry>> m_sourceMounts{[this] { return sourceMounts(); }};
    uint64_t m_matched = 0;
    uint64_t m_examined = 0;
    uint64_t m_removed = 0;
    uint64_t m_failures = 0;
};

/*
 * Turns file-exclusion patterns into removals on the mounted snapshot. HandleExclusion picks the
 * volume mount that covers a pattern and hands the mount's root plus the rest of the pattern to
 * resolveExclusion, which analyses all components before anything is touched.
 * resolveExclusionRecursive then walks down one component per level, and the last component
 * decides whether one object, the matching entries or a directory's whole contents go to
 * removeThrough. Names tested on the way pass through finish_examination, where shutdown and a
 * lost connection are noticed and end the work by exception. Other failures are logged and
 * counted, and the work goes on; the counters add up over all patterns until Finish logs them.
 */
#include "engine/FileExclusionHandler.h"

#include <cerrno>
#include <stdexcept>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/core/ref.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "common/IProtoStream.h"
#include "common/OslibFile.h"
#include "common/UtfConverter.h"
#include "engine/DeviceInfo.h"
#include "logging/LogStreams.h"

namespace fs = boost::filesystem;
using oslib::file::enums::link_no_follow;

// While this is null, finish_examination skips the shutdown check and tests just the connection.
// The pointer is static, so one setting serves all handlers in the process.
void (*FileExclusionHandler::pfn_check_shutdown)() = nullptr;

namespace {

// Names tested between two shutdown and connection checks.
const uint64_t kCheckInterval = 1000;

// Components of a path: a leading separator is the component "/", separators in a row count
// as one, and "." components are dropped (a trailing separator among them): they name the
// directory they stand in.
std::vector<std::string> split_path(const std::string& text) {
    // For example, "/data//tmp/./" gives "/", "data", "tmp". The trailing separator leaves no
    // trace here, so a caller that cares about it has to look at the original text with
    // names_directory_contents.
    std::vector<std::string> parts;
    if (!text.empty() && text[0] == '/') parts.push_back("/");
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        const std::string::size_type slash = text.find('/', pos);
        const std::string::size_type end = slash == std::string::npos ? text.size() : slash;
        const std::string name = text.substr(pos, end - pos);
        if (!name.empty() && name != ".") parts.push_back(name);
        pos = end + 1;
    }
    return parts;
}

// The text ends in a separator or a "." component: it names a directory, to be emptied.
bool names_directory_contents(const std::string& text) {
    return text == "." || boost::algorithm::ends_with(text, "/") || boost::algorithm::ends_with(text, "/.");
}

// The test against "/" keeps a leading root component from doubling its separator: "/", "data",
// "tmp" become "/data/tmp", not "//data/tmp". An empty range gives an empty string.
std::string join_path(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
    std::string out;
    for (auto it = first; it != last; ++it) {
        if (!out.empty() && out != "/") out += '/';
        out += *it;
    }
    return out;
}

// When prefix's components lead path's, path becomes what follows them (empty when nothing).
bool chop_path_prefix(fs::path& path, const fs::path& prefix) {
    // Comparing whole components rather than characters keeps "/data" from being taken as a prefix
    // of "/database/x". With the prefix "/data", "/data/tmp/x" becomes "tmp/x". When the result is
    // false, path is left as it was.
    const std::vector<std::string> parts = split_path(path.string());
    const std::vector<std::string> lead = split_path(prefix.string());
    if (parts.size() < lead.size()) return false;
    for (size_t i = 0; i < lead.size(); ++i)
        if (parts[i] != lead[i]) return false;
    path = join_path(parts.begin() + static_cast<std::ptrdiff_t>(lead.size()), parts.end());
    return true;
}

// Appends ".*" for a pending star and counts it.
void close_star(int& counter, std::string& expression, bool& star_pending) {
    // The counter decides what the star means: wildcards for a single star, adjacentPairs for the
    // second of two in a row, which later gets the pattern refused.
    ++counter;
    expression += ".*";
    star_pending = false;
}

// A text for a log line: NUL bytes written as "\0".
std::string printable(const std::string& text) {
    // A std::string can hold NUL bytes in its middle, and a pattern with one is refused with a
    // warning; writing the byte out keeps that warning readable.
    std::string out;
    for (const char c : text) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

// Called from the initializer list, so a null device throws before a reference is bound to it.
IDeviceInfo& required(const boost::shared_ptr<IDeviceInfo>& device) {
    if (!device) throw std::invalid_argument("FileExclusionHandler needs both devices");
    return *device;
}

}  // namespace

// Keeps plain references and leaves the two owning pointers empty, so the caller must keep the
// devices alive. The snapshot device's path is read once here and reused for each removal.
FileExclusionHandler::FileExclusionHandler(IProtoStream& stream, IDeviceInfo& sourceVolume,
                                           IDeviceInfo& snapshotDevice, const path& snapshotRoot)
    : m_stream(stream),
      m_sourceVolume(sourceVolume),
      m_snapshotDevice(snapshotDevice),
      m_snapshotDevicePath(UtfConverter::ToUtf8(snapshotDevice.GetDevicePathWithoutSlash())),
      m_snapshotRoot(snapshotRoot) {}

// Members are initialized in the order the class declares them, not the order written here. The
// owning pointers must stay declared before the references taken from them, and m_snapshotDevice
// before m_snapshotDevicePath, or the later ones would read members not yet set.
FileExclusionHandler::FileExclusionHandler(IProtoStream& stream, boost::shared_ptr<IDeviceInfo> sourceVolume,
                                           boost::shared_ptr<IDeviceInfo> snapshotDevice, const path& snapshotRoot)
    : m_stream(stream),
      m_ownedSource(sourceVolume),
      m_ownedSnapshot(snapshotDevice),
      m_sourceVolume(required(m_ownedSource)),
      m_snapshotDevice(required(m_ownedSnapshot)),
      m_snapshotDevicePath(UtfConverter::ToUtf8(m_snapshotDevice.GetDevicePathWithoutSlash())),
      m_snapshotRoot(snapshotRoot) {}

// A device without file system properties counts as one without mounts, so HandleExclusion then
// falls through to its comparison with the device path.
std::vector<MountEntry> FileExclusionHandler::sourceMounts() {
    boost::shared_ptr<IFsProps> props = m_sourceVolume.GetFileSystemProperties();
    return props ? props->GetMounts() : std::vector<MountEntry>();
}

void FileExclusionHandler::HandleExclusion(const path& pattern, FileExclusionMode mode, bool isDefault) {
    // This copy has to live until the method returns, because shown points into it.
    const std::vector<MountEntry> mounts = m_sourceMounts.get();

    if (m_snapshotRoot.empty()) {
        LOG_WARN << "Ignoring file exclusion " << printable(pattern.string())
                 << ".  The virtual device is not mounted.";
        return;
    }

    LOG_INFO << (mode == FileExclusionRecursive ? "Recursively excluding " : "Excluding ") << "'"
             << printable(pattern.filename().string()) << "' from directory '"
             << printable(pattern.parent_path().string()) << "'";
    const path record = pattern.parent_path() / pattern.filename();
    std::vector<path>& recorded = isDefault ? m_defaultExcludedPaths : m_excludedPaths;

    // The mount that shows the pattern's object is the one on its longest leading directory
    // (only mounts a path can reach are listed: one per directory).
    const MountEntry* shown = nullptr;
    path remainder;
    size_t depth = 0;
    for (const MountEntry& mount : mounts) {
        path rest = pattern;
        if (!chop_path_prefix(rest, path(mount.point))) continue;
        const size_t d = split_path(mount.point).size();
        if (shown && d < depth) continue;
        shown = &mount;
        remainder = rest;
        depth = d;
    }
    if (shown) {
        const std::string& root = shown->root;
        if (boost::algorithm::ends_with(root, "//deleted")) {
            LOG_WARN << "Ignoring file exclusion " << printable(pattern.string()) << ".  The directory mounted on "
                     << shown->point << " is no longer on the volume.";
        } else {
            // Below the mount point is below the mount's root in the file system (a bind
            // mount of a subdirectory shows that subdirectory). The root names real
            // directories: its text is taken literally, never as pattern syntax.
            std::vector<std::string> base = split_path(root);
            if (!base.empty() && base.front() == "/") base.erase(base.begin());
            // Whether the contents are meant is read from the full pattern, since remainder was
            // rebuilt from components and has lost any trailing separator.
            resolveExclusion(m_snapshotRoot, base, remainder, names_directory_contents(pattern.string()), mode);
        }
        recorded.push_back(record);
        return;
    }

    remainder = pattern;
    // split_path drops the trailing slash of the device path, so a pattern equal to the device
    // node itself also passes this test.
    if (!chop_path_prefix(remainder, path(UtfConverter::ToUtf8(m_sourceVolume.GetDevicePathWithSlash())))) {
        LOG_INFO << "Ignoring file exclusion " << printable(pattern.string())
                 << ".  The path does not reference the device being backed up.";
        return;
    }
    // A path below the device node itself: the volume has no mount point to map it from.
    LOG_INFO << "Ignoring file exclusion " << printable(pattern.string())
             << ".  The volume is not mounted, so no file on it can be found by path.";
    recorded.push_back(record);
}

void FileExclusionHandler::Finish() {
    LOG_DEBUG << "File exclusions: " << m_examined << " names examined, " << m_matched << " matched, " << m_removed
              << " objects removed, " << m_failures << " failures";
}

// Translates one component into a regular expression in which "*" is the sole wildcard. For
// "*.log" the star is held back, the dot closes it as ".*" and is itself escaped, and the result
// is ".*\.log" with wildcards at 1. On false, into.text is still filled in, because
// validateComponentPattern prints it.
bool FileExclusionHandler::analyzeComponentPattern(const path& component, ExclusionPatternProps& into) {
    into.text = component.string();
    into.adjacentPairs = 0;
    into.wildcards = 0;
    into.expression = boost::regex();
    // ".." would lead out of the directory the pattern names; a NUL byte would end the name
    // the system sees early (so "..\0" would name the parent).
    if (into.text == ".." || into.text.find('\0') != std::string::npos) return false;

    std::string expression;
    expression.reserve(into.text.size());
    bool escapePending = false;
    bool starPending = false;
    for (const char c : into.text) {
        // The character after a backslash is copied without being interpreted, so in "a\*b*" the
        // first star is not counted as a wildcard; the expression becomes "a\*b.*".
        if (escapePending) {
            expression += c;
            escapePending = false;
            continue;
        }
        switch (c) {
        // These characters have a meaning in the expression syntax, so they are escaped to stand
        // for themselves; "?" is no wildcard here.
        case '$': case '(': case ')': case '+': case '.': case '?':
        case '[': case ']': case '^': case '{': case '|': case '}':
            if (starPending) close_star(into.wildcards, expression, starPending);
            expression += '\\';
            expression += c;
            break;
        // A star is not written at once, because the next character decides how it counts. In
        // "a**b" the first star is pending when the second arrives, so the two are counted as one
        // adjacent pair.
        case '*':
            if (starPending)
                close_star(into.adjacentPairs, expression, starPending);
            else
                starPending = true;
            break;
        case '\\':
            escapePending = true;
            if (starPending) close_star(into.wildcards, expression, starPending);
            expression += c;
            break;
        default:
            if (starPending) close_star(into.wildcards, expression, starPending);
            expression += c;
        }
    }
    // The component ended in a lone backslash, with nothing left to escape.
    if (escapePending) return false;
    // A star at the end has no following character to close it: "tmp*" becomes "tmp.*" only here.
    if (starPending) close_star(into.wildcards, expression, starPending);
    try {
        into.expression.assign(expression);
    } catch (const boost::regex_error&) {
        // An escape the expression syntax gives a meaning that cannot stand here (such as a
        // back-reference): the component is as unusable as one with an unfinished escape.
        into.expression = boost::regex();
        return false;
    }
    return true;
}

// Reports why a component is unusable; a false result makes resolveExclusion drop the whole
// pattern, not just that component.
bool FileExclusionHandler::validateComponentPattern(const std::string& pattern, const ExclusionPatternProps& props,
                                                    bool analysisResult) {
    if (!analysisResult) {
        LOG_WARN << "Skipping file exclusion pattern '" << printable(pattern) << "'.  The component '"
                 << printable(props.text) << "' contains a syntax error.";
        return false;
    }
    if (props.adjacentPairs > 0) {
        LOG_WARN << "Skipping file exclusion pattern '" << printable(pattern)
                 << "'.  Cannot have two adjacent wildcard markers (*).";
        return false;
    }
    return true;
}

void FileExclusionHandler::resolveExclusion(const path& snapshotRoot, const std::vector<std::string>& base,
                                            const path& remainder, bool contents, FileExclusionMode mode) {
    const std::string text = remainder.string();
    std::vector<ExclusionPatternProps> components;
    // Literal names: what a component without a wildcard holds.
    const auto literal = [&components](const std::string& name) {
        ExclusionPatternProps props;
        props.text = name;
        components.push_back(props);
    };
    for (const std::string& name : base) literal(name);
    // The whole pattern is analysed before the walk starts, so an error in the last component
    // means nothing has been removed on account of the earlier ones.
    for (const std::string& part : split_path(text)) {
        ExclusionPatternProps props;
        const bool analysed = analyzeComponentPattern(path(part), props);
        if (!validateComponentPattern(text, props, analysed)) return;
        components.push_back(props);
    }
    // A trailing separator names the directory's entries: the leaf "." empties it.
    if (!components.empty() && contents) literal(".");
    if (components.empty()) {
        LOG_WARN << "Ignoring file exclusion pattern " << printable(text)
                 << ".  Either an empty pattern was specified, or it excludes the entire filesystem";
        return;
    }
    // Exactly one component, the last, is marked as leaf, and resolveExclusionRecursive relies on
    // that to stop descending and start removing.
    for (size_t i = 0; i < components.size(); ++i) {
        components[i].index = static_cast<int32_t>(i);
        components[i].isLeaf = i + 1 == components.size();
    }
    resolveExclusionRecursive(snapshotRoot, components.begin(), components.end(), mode);
}

void FileExclusionHandler::resolveExclusionRecursive(const path& directory,
                                                     std::vector<ExclusionPatternProps>::const_iterator component,
                                                     std::vector<ExclusionPatternProps>::const_iterator end,
                                                     FileExclusionMode mode) {
    oslib::file::posix::object<path>::type info;
    // The try covers just the open. The exception finish_examination throws for a closed
    // connection is also a system_error, and a wider block would swallow it as a file failure.
    try {
        if (!oslib::file::open_object(directory, oslib::file::enums::open_any, oslib::file::enums::access_read,
                                      oslib::file::enums::share_read, oslib::file::enums::flags_none, link_no_follow,
                                      nullptr, &info))
            return;
    } catch (const boost::system::system_error& e) {
        error(directory, "getting file status", e.code());
        return;
    }
    // Each directory on the way is checked, the snapshot root included, before anything below it
    // is listed or removed, so a redirected one cannot lead the walk elsewhere.
    if (oslib::file::is_redirected_path(info)) {
        LOG_WARN << "Ignoring filesystem object '" << directory.string() << "' because it contains a directory junction";
        return;
    }
    if (component == end) return;

    const ExclusionPatternProps& c = *component;
    if (!c.isLeaf) {
        if (!c.HasWildcard()) {
            resolveExclusionRecursive(directory / c.text, component + 1, end, mode);
            return;
        }
        // Matches are gathered first and followed after the scan, so this listing is closed before
        // deeper ones open. The name is tested before the type, which spares a status call for
        // names that do not match.
        std::vector<path> matches;
        scanDirectory(directory, [&](const fs::directory_entry& entry) {
            if (match_regex(entry.path(), c.expression) && isRealDirectory(entry)) matches.push_back(entry.path());
        });
        for (const path& match : matches) resolveExclusionRecursive(match, component + 1, end, mode);
        return;
    }
    if (c.HasWildcard())
        removeMatchingEntries(directory, c.expression, mode);
    else if (c.text == ".")
        removeAllEntries(directory);
    else
        remove_object(directory / c.text);
}

void FileExclusionHandler::removeAllEntries(const path& directory) {
    scanDirectory(directory, [&](const fs::directory_entry& entry) { remove_object(entry.path()); });
}

// With "*.tmp" in recursive mode, "a.tmp" goes to remove_object, while a directory "sub" is kept
// for later and "sub/b.tmp" is found in its own listing. A directory whose own name matches is
// handed over for removal and is not walked here.
void FileExclusionHandler::removeMatchingEntries(const path& directory, const boost::regex& expression,
                                                 FileExclusionMode mode) {
    // Subdirectories are walked once this listing is closed, so a deep tree never holds a
    // descriptor per level.
    std::vector<path> subdirectories;
    scanDirectory(directory, [&](const fs::directory_entry& entry) {
        if (match_regex(entry.path(), expression))
            remove_object(entry.path(), expression);
        else if (mode == FileExclusionRecursive && isRealDirectory(entry))
            subdirectories.push_back(entry.path());
    });
    for (const path& sub : subdirectories) removeMatchingEntries(sub, expression, mode);
}

void FileExclusionHandler::scanDirectory(const path& directory,
                                         const std::function<void(const fs::directory_entry&)>& visit) {
    // A failed open sets ec and skips the loop, and a failed increment ends it, so both reach the
    // single report at the end. The entry passed to visit belongs to the iterator; a visitor that
    // needs it later must copy its path, as the callers here do.
    boost::system::error_code ec;
    fs::directory_iterator it(directory, ec);
    const fs::directory_iterator end;
    while (!ec && it != end) {
        const std::string name = it->path().filename().string();
        if (name != "." && name != "..") visit(*it);
        it.increment(ec);
    }
    if (ec) error(directory, "iterating directory contents", ec);
}

bool FileExclusionHandler::isRealDirectory(const fs::directory_entry& entry) {
    boost::system::error_code ec;
    // symlink_status describes the link itself, so a link to a directory is not taken for a
    // directory and the walk does not leave through it.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) {
        error(entry.path(), "getting file status", ec);
        return false;
    }
    return status.type() == fs::directory_file;
}

bool FileExclusionHandler::match_regex(const path& p, const boost::regex& expression) {
    bool matched = false;
    try {
        matched = boost::regex_match(p.filename().string(), expression);
    } catch (const std::runtime_error& e) {
        // The library gives up on a match it finds too costly: the name is left alone.
        error(p, "matching the name against the pattern", std::string(e.what()));
    }
    // This must stay outside the try block: the closed-connection exception derives from
    // std::runtime_error and would be caught there as a matching failure. A name whose match was
    // given up still counts as examined, not as matched.
    finish_examination(matched);
    return matched;
}

// A literal leaf has no expression to test, but it still goes through the count, so patterns
// without wildcards also reach the periodic checks.
bool FileExclusionHandler::match_all(const path&) {
    finish_examination(true);
    return true;
}

// The count runs across patterns and directories, so the checks fall on names 1000, 2000 and so
// on, however few names one pattern tests. Both counters are updated before anything can throw.
void FileExclusionHandler::finish_examination(bool matched) {
    if (matched) ++m_matched;
    ++m_examined;
    if (m_examined % kCheckInterval != 0) return;
    if (pfn_check_shutdown) pfn_check_shutdown();
    if (!m_stream.IsOpen())
        throw boost::system::system_error(ECONNRESET, boost::system::system_category(),
                                          "The server's connection closed while files were being excluded");
}

// The caller has already tested and counted this name, so removeThrough is told not to test it
// again. The policy only points to the expression, which has to outlive the call.
void FileExclusionHandler::remove_object(const path& p, const boost::regex& expression) {
    regex_matcher policy;
    policy.expression = &expression;
    removeThrough(p, policy, false);
}

void FileExclusionHandler::remove_object(const path& p) {
    global_matcher policy;
    removeThrough(p, policy, true);
}

template <class Policy>
void FileExclusionHandler::removeThrough(const path& p, Policy& policy, bool test) {
    // The handler must be set before should_remove is called, because the policies reach the
    // counters and the log through it.
    policy.handler = this;
    policy.snapshot_device_path = m_snapshotDevicePath;
    if (test && !policy.should_remove(p)) return;
    // Without the snapshot device nothing proves the object is on the snapshot.
    if (m_snapshotDevicePath.empty()) {
        error(p, "getting device ID from snapshot device", std::string("the snapshot device has no path"));
        return;
    }
    try {
        // boost::ref hands over this policy object itself rather than a copy. Only
        // filesystem_error is caught, so the plain system_error for a closed connection passes
        // through and ends the exclusions.
        oslib::file::remove_object(p, link_no_follow, boost::ref(policy), false);
    } catch (const fs::filesystem_error& e) {
        // A directory below could not be listed: what it holds stays, the walk goes on.
        error(e.path1().empty() ? p : e.path1(), "iterating directory contents", e.code());
    }
}

void FileExclusionHandler::success(const path& p) {
    ++m_removed;
    LOG_DEBUG << "Excluded '" << p.string() << "'";
}

void FileExclusionHandler::error(const path& p, const std::string& operation, const boost::system::error_code& ec) {
    error(p, operation, ec.message());
}

// Both overloads end here, so a failure is counted once whichever one reports it. Nothing is
// thrown, which lets the walk continue with the next entry.
void FileExclusionHandler::error(const path& p, const std::string& operation, const std::string& text) {
    ++m_failures;
    LOG_WARN << "An error occured while excluding file '" << p.string() << "'.\n"
             << "    Operation: " << operation << "\n"
             << "    Error: " << text;
}

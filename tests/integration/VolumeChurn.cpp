/*
 * Turns draws from a shared random generator into file operations on a mounted volume, and into
 * changes made to its device once it is unmounted. A step lists the files anew and checks how full
 * the volume is before it picks an operation, so no picture of the tree is carried between steps.
 * Paths are relative with a leading slash: the mount point goes in front for system calls, and
 * debugfs takes them as they are. The change Offline hands back must run before the tree changes
 * again.
 */
#include "tests/integration/VolumeChurn.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

namespace kyt { namespace test {

namespace {

const char* const kDirs[] = {"",        "/cache",       "/cache/old", "/logs",       "/logs/sub",
                             "/scratch", "/scratch/deep", "/secret",    "/secret/inner", "/proj1",
                             "/proj1/build", "/proj2/build", "/proj2/src", "/docs",    "/data"};
const char* const kStems[] = {"a", "b", "notes", "img", "run", "core"};
const char* const kExts[] = {".tmp", ".log", ".dat", ".bin", ""};
// Directory names a directory rename may take, some inside patterns, some outside.
const char* const kDirTargets[] = {"/secret", "/scratch", "/data/moved", "/proj3", "/docs/old", "/cache/tmpdir.tmp",
                                   "/logs/old.log"};

// Requires p to begin with root and root to have no trailing slash, since it only cuts off root's
// length: /mnt/v and /mnt/v/docs/a1.log give /docs/a1.log.
std::string Rel(const fs::path& root, const fs::path& p) { return p.string().substr(root.string().size()); }

}  // namespace

std::vector<std::string> VolumeChurn::entries(bool (*kind)(const fs::file_status&)) const {
    std::vector<std::string> out;
    for (fs::recursive_directory_iterator it(m_volume.mnt()), end; it != end; ++it) {
        const std::string rel = Rel(m_volume.mnt(), it->path());
        if (rel == "/lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        if (kind(fs::symlink_status(it->path()))) out.push_back(rel);
    }
    return out;
}

std::vector<std::string> VolumeChurn::files() const {
    return entries([](const fs::file_status& s) { return fs::is_regular_file(s); });
}

std::vector<std::string> VolumeChurn::directories() const {
    return entries([](const fs::file_status& s) { return fs::is_directory(s); });
}

std::string VolumeChurn::randomDir() { return kDirs[m_random() % (sizeof kDirs / sizeof *kDirs)]; }

std::string VolumeChurn::randomName() {
    return std::string(kStems[m_random() % (sizeof kStems / sizeof *kStems)]) + std::to_string(m_random() % 4) +
           kExts[m_random() % (sizeof kExts / sizeof *kExts)];
}

// One draw in eight gives an empty file, two give 1 to 4096 bytes, three 4096 to 69631, one 65536
// to 327679, and one 262144 to 1310719.
uint64_t VolumeChurn::randomSize() {
    switch (m_random() % 8) {
        case 0: return 0;
        case 1: case 2: return 1 + m_random() % 4096;
        case 3: case 4: case 5: return 4096 + m_random() % 65536;
        case 6: return 65536 + m_random() % (256 << 10);
        default: return (256 << 10) + m_random() % (1 << 20);
    }
}

std::string VolumeChurn::data(uint64_t bytes) {
    // Runs of text and of random bytes: compressible and not.
    std::string out(bytes, '\0');
    const char tag = static_cast<char>('a' + m_serial++ % 26);
    // Runs are 3000 bytes long, starting with the letter: 7000 bytes are 3000 letters, 3000 random
    // bytes and 1000 letters. The random part draws from the shared generator, so another run
    // length shifts later choices.
    for (uint64_t i = 0; i < bytes; ++i) out[i] = (i / 3000) % 2 ? static_cast<char>(m_random()) : tag;
    m_written += bytes;
    return out;
}

double VolumeChurn::fill() const {
    struct statvfs st;
    // A failed query counts as full, which makes Step remove a file rather than add data.
    if (::statvfs(m_volume.mnt().c_str(), &st) != 0 || st.f_blocks == 0) return 1;
    return 1.0 - double(st.f_bfree) / double(st.f_blocks);
}

std::string VolumeChurn::Create(const std::string& dir, uint64_t bytes) {
    fs::create_directories(m_volume.mnt().string() + dir);
    const std::string rel = dir + "/" + randomName();
    if (fs::is_directory(fs::symlink_status(m_volume.mnt().string() + rel))) return "skip " + rel;
    WriteFile(m_volume.mnt().string() + rel, data(bytes));
    return "write " + rel + " " + std::to_string(bytes);
}

std::string VolumeChurn::Step() {
    const std::string root = m_volume.mnt().string();
    std::vector<std::string> fs_ = files();
    // Above the limit, the largest files go first.
    if (fill() > 0.5 && !fs_.empty()) {
        // Reached when more than half the blocks are in use: 400 free of 1000 gives 0.6. Only one
        // file goes per step.
        std::string biggest = fs_.front();
        for (const auto& f : fs_)
            if (fs::file_size(root + f) > fs::file_size(root + biggest)) biggest = f;
        fs::remove(root + biggest);
        return "remove " + biggest;
    }
    // With no files the operation is forced to 0, a create, so the branches below can rely on path
    // naming a file. Otherwise the 20 values act as weights, from 5 for a create down to 1 each
    // for renaming and removing a directory.
    const unsigned op = fs_.empty() ? 0 : m_random() % 20;
    const std::string f = fs_.empty() ? std::string() : fs_[m_random() % fs_.size()];
    const std::string path = root + f;
    if (op < 5) return Create(randomDir(), randomSize());
    if (op < 8) {  // overwrite a range in place (may extend the file)
        const uint64_t size = fs::file_size(path);
        // The start lies inside the file but the length is not cut to fit: 500 bytes at 90 in a
        // 100-byte file leave it 590 bytes long.
        const uint64_t at = size ? m_random() % size : 0;
        const std::string bytes = data(1 + m_random() % 20000);
        const int fd = ::open(path.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
                                       static_cast<ssize_t>(bytes.size());
        if (fd >= 0) ::close(fd);
        if (!ok) throw std::runtime_error("cannot write " + path);
        return "pwrite " + f + " @" + std::to_string(at) + " " + std::to_string(bytes.size());
    }
    if (op < 10) {
        const std::string bytes = data(1 + m_random() % 50000);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) ::close(fd);
        if (!ok) throw std::runtime_error("cannot append to " + path);
        return "append " + f + " " + std::to_string(bytes.size());
    }
    if (op < 12) {  // shorter, or longer with a hole
        const uint64_t size = fs::file_size(path);
        // Two draws in three shorten the file to below its size (an empty one stays at 0); the
        // third adds up to 99999 bytes, which read back as zeros.
        const uint64_t to = m_random() % 3 ? (size ? m_random() % size : 0) : size + m_random() % 100000;
        if (::truncate(path.c_str(), static_cast<off_t>(to)) != 0) throw std::runtime_error("cannot truncate " + path);
        return "truncate " + f + " " + std::to_string(to);
    }
    if (op < 14) {
        fs::remove(path);
        return "remove " + f;
    }
    if (op < 18) {  // a file to another directory and name: into or out of the patterns
        const std::string dir = randomDir();
        fs::create_directories(root + dir);
        const std::string to = dir + "/" + randomName();
        if (fs::is_directory(fs::symlink_status(root + to))) return "skip rename " + f;
        fs::rename(path, root + to);
        return "rename " + f + " " + to;
    }
    std::vector<std::string> dirs = directories();
    if (dirs.empty()) return Create(randomDir(), randomSize());
    const std::string d = dirs[m_random() % dirs.size()];
    if (op == 18) {
        const std::string to = kDirTargets[m_random() % (sizeof kDirTargets / sizeof *kDirTargets)];
        // A taken target is skipped, and so is one equal to or below d, since a directory cannot
        // move into itself: /cache to /cache/tmpdir.tmp. The added slashes compare whole names, so
        // /proj would not match /proj3.
        if (fs::exists(fs::symlink_status(root + to)) || (to + "/").compare(0, d.size() + 1, d + "/") == 0)
            return "skip rename " + d;
        fs::create_directories(fs::path(root + to).parent_path());
        fs::rename(root + d, root + to);
        return "rename dir " + d + " " + to;
    }
    fs::remove_all(root + d);
    return "remove dir " + d;
}

std::string VolumeChurn::Offline(std::function<void(const std::string& device)>& change, const fs::path& scratch) {
    const uint64_t block = m_volume.blockSize();
    std::vector<std::string> candidates;
    for (const std::string& f : files())
        if (fs::file_size(m_volume.mnt().string() + f) >= 8 * block) candidates.push_back(f);
    if (m_random() % 2 == 0 && !candidates.empty()) {
        // Four whole blocks of a file, at the blocks the file system maps them to (a hole maps
        // to 0 and is left alone).
        const std::string f = candidates[m_random() % candidates.size()];
        // The minimum of 8 blocks keeps the divisor at 4 or more. With exactly 8, first is 0 to 3
        // and the last block rewritten is at most 6, so all four lie wholly inside the file.
        const uint64_t first = m_random() % (fs::file_size(m_volume.mnt().string() + f) / block - 4);
        std::vector<std::string> blocks;
        for (int k = 0; k < 4; ++k) blocks.push_back(data(block));
        // Captured by value because the call comes after Offline has returned. The blocks are
        // written beneath the file system, so the file's size and times stay as they were.
        change = [f, first, block, blocks](const std::string& device) {
            for (uint64_t k = 0; k < blocks.size(); ++k) {
                // bmap prints a physical block number and a line end; the trimmed number serves as
                // the seek, which dd counts in units of bs, here the file system's block size.
                const std::string physical = boost::algorithm::trim_copy(
                    RunOk({"debugfs", "-R", "bmap " + f + " " + std::to_string(first + k), device}));
                if (physical == "0") continue;
                RunOk({"dd", "of=" + device, "bs=" + std::to_string(block), "seek=" + physical, "count=1",
                       "conv=notrunc,fsync", "status=none"},
                      blocks[k]);
            }
        };
        return "rewrite in place " + f + " blocks " + std::to_string(first) + "-" + std::to_string(first + 3);
    }
    // A new directory with a file, a file in a directory there is, and a file removed.
    const std::string serial = std::to_string(m_random() % 1000000);
    // This file must still be there when the change runs, since debugfs reads it only then.
    const fs::path source = scratch / ("offline-" + serial);
    WriteFile(source, data(1 + m_random() % (256 << 10)));
    std::vector<std::string> dirs = directories();
    const std::string into = dirs.empty() ? std::string() : dirs[m_random() % dirs.size()];
    std::string commands = "mkdir /offline" + serial + "\nwrite " + source.string() + " /offline" + serial +
                           "/new.bin\nwrite " + source.string() + " " + into + "/offline" + serial + ".dat\n";
    std::string what = "debugfs: mkdir /offline" + serial + ", write " + into + "/offline" + serial + ".dat";
    const std::vector<std::string> all = files();
    if (!all.empty()) {
        const std::string gone = all[m_random() % all.size()];
        commands += "rm " + gone + "\n";
        what += ", rm " + gone;
    }
    change = [commands](const std::string& device) { RunOk({"debugfs", "-w", "-f", "-", device}, commands); };
    return what;
}

void VolumeChurn::Populate(unsigned count) {
    // The fill limit is not checked here. Halving caps a file at 655359 bytes, and since names can
    // repeat, fewer than count files may result.
    for (unsigned i = 0; i < count; ++i) Create(randomDir(), randomSize() / 2);
}

std::string VolumeChurn::Steps(unsigned count) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) out += (i ? "; " : "") + Step();
    return out;
}

}}  // namespace kyt::test

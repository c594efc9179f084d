// The engine's device model, readers and writers, factory opens and file records,
// restore-time objects, mount-table upkeep and id lookups, on regular files and fakes.
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "EngineFakes.h"
#include "common/Exceptions.h"
#include "common/UtfConverter.h"
#include "engine/DiskException.h"
#include "engine/LinuxDeviceInfo.h"
#include "engine/LinuxDiskInfo.h"
#include "engine/LinuxEngineFactory.h"
#include "engine/LinuxIterators.h"
#include "engine/LinuxMount.h"
#include "engine/PathChars.h"
#include "logging/LogStreams.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace kyt::test;

namespace {

// The captured lines pile up across steps, so a test clears them right before the step whose
// messages it checks.
CapturedLog& Lines() { return WarningAndErrorLines(); }

// A device whose properties are set by the test; counts the fetches.
class FakeDevice : public IDeviceInfo {
public:
    // The second argument is the path separator that the base class trims from the path or appends
    // to it.
    explicit FakeDevice(const std::wstring& path) : IDeviceInfo(path, L'/') {}
    std::wstring id = L"ID";
    net::DeviceType type = net::DeviceTypeVolume;
    boost::shared_ptr<IFsProps> fs;
    boost::shared_ptr<IDiskInfo> disk;
    int typeFetches = 0;
    bool failSize = false;

protected:
    uint64_t FetchDeviceSize() override {
        if (failSize) throw std::runtime_error("no size");
        return 4096;
    }
    net::ContentType FetchContentType() override { return net::ContentExt3; }
    std::wstring FetchContentId() override { return id; }
    net::DeviceType FetchDeviceType() override {
        // Counting here shows how often the base class really asks, as opposed to how often its
        // getters are called.
        ++typeFetches;
        return type;
    }
    boost::shared_ptr<IDiskInfo> FetchDiskInfo() override { return disk; }
    boost::shared_ptr<IFsProps> FetchFsProps() override { return fs; }
};

class FakeDisk : public IDiskInfo {
public:
    explicit FakeDisk(const IDeviceInfo& d) : IDiskInfo(d) {}
    void SavePartitionTable() override {}
    // Counts the model fetches, so that a test can tell a kept value from one fetched again.
    int modelFetches = 0;

protected:
    uint64_t FetchNumSectors() override { return 8; }
    uint32_t FetchSectorSize() override { return 512; }
    DiskTypeEnum FetchDiskType() override { return DiskTypeFixed; }
    std::wstring FetchModelSerial() override {
        ++modelFetches;
        return L"Model X";
    }
};

}  // namespace

TEST(DeviceModel, PathsAreKeptWithoutTrailingSlashes) {
    struct Case {
        std::wstring in, without, with;
    };
    // Both the root path and the empty path come out as an empty string without the slash and as
    // "/" with it, so the two cannot be told apart afterwards.
    const Case cases[] = {{L"/dev/sdb1//", L"/dev/sdb1", L"/dev/sdb1/"},
                          {L"/dev/sda", L"/dev/sda", L"/dev/sda/"},
                          {L"/", L"", L"/"},
                          {L"", L"", L"/"}};
    for (const auto& c : cases) {
        FakeDevice d(c.in);
        EXPECT_EQ(c.without, d.GetDevicePathWithoutSlash());
        EXPECT_EQ(c.with, d.GetDevicePathWithSlash());
        // A path that already went through the class once must give the same result again, with
        // the slash it gained taken off.
        FakeDevice again(d.GetDevicePathWithSlash());
        EXPECT_EQ(d.GetDevicePathWithoutSlash(), again.GetDevicePathWithoutSlash());
    }
}

TEST(DeviceModel, UpdateNetDeviceFillsVolumesAndDisks) {
    boost::shared_ptr<FakeFs> fs(new FakeFs);
    // The mount points are deliberately out of alphabetical order: had the device sorted them, the
    // check of the first one below would fail.
    fs->mounts = {"/mnt/b", "/mnt/a"};
    FakeDevice volume(L"/dev/loop9p1");
    volume.fs = fs;
    net::DeviceInfo v;
    volume.UpdateNetDevice(v);
    EXPECT_EQ("ID", v.content_id());
    EXPECT_EQ("/dev/loop9p1", v.device_path());
    EXPECT_EQ(4096u, v.device_size());
    EXPECT_EQ(net::DeviceTypeVolume, v.device_type());
    EXPECT_EQ(4096u, v.filesystem().block_size());
    EXPECT_EQ(100u, v.filesystem().num_blocks());
    EXPECT_EQ(40u, v.filesystem().num_allocated_blocks());
    ASSERT_EQ(2, v.filesystem().mount_points_size());
    EXPECT_EQ("/mnt/b", v.filesystem().mount_points(0));  // table order
    EXPECT_FALSE(v.has_disk_info());
    EXPECT_EQ(1, volume.typeFetches);  // asked twice, fetched once
    // The message counts as initialized only when its required fields are set, so this catches a
    // field that UpdateNetDevice forgot to fill.
    EXPECT_TRUE(v.IsInitialized());

    FakeDevice disk(L"/dev/loop9");
    disk.type = net::DeviceTypeDisk;
    disk.fs.reset(new FakeFs);
    // The raw pointer is kept only to read the counter later. The device owns the object through
    // its shared pointer, so the pointer is good as long as the device holds it.
    auto* info = new FakeDisk(disk);
    disk.disk.reset(info);
    net::DeviceInfo d;
    disk.UpdateNetDevice(d);
    ASSERT_TRUE(d.has_disk_info());
    // The model text of the disk travels in the serial_number field of the message.
    EXPECT_EQ("Model X", d.disk_info().serial_number());
    EXPECT_EQ(512u, d.disk_info().sector_size());
    EXPECT_EQ(8u, d.disk_info().num_sectors());
    EXPECT_EQ(0, d.filesystem().mount_points_size());
    // UpdateNetDevice has already fetched the model, so this further request must be answered from
    // the kept value and leave the counter at 1.
    disk.GetDiskInfo()->GetModelSerial();
    EXPECT_EQ(1, info->modelFetches);

    // A failing fetch passes through and is tried again.
    FakeDevice failing(L"/dev/x");
    failing.failSize = true;
    net::DeviceInfo f;
    EXPECT_THROW(failing.UpdateNetDevice(f), std::runtime_error);
    failing.failSize = false;
    // The size is asked for again on the same object: the earlier exception must not have left a
    // value or a "fetched" mark behind.
    EXPECT_EQ(4096u, failing.GetDeviceSize());
}

TEST(DiskInfo, ModelTextFromTheIdentityBlock) {
    struct Case {
        std::string model;  // 40 bytes, padded below
        std::wstring expected;
        bool warns;
    };
    // This makes 19 characters and a blank, then a NUL and more text. What follows the NUL must be
    // dropped and the blank before it trimmed, and the NUL itself is reported as an invalid
    // character.
    std::string withNul = "SAMSUNG SSD 860 EVO ";
    withNul += '\0';
    withNul += "garbage after nul";
    const Case cases[] = {
        {"  WDC WD10EZEX-00BN5A0", L"WDC WD10EZEX-00BN5A0", false},
        {withNul, L"SAMSUNG SSD 860 EVO", true},
        {"Disk \xC3\xA9t\x7F" "e", L"Disk ??t?e", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        unsigned char block[512] = {};
        std::string padded = c.model;
        padded.resize(40, ' ');
        // The model field is 40 bytes at offset 54 of the identity block. Padding with blanks
        // fills it exactly, so the zero bytes of the rest of the block do not end the text.
        std::copy(padded.begin(), padded.end(), block + 54);
        Lines().lines.clear();
        EXPECT_EQ(c.expected, LinuxDiskInfo::ModelFromIdentity(block));
        EXPECT_EQ(c.warns, Lines().Has("Model string contains invalid characters, converting: "));
    }
}

TEST(DiskInfo, ModelCutAtANulByteIsTrimmed) {
    // The zeroed block supplies the NUL bytes in the second half of the field. The text has to be
    // cut there before it is trimmed: blanks trimmed from the end of the whole field would stop at
    // the NULs and leave the 17 blanks after "ABC" in place.
    unsigned char block[512] = {};
    std::string m = "ABC                 ";  // 20 bytes, then NUL at 20
    std::copy(m.begin(), m.end(), block + 54);
    EXPECT_EQ(L"ABC", LinuxDiskInfo::ModelFromIdentity(block));
}

TEST(Readers, WindowsTimesAndFileTypes) {
    // Windows times count units of 100 nanoseconds from the year 1601, and 116444736000000000 of
    // them lead up to 1970. The next line adds 10000000 units, which is one second.
    EXPECT_EQ(0u, windowsEpochTimeToUnixEpochTime(116444736000000000ULL));
    EXPECT_EQ(1u, windowsEpochTimeToUnixEpochTime(116444736010000000ULL));
    // Some modes carry permission bits and others do not: the type must come from the file type
    // bits alone.
    EXPECT_EQ(net::FileInfo::FT_BLOCK_DEV, fileTypeFromMode(S_IFBLK | 0600));
    EXPECT_EQ(net::FileInfo::FT_FIFO, fileTypeFromMode(S_IFIFO));
    EXPECT_EQ(net::FileInfo::FT_CHAR_DEV, fileTypeFromMode(S_IFCHR));
    EXPECT_EQ(net::FileInfo::FT_DIRECTORY, fileTypeFromMode(S_IFDIR | 0755));
    EXPECT_EQ(net::FileInfo::FT_SYMLINK, fileTypeFromMode(S_IFLNK));
    EXPECT_EQ(net::FileInfo::FT_SOCKET, fileTypeFromMode(S_IFSOCK));
    EXPECT_EQ(net::FileInfo::FT_FILE, fileTypeFromMode(S_IFREG | 0644));
}

TEST(Factory, OpenHandleFlagsAndFailures) {
    TempDir dir;
    // The mode of a new file depends on the process's umask, so it is fixed for the checks below
    // and put back afterwards. With 022 a requested 0700 stays 0700.
    const mode_t old = ::umask(022);
    struct Create {
        FileCreateDisp_t disp;
        mode_t bits;
    };
    for (const Create c : {Create{FileCreateIfMissing, 0700}, Create{FileCreateOrTruncate, 0}, Create{FileCreateNew, 0}}) {
        const auto p = dir / ("f" + std::to_string(int(c.disp)));
        const int fd = LinuxEngineFactory::OpenHandle(p.wstring(), FileAccessReadWrite, c.disp, FileShareReadWrite,
                                                      FileAccessFlagsNone);
        ASSERT_GE(fd, 0);
        // The access mode is read back from the descriptor itself. Even a file created with no
        // permission bits is open for reading and writing here, because a mode restricts later
        // opens and not the one that created the file.
        EXPECT_EQ(O_RDWR, ::fcntl(fd, F_GETFL) & O_ACCMODE);
        struct stat st;
        ASSERT_EQ(0, ::fstat(fd, &st));
        EXPECT_EQ(c.bits, st.st_mode & 07777);
        ::close(fd);
    }
    ::umask(old);

    WriteFile(dir / "exists", "x");
    struct Fail {
        std::string name;
        // A plain number, so that the cases can also pass values outside the named access modes.
        // From the expected texts, 1 is reading, 2 writing and 3 both, while 0 and 4 get a message
        // without a purpose.
        int access;
        FileCreateDisp_t disp;
        std::string expected;
    };
    const std::string e = (dir / "exists").string(), m = (dir / "missing").string();
    // The first case fails because the file exists and must be new, the others because the file is
    // missing. The system's error text checked below follows that split.
    const Fail fails[] = {
        {e, 2, FileCreateNew, "Failed to open '" + e + "' for writing"},
        {m, 1, FileOpenExisting, "Failed to open '" + m + "' for reading"},
        {m, 3, FileOpenExisting, "Failed to open '" + m + "' for reading/writing"},
        {m, 0, FileOpenExisting, "Failed to open '" + m + "'"},
        {m, 4, FileOpenExisting, "Failed to open '" + m + "'"},
    };
    for (const auto& f : fails) {
        try {
            LinuxEngineFactory::OpenHandle(UtfConverter::FromUtf8(f.name), FileAccessMode_t(f.access), f.disp,
                                           FileShareRead, FileAccessFlagsNone);
            ADD_FAILURE() << "opened " << f.name;
        } catch (const DiskException& ex) {
            const std::string what = ex.what();
            EXPECT_EQ(0u, what.find(f.expected)) << what;
            const std::string errText = f.disp == FileCreateNew ? std::strerror(EEXIST) : std::strerror(ENOENT);
            EXPECT_NE(std::string::npos, what.find(errText)) << what;
            EXPECT_NE(std::string::npos, what.find("OpenHandle")) << what;
            // The prefix check above cannot see this: "Failed to open 'x'" is also the beginning
            // of "Failed to open 'x' for reading". So the absence of a purpose is checked on its
            // own.
            if (f.access == 0 || f.access == 4) {
                EXPECT_EQ(std::string::npos, what.find(" for ")) << what;
            }
        }
    }
    // An empty path is no error here: it gives the descriptor -1 and raises nothing. The readers
    // made from an empty path further down build on that.
    EXPECT_EQ(-1, LinuxEngineFactory::OpenHandle(L"", FileAccessRead, FileOpenExisting, FileShareRead,
                                                 FileAccessFlagsNone));
}

TEST(Readers, PositionedReadsAndWritesOnAFile) {
    TempDir dir;
    const auto p = dir / "data";
    WriteFile(p, std::string(8192, 'a'));
    LinuxEngineFactory factory;
    auto rw = factory.ManufactureDeviceReaderWriter(p.wstring(), FileAccessReadWrite, FileOpenExisting,
                                                    FileShareRead, FileAccessFlagsOne);
    EXPECT_EQ(0u, rw->GetFilePosition());
    unsigned char buf[512];
    std::fill(buf, buf + 512, 'b');
    // Reads and writes share one position. The read takes it from 4096 to 4608, so the write lands
    // on bytes 4608 to 5119 and leaves it at 5120.
    rw->Seek(4096, SeekFromStart);
    rw->Read(buf, 512);  // reads 'a's
    EXPECT_EQ('a', buf[0]);
    std::fill(buf, buf + 512, 'c');
    rw->Write(buf, 512);
    EXPECT_EQ(5120u, rw->GetFilePosition());
    rw->Seek(uint64_t(-1024), SeekFromCurrent);  // backwards, as its two's complement
    EXPECT_EQ(4096u, rw->GetFilePosition());
    unsigned char back[1024];
    // These 1024 bytes from 4096 on straddle the border at 4608: the first half is old data, the
    // second half what was just written.
    rw->Read(back, 1024);
    EXPECT_EQ('a', back[0]);
    EXPECT_EQ('c', back[512]);
    EXPECT_EQ(5120u, rw->GetFilePosition());
    // The file is read through a path of its own while the writer is still open, so the data must
    // have reached the file without a close.
    const std::string content = ReadFile(p);
    EXPECT_EQ(std::string(512, 'c'), content.substr(4608, 512));

    // Past the end: logged, not raised, and the position still moves by the length.
    Lines().lines.clear();
    // Of the 8192 bytes only 192 are left from 8000 on. They fill tail[0] to tail[191], and the
    // position becomes 8000 + 512 = 8512 all the same.
    rw->Seek(8000, SeekFromStart);
    unsigned char tail[512];
    std::fill(tail, tail + 512, 'z');
    EXPECT_NO_THROW(rw->Read(tail, 512));
    EXPECT_EQ(8512u, rw->GetFilePosition());
    EXPECT_TRUE(Lines().Has("Failed to read 512 from fd: "));
    EXPECT_EQ('a', tail[191]);
    EXPECT_EQ('z', tail[192]);  // beyond the data: left as it was

    // An unknown origin moves neither the descriptor nor the position.
    rw->Seek(0, SeekOrigin_t(7));
    EXPECT_EQ(8512u, rw->GetFilePosition());

    // A read-only descriptor: the write is logged, the position moves.
    auto ro = factory.ManufactureDeviceReaderWriter(p.wstring(), FileAccessRead, FileOpenExisting, FileShareRead,
                                                    FileAccessFlagsOne);
    Lines().lines.clear();
    ro->Write(buf, 512);
    EXPECT_EQ(512u, ro->GetFilePosition());
    EXPECT_TRUE(Lines().Has("Failed to write 512 bytes from fd: "));
    // The refused write must not have changed the length of the file.
    EXPECT_EQ(8192u, boost::filesystem::file_size(p));

    // An empty path: every operation fails with its line, nothing raises.
    auto none = factory.ManufactureDeviceReaderWriter(L"", FileAccessRead, FileOpenExisting, FileShareRead,
                                                      FileAccessFlagsOne);
    Lines().lines.clear();
    none->Seek(10, SeekFromStart);
    none->Read(buf, 16);
    none->Write(buf, 16);
    // The position is pure bookkeeping: 10 from the seek, 16 from the read and 16 from the write
    // add up to 42 although none of them reached a file. A caller cannot take it as proof that
    // data was moved.
    EXPECT_EQ(42u, none->GetFilePosition());
    EXPECT_TRUE(Lines().Has("Failed to seek to offset 10 on fd: -1"));
    EXPECT_TRUE(Lines().Has("Failed to read 16 from fd: -1"));
    EXPECT_TRUE(Lines().Has("Failed to write 16 bytes from fd: -1"));
}

namespace {

// The handler may run on the worker thread while the main thread waits for the count to change, so
// the counter has to be atomic.
std::atomic<int> g_interrupts(0);
void countInterrupt(int) { g_interrupts.fetch_add(1); }

// Returns the state letter of one thread of this process, such as 'S' for sleeping. The line has
// the form "id (name) S ...", and the name may itself hold blanks and brackets, so the search runs
// from the last closing bracket. A line that is missing or cut short gives '?', for instance when
// the thread has ended.
char TaskState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

}  // namespace

// A read or write blocked on a pipe and interrupted by a signal (one whose handler does not
// restart calls) is restarted: neither a failure nor a short transfer.
TEST(Readers, InterruptedReadsAndWritesOnAPipeAreRestarted) {
    struct sigaction action, old;
    // Clearing the structure leaves sa_flags at zero, so SA_RESTART is not set. Without it the
    // kernel ends a blocked call with EINTR and does not resume it by itself, which is the case
    // this test needs.
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &countInterrupt;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, ::sigaction(SIGUSR2, &action, &old));
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        int fds[2];
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        // A read blocks on an empty pipe whatever its size. A write blocks only once the pipe is
        // full, hence the megabyte.
        const std::size_t size = reading ? 1000 : (1u << 20);  // more than the pipe holds
        std::string data(size, 'd'), got(size, '\0');
        // The object under test gets one end of the pipe; the test drives the other end with plain
        // system calls and closes it itself.
        LinuxDeviceReaderWriter rw(wrap_fd(reading ? fds[0] : fds[1]));
        std::atomic<pid_t> tid(0);
        std::atomic<bool> finished(false);
        std::thread worker([&] {
            // The directories under /proc are named by the kernel's thread id, which is not the
            // pthread handle. Zero means that the worker has not stored its id yet.
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            if (reading)
                rw.Read(reinterpret_cast<unsigned char*>(&got[0]), static_cast<unsigned>(size));
            else
                rw.Write(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(size));
            finished = true;
        });
        while (tid == 0) std::this_thread::yield();
        // Each round waits until the worker sleeps, sends the signal, then waits until the handler
        // has run. A signal sent before the worker sleeps might miss the blocked call. Every wait
        // also watches the finished flag, since a worker that has ended would neither sleep nor
        // count again.
        for (int i = 0; i < 3 && !finished; ++i) {
            while (!finished && TaskState(tid) != 'S') std::this_thread::yield();
            // Taken before the signal is sent; taken afterwards it could already include this
            // interrupt, and the wait below would not end.
            const int before = g_interrupts;
            if (!finished) ::pthread_kill(worker.native_handle(), SIGUSR2);
            while (!finished && g_interrupts == before) std::this_thread::yield();
        }
        const int other = reading ? fds[1] : fds[0];
        // The other end has not been served yet, so a complete transfer is impossible at this
        // point. A worker that is done has given up or returned short.
        if (finished) {  // ended by a signal
            worker.join();
            ::close(other);
            ADD_FAILURE() << "the transfer ended early";
            continue;
        }
        // Now the other end is served until everything has passed. The pipe takes and gives less
        // than asked for, so the loop advances by what was really moved.
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = reading ? ::write(other, data.data() + done, size - done)
                                      : ::read(other, &got[done], size - done);
            // An error or a closed pipe ends the loop; the comparison below then reports the
            // missing data.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // The buffer and the failure state belong to the worker until it has ended, so they are
        // looked at only after the join.
        worker.join();
        ::close(other);
        EXPECT_FALSE(rw.HasFailed());
        // A plain comparison of the two strings, so a mismatch does not print up to a megabyte of
        // text.
        EXPECT_TRUE(got == data);
    }
    ::sigaction(SIGUSR2, &old, nullptr);
}

TEST(Readers, FileWriterSizeTimesAndPosition) {
    TempDir dir;
    const auto p = dir / "out";
    LinuxEngineFactory factory;
    auto w = factory.ManufactureFileWriter(p.string(), FileAccessReadWrite, FileCreateIfMissing, FileShareReadWrite,
                                           FileAccessFlagsNone);
    unsigned char buf[100];
    std::fill(buf, buf + 100, 'q');
    // Seeking past the end of the new file and writing there leaves a hole in front: the size is
    // 1000 + 100 = 1100, the same as the position.
    w->Seek(1000, SeekFromStart);
    w->Write(buf, 100);
    EXPECT_EQ(1100u, w->GetFileSize());
    EXPECT_EQ(1100u, w->GetFilePosition());
    // The same position must be reported when the writer is used through its reader-writer
    // interface.
    EXPECT_EQ(1100u, static_cast<IDeviceReaderWriter&>(*w).GetFilePosition());
    // The arguments are creation, access and modification time. The access time is 20000000 units
    // past 1970, which is 2 seconds, and the modification time is 1970 itself, so 2 and 0 come
    // back below.
    w->SetWindowsTimestamp(0, 116444736000000000ULL + 20000000ULL, 116444736000000000ULL);
    uint64_t c = 1, a = 1, m = 1;
    w->GetTimestamp(c, a, m);
    EXPECT_EQ(2u, a);
    EXPECT_EQ(0u, m);
    net::LinuxFileDetails details;
    details.set_mode(0777);
    details.set_uid(12345);
    details.set_gid(12345);
    details.set_access_time(1);
    details.set_modify_time(2);
    details.set_change_time(3);
    // The times passed as arguments, 1000 and 2000, take effect and not the 1 and 2 inside the
    // record. The cast is needed because this method is called on the Linux class; on any other
    // type it would throw.
    dynamic_cast<LinuxFileWriter&>(*w).SetLinuxFileDetails(details, 0, 1000, 2000);
    struct stat st;
    ASSERT_EQ(0, ::stat(p.c_str(), &st));
    EXPECT_EQ(1000, st.st_atime);
    EXPECT_EQ(2000, st.st_mtime);
    EXPECT_NE(0777u, st.st_mode & 07777);  // times only
    EXPECT_NE(12345u, st.st_uid);

    // Outputs untouched when the descriptor cannot be examined.
    auto none = factory.ManufactureFileWriter("", FileAccessRead, FileOpenExisting, FileShareRead, FileAccessFlagsNone);
    // Three different values that no call would plausibly produce, so that an output written by
    // mistake, or in the wrong place, shows up.
    uint64_t x = 7, y = 8, z = 9;
    none->GetTimestamp(x, y, z);
    EXPECT_EQ(7u, x);
    EXPECT_EQ(8u, y);
    EXPECT_EQ(9u, z);
    EXPECT_EQ(0u, none->GetFileSize());
    // The byte 0xFF cannot occur in UTF-8. Such a path must raise an error, unlike the empty path
    // above, which gives a writer without a file.
    EXPECT_THROW(factory.ManufactureFileWriter("bad\xff", FileAccessRead, FileOpenExisting, FileShareRead,
                                               FileAccessFlagsNone),
                 std::exception);
}

TEST(Factory, PopulateFileInfoFollowsLinks) {
    TempDir dir;
    WriteFile(dir / "target", std::string(300, 'x'));
    boost::filesystem::create_symlink(dir / "target", dir / "link");
    boost::filesystem::create_symlink(dir / "gone", dir / "dangling");
    LinuxEngineFactory factory;
    const std::string link = (dir / "link").string();
    auto w = factory.ManufactureFileWriter(link, FileAccessRead, FileOpenExisting, FileShareReadWrite,
                                           FileAccessFlagsNone);
    net::FileInfo info;
    factory.PopulateFileInfo(link, w, info);
    // The recorded path is the one of the link, without its leading slash, while the size and type
    // checked next are those of the target.
    EXPECT_EQ(link.substr(1), info.file_path());
    EXPECT_EQ(300u, info.file_size());
    EXPECT_EQ(net::FileInfo::FT_FILE, info.file_type());
    struct stat st;
    // stat follows the link as well, so the record must agree with the target's mode, time and
    // owner.
    ASSERT_EQ(0, ::stat(link.c_str(), &st));
    EXPECT_EQ(st.st_mode, info.linux_details().mode());
    EXPECT_EQ(uint64_t(st.st_mtime), info.linux_details().modify_time());
    EXPECT_EQ(st.st_uid, info.linux_details().uid());
    EXPECT_FALSE(info.has_windows_details());

    net::FileInfo dirInfo;
    // A directory is opened with its own flag and then described by the same call as a file.
    auto dw = factory.ManufactureFileWriter(dir.path().string(), FileAccessRead, FileOpenExisting, FileShareReadWrite,
                                            FileAccessFlagsDirectory);
    factory.PopulateFileInfo(dir.path().string(), dw, dirInfo);
    EXPECT_EQ(net::FileInfo::FT_DIRECTORY, dirInfo.file_type());

    Lines().lines.clear();
    net::FileInfo untouched;
    try {
        // The writer passed in is still open on the good target, and the call must fail
        // nevertheless: the path is what gets examined.
        factory.PopulateFileInfo((dir / "dangling").string(), w, untouched);
        ADD_FAILURE() << "a dangling link was described";
    } catch (const DiskException& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Unable to populate file info!"));
    }
    EXPECT_TRUE(Lines().Has("Failed to get file info: "));
    // A failed call must not leave a half-filled record behind.
    EXPECT_FALSE(untouched.has_linux_details());
}

TEST(Factory, RestoreObjectsAreCreatedAndFinished) {
    // Giving files to other owners and making device nodes both need root.
    KYT_REQUIRE_ROOT();
    TempDir dir;
    LinuxEngineFactory factory;
    auto record = [](net::FileInfo::FileType type, uint32_t mode) {
        net::FileInfo i;
        i.set_file_id(1);
        i.set_file_size(0);
        i.set_file_path("x");
        i.set_file_type(type);
        auto* d = i.mutable_linux_details();
        d->set_mode(mode);
        d->set_uid(4321);
        d->set_gid(4322);
        d->set_access_time(1000);
        d->set_modify_time(2000);
        d->set_change_time(0);
        return i;
    };
    // Creating an object prints progress lines to standard output. They are caught here and
    // checked once all the objects have been made.
    testing::internal::CaptureStdout();
    boost::iostreams::file_descriptor fd;
    const auto file = dir / "file";
    const auto fileInfo = record(net::FileInfo::FT_FILE, S_IFREG | 0640);
    // The result is an error code, so false means success. For a regular file the descriptor is
    // also opened, ready for its content.
    EXPECT_FALSE(factory.CreateRestoreFSObject(file.wstring(), fileInfo, fd));
    ASSERT_TRUE(fd.is_open());
    ASSERT_EQ(3, ::write(fd.handle(), "abc", 3));
    // Owner and times are checked only after this call. The content has to be written before it,
    // because a later write would set the modification time to the present.
    factory.CloseRestoreFSObject(file.wstring(), fileInfo, fd);
    EXPECT_FALSE(fd.is_open());
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(2000, st.st_mtime);
    EXPECT_EQ(1000, st.st_atime);

    boost::iostreams::file_descriptor again;
    // An existing object is neither replaced nor opened: the caller gets EEXIST and a descriptor
    // that is still closed.
    const auto exists = factory.CreateRestoreFSObject(file.wstring(), fileInfo, again);
    EXPECT_EQ(EEXIST, exists.value());
    EXPECT_FALSE(again.is_open());

    boost::iostreams::file_descriptor unused;
    EXPECT_FALSE(factory.CreateRestoreFSObject((dir / "d").wstring(), record(net::FileInfo::FT_DIRECTORY, S_IFDIR | 0750), unused));
    auto link = record(net::FileInfo::FT_SYMLINK, S_IFLNK | 0777);
    // The link target is stored as the text given. It is relative here and must come back as
    // "file", not as a full path.
    link.set_symlink_path("file");
    EXPECT_FALSE(factory.CreateRestoreFSObject((dir / "l").wstring(), link, unused));
    auto dev = record(net::FileInfo::FT_CHAR_DEV, S_IFCHR | 0600);
    dev.set_dev_major(1);
    dev.set_dev_minor(3);
    EXPECT_FALSE(factory.CreateRestoreFSObject((dir / "c").wstring(), dev, unused));
    // A device record without details is still a device node.
    auto bare = dev;
    // The device numbers are fields of the record itself and survive this, so the node can still
    // be made without mode, owner and times.
    bare.clear_linux_details();
    bare.set_file_type(net::FileInfo::FT_BLOCK_DEV);
    EXPECT_FALSE(factory.CreateRestoreFSObject((dir / "b").wstring(), bare, unused));
    EXPECT_FALSE(factory.CreateRestoreFSObject((dir / "p").wstring(), record(net::FileInfo::FT_FIFO, S_IFIFO | 0600), unused));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("CreateRestoreFSObject: " + file.string()));
    EXPECT_NE(std::string::npos, out.find("isopen: 1"));

    // lstat examines the object itself, whatever it is or points to.
    ASSERT_EQ(0, ::lstat((dir / "d").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ("file", boost::filesystem::read_symlink(dir / "l").string());
    ASSERT_EQ(0, ::lstat((dir / "c").c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(makedev(1, 3), st.st_rdev);
    ASSERT_EQ(0, ::lstat((dir / "b").c_str(), &st));
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    ASSERT_EQ(0, ::lstat((dir / "p").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(boost::filesystem::exists(dir / "u"));

    EXPECT_FALSE(factory.CreateBlockDev((dir / "nb").wstring(), 7, 0));
    EXPECT_FALSE(factory.CreateCharDev((dir / "nc").wstring(), 1, 3));
    EXPECT_FALSE(factory.CreateFifo((dir / "nf").wstring()));
    EXPECT_FALSE(factory.CreateSocket((dir / "ns").wstring()));
    ASSERT_EQ(0, ::lstat((dir / "nb").c_str(), &st));
    // The direct calls take no mode; a node made this way is open to its owner only.
    EXPECT_EQ(mode_t(S_IFBLK | 0700), st.st_mode);
    EXPECT_EQ(EEXIST, factory.CreateFifo((dir / "nf").wstring()).value());
}

TEST(Factory, DeviceSizeOfANonDeviceIsAFailureNotZero) {
    TempDir dir;
    WriteFile(dir / "plain", std::string(4096, '\0'));
    LinuxDeviceInfo info((dir / "plain").wstring());
    // The file holds nothing but zeros, so there is no boot record to find. Making the object from
    // a regular file works; it is the request for a size that fails.
    EXPECT_FALSE(info.HasMbr());
    try {
        info.GetDeviceSize();
        ADD_FAILURE() << "a size for a regular file";
    } catch (const AgentException& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Could not get volume capacity."));
    }
    try {
        // A path that does not exist already fails in the constructor, with a message different
        // from the one for the size.
        LinuxDeviceInfo missing((dir / "missing").wstring());
        ADD_FAILURE() << "made a device of nothing";
    } catch (const AgentException& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Could not get linux block device"));
    }
}

TEST(Paths, ConversionsRoundTrip) {
    // The second path holds a valid two-byte UTF-8 letter, the third a byte that is not valid
    // UTF-8. Names on disk are plain bytes, so the wide form must keep even that byte or the file
    // could not be opened again.
    for (const std::string s : {"/dev/sda1", "/tmp/caf\xC3\xA9", "/tmp/raw\xFF"}) {
        EXPECT_EQ(s, ToNarrowPath(ToWidePath(s)));
    }
}

namespace {

// A mount table in a temporary directory, restored to the system's afterwards.
class TableFixture : public testing::Test {
protected:
    void SetUp() override {
        table = (dir / "mtab").string();
        // The table path is state of the whole process. It has to point into the temporary
        // directory before a test edits anything, or the edits would go to the system's table.
        mtab::SetTablePath(table);
    }
    // Runs after a failed assertion too, so a later test does not inherit a path into a deleted
    // directory.
    void TearDown() override { mtab::SetTablePath("/etc/mtab"); }
    std::string Table() const { return ReadFile(table); }

    TempDir dir;
    std::string table;
};

}  // namespace

TEST_F(TableFixture, EntriesAreAddedAndRemovedWithTheModeKept) {
    WriteFile(table, "proc /proc proc rw 0 0\n/dev/sda1 /boot ext4 rw 0 0\n");
    // An unusual mode, so that a table rewritten with default permissions would be noticed.
    ASSERT_EQ(0, ::chmod(table.c_str(), 0640));
    // Fields in the table are separated by blanks, so the blank in the mount point has to be
    // written as the octal escape \040.
    EXPECT_EQ(0, mtab::AddMnt("/dev/sdb1", "/mnt/x y", "ext3", "rw", 0, 0));
    EXPECT_EQ("proc /proc proc rw 0 0\n/dev/sda1 /boot ext4 rw 0 0\n/dev/sdb1 /mnt/x\\040y ext3 rw 0 0\n", Table());
    struct stat st;
    ASSERT_EQ(0, ::stat(table.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // The file with "~" is the lock and the one with ".tmp" the new copy of the table; neither may
    // outlive the edit.
    EXPECT_FALSE(boost::filesystem::exists(table + "~"));
    EXPECT_FALSE(boost::filesystem::exists(table + ".tmp"));

    // Two identical entries: only the later goes; no match leaves the table as it was.
    EXPECT_EQ(0, mtab::AddMnt("/dev/sdb1", "/mnt/x y", "ext3", "ro", 0, 0));
    // Entries are matched by device and directory, not by options. The "ro" line added last is the
    // one that goes and the "rw" line stays. The unescaped mount point is given and must still
    // match the escaped text.
    EXPECT_EQ(0, mtab::RemoveMnt("/dev/sdb1", "/mnt/x y"));
    EXPECT_EQ("proc /proc proc rw 0 0\n/dev/sda1 /boot ext4 rw 0 0\n/dev/sdb1 /mnt/x\\040y ext3 rw 0 0\n", Table());
    // Removing an entry that is not there counts as success.
    EXPECT_EQ(0, mtab::RemoveMnt("/dev/sdc1", "/nowhere"));
    EXPECT_EQ("proc /proc proc rw 0 0\n/dev/sda1 /boot ext4 rw 0 0\n/dev/sdb1 /mnt/x\\040y ext3 rw 0 0\n", Table());
    EXPECT_EQ(0, mtab::RemoveMnt("/dev/sdb1", "/mnt/x y"));
    EXPECT_EQ("proc /proc proc rw 0 0\n/dev/sda1 /boot ext4 rw 0 0\n", Table());
    ASSERT_EQ(0, ::stat(table.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(TableFixture, ALockLeftBehindRefusesEveryEdit) {
    WriteFile(table, "/dev/sda1 /boot ext4 rw 0 0\n");
    // The lock is nothing but the existence of this file; its content does not matter.
    WriteFile(table + "~", "");
    EXPECT_EQ(1, mtab::GetMntLock());
    // A refused edit returns 1 and leaves the table alone. The lock also stays, since whoever made
    // it must remove it.
    EXPECT_EQ(1, mtab::AddMnt("/dev/sdb1", "/mnt", "ext3", "rw", 0, 0));
    EXPECT_EQ(1, mtab::RemoveMnt("/dev/sda1", "/boot"));
    EXPECT_EQ("/dev/sda1 /boot ext4 rw 0 0\n", Table());
    EXPECT_TRUE(boost::filesystem::exists(table + "~"));
    // No file of this process is left beside it.
    EXPECT_FALSE(boost::filesystem::exists(table + "~" + std::to_string(::getpid())));
    ::unlink((table + "~").c_str());
    // Once the old lock file is gone the lock can be taken, and it is held until PutMntLock
    // removes the file again.
    EXPECT_EQ(0, mtab::GetMntLock());
    EXPECT_TRUE(boost::filesystem::exists(table + "~"));
    mtab::PutMntLock();
    EXPECT_FALSE(boost::filesystem::exists(table + "~"));
}

TEST_F(TableFixture, ALinkedTableIsNeverWritten) {
    WriteFile(dir / "kernel", "/dev/sda1 /boot ext4 rw 0 0\n");
    // The link target is relative and resolves inside the temporary directory, next to the table.
    boost::filesystem::create_symlink("kernel", table);
    // On a linked table both edits report success and do nothing, as where the table is a link to
    // the kernel's own list. Replacing it by a regular file would cut it off from that list.
    EXPECT_EQ(0, mtab::AddMnt("/dev/sdb1", "/mnt", "ext3", "rw", 0, 0));
    EXPECT_EQ(0, mtab::RemoveMnt("/dev/sda1", "/boot"));
    EXPECT_TRUE(boost::filesystem::is_symlink(table));
    EXPECT_EQ("/dev/sda1 /boot ext4 rw 0 0\n", ReadFile(dir / "kernel"));
    EXPECT_FALSE(boost::filesystem::exists(table + "~"));
}

namespace {

// Devices by content id; device "bad" cannot be made.
class FakeVolumes : public IIterator<IDeviceInfo> {
public:
    explicit FakeVolumes(std::vector<std::pair<std::wstring, std::wstring>> devices) : m_devices(std::move(devices)) {}
    boost::shared_ptr<IDeviceInfo> Next() override {
        // The end is reported once as null and the position goes back to the start, so the same
        // list can be walked again.
        if (m_pos >= m_devices.size()) {
            m_pos = 0;
            return boost::shared_ptr<IDeviceInfo>();
        }
        // The position moves on before the device can fail. The next call thus continues after
        // "/dev/bad" and does not meet it for ever.
        const auto& d = m_devices[m_pos++];
        ++asked;
        if (d.first == L"/dev/bad") throw std::runtime_error("identification failed");
        boost::shared_ptr<FakeDevice> dev(new FakeDevice(d.first));
        dev->id = d.second;
        return dev;
    }
    int asked = 0;

private:
    std::vector<std::pair<std::wstring, std::wstring>> m_devices;
    size_t m_pos = 0;
};

class Lookup : public LinuxIdLookupIterator {
public:
    // The lookup takes ownership of the inner iterator. A test that keeps the raw pointer may use
    // it only while the lookup exists. The word "volume" appears in the message about duplicate
    // ids.
    Lookup(const std::wstring& id, FakeVolumes* inner)
        : LinuxIdLookupIterator(id, std::unique_ptr<IIterator<IDeviceInfo>>(inner), "volume") {}
};

}  // namespace

TEST(IdLookup, EmptyIdsNeverMatchAndDuplicatesAreNamed) {
    const std::vector<std::pair<std::wstring, std::wstring>> devices = {
        {L"/dev/a", L""}, {L"/dev/b", L"U1"}, {L"/dev/bad", L"?"}, {L"/dev/c", L"U1"}, {L"/dev/d", L"U2"}};

    auto* blankInner = new FakeVolumes(devices);
    Lookup blank(L"", blankInner);
    // The first device has an empty id too, yet it must not match: a device without an id would
    // otherwise be taken for the one looked for. The counter shows that the devices are not even
    // examined.
    EXPECT_FALSE(blank.Next());
    EXPECT_EQ(0, blankInner->asked);

    Lines().lines.clear();
    Lookup unique(L"U2", new FakeVolumes(devices));
    auto d = unique.Next();  // the failing device is left out, with a warning
    EXPECT_TRUE(Lines().Has("Skipping a device that could not be examined: identification failed"));
    ASSERT_TRUE(d);
    EXPECT_EQ(L"/dev/d", d->GetDevicePathWithoutSlash());
    // The one match has been handed out, so the next call reports the end.
    EXPECT_FALSE(unique.Next());
    EXPECT_FALSE(Lines().Has("More than one"));

    Lookup twice(L"U1", new FakeVolumes(devices));
    // The null at the end of the first pass starts the lookup afresh, so the second pass must give
    // the same devices and the same warning.
    for (int pass = 0; pass < 2; ++pass) {
        Lines().lines.clear();
        auto first = twice.Next();
        ASSERT_TRUE(first);
        EXPECT_EQ(L"/dev/b", first->GetDevicePathWithoutSlash());
        // The warning is there after the first call and names both devices, so the rest of the
        // list was examined before the first match was handed out.
        EXPECT_TRUE(Lines().Has("More than one volume carries the id U1: /dev/b, /dev/c")) << pass;
        auto second = twice.Next();
        ASSERT_TRUE(second);
        EXPECT_EQ(L"/dev/c", second->GetDevicePathWithoutSlash());
        EXPECT_FALSE(twice.Next());
    }
}

// Two nodes of one device carrying the id are one device: it is handed out once, and no
// other device is said to carry the id.
TEST(IdLookup, ADeviceMetTwiceCountsOnce) {
    KYT_REQUIRE_ROOT();
    TempDir dir;
    // Two nodes with the same device number are one device under two names; the third has a number
    // of its own. Nothing opens the nodes, so no device needs to stand behind them.
    ASSERT_EQ(0, ::mknod((dir / "node").c_str(), S_IFBLK | 0600, makedev(7, 200)));
    ASSERT_EQ(0, ::mknod((dir / "same").c_str(), S_IFBLK | 0600, makedev(7, 200)));
    ASSERT_EQ(0, ::mknod((dir / "other").c_str(), S_IFBLK | 0600, makedev(7, 201)));
    const std::wstring node = (dir / "node").wstring(), same = (dir / "same").wstring(),
                       other = (dir / "other").wstring();

    Lines().lines.clear();
    Lookup once(L"U1", new FakeVolumes({{node, L"U1"}, {same, L"U1"}}));
    auto d = once.Next();
    ASSERT_TRUE(d);
    // The node met first is the one handed out, and the second name of the device is dropped
    // without a warning.
    EXPECT_EQ(node, d->GetDevicePathWithoutSlash());
    EXPECT_FALSE(once.Next());
    EXPECT_FALSE(Lines().Has("More than one"));

    Lookup two(L"U1", new FakeVolumes({{node, L"U1"}, {same, L"U1"}, {other, L"U1"}}));
    std::vector<std::wstring> found;
    while (auto v = two.Next()) found.push_back(v->GetDevicePathWithoutSlash());
    EXPECT_EQ((std::vector<std::wstring>{node, other}), found);
    // With a truly different device the warning returns, but it lists one name for each device:
    // "same" is absent from it as from the results.
    EXPECT_TRUE(Lines().Has("More than one volume carries the id U1: " + (dir / "node").string() + ", " +
                            (dir / "other").string()));
}

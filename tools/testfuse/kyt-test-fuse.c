/* A small FUSE file system for tests of mounts the agent did not make: a directory with one
 * file, "file". With --hang first, no request is ever answered. Every other argument goes to
 * libfuse (mount point, -f, -o fsname=...).
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int g_hang;
static const char kText[] = "served by the test file system\n";

static void hang(void) {
    for (;;) pause();
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    if (g_hang) hang();
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/file") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = sizeof kText - 1;
        return 0;
    }
    return -ENOENT;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (g_hang) hang();
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "file", NULL, 0, 0);
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    if (g_hang) hang();
    if (strcmp(path, "/file") != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)fi;
    if (g_hang) hang();
    if (strcmp(path, "/file") != 0) return -ENOENT;
    const size_t length = sizeof kText - 1;
    if ((size_t)offset >= length) return 0;
    if (size > length - (size_t)offset) size = length - (size_t)offset;
    memcpy(buf, kText + offset, size);
    return (int)size;
}

static int fs_statfs(const char *path, struct statvfs *st) {
    (void)path;
    if (g_hang) hang();
    memset(st, 0, sizeof *st);
    st->f_bsize = 4096;
    st->f_namemax = 255;
    return 0;
}

static const struct fuse_operations kOperations = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .statfs = fs_statfs,
    .readdir = fs_readdir,
};

int main(int argc, char *argv[]) {
    if (argc > 1 && strcmp(argv[1], "--hang") == 0) {
        g_hang = 1;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    return fuse_main(argc, argv, &kOperations, NULL);
}

/* A small FUSE file system for tests of mounts the agent did not make: a directory with one
 * file, "file", everything reported as root's. Options, before those of libfuse:
 *   --hang           no request is ever answered;
 *   --link TARGET    the directory also holds "x", a symbolic link to TARGET (root's, as
 *                    everything);
 *   --owner UID      everything is reported as UID's (user and group), and links and files
 *                    can be made and removed in the directory (files keep no content).
 * Every other argument goes to libfuse (mount point, -f, -o fsname=...).
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Serves one flat directory out of a fixed table in memory, through libfuse's path-based
   callbacks. main takes its own options off the argument list, fills the table and sets the three
   flags below, then hands the rest to fuse_main; the callbacks only read those flags. Each
   callback finds its entry by path again, so nothing is kept between open and read or write. Only
   "/file" has content, which comes from a constant and not from the table. */
static int g_hang;
static int g_writable;
/* Stays 0, which is root, unless --owner sets it; it serves as both user and group id. */
static uid_t g_owner;
static const char kText[] = "served by the test file system\n";

/* The entries of the one directory. */
struct entry {
    /* 0 marks a free slot. Removal leaves the other fields as they were, so every scan must test
       this first. */
    int used;
    /* Held without the leading slash: "/x" is stored as "x". */
    char name[NAME_MAX + 1];
    mode_t mode;
    /* Empty for regular files. */
    char target[PATH_MAX];
};
static struct entry g_entries[64];

static void hang(void) {
    /* pause() returns after a handled signal, so the loop is needed to keep the request
       unanswered. */
    for (;;) pause();
}

static struct entry *find(const char *path) {
    /* Only direct children of the root can match: "/x" is looked up as "x", "/a/b" gives NULL. The
       root has no entry of its own, so callers deal with "/" themselves. */
    if (path[0] != '/' || strchr(path + 1, '/') != NULL) return NULL;
    for (size_t i = 0; i < sizeof g_entries / sizeof g_entries[0]; ++i)
        if (g_entries[i].used && strcmp(g_entries[i].name, path + 1) == 0) return &g_entries[i];
    return NULL;
}

/* Returns 0 or a negated errno value, the form libfuse expects, so fs_create and fs_symlink pass
   it straight on. */
static int add(const char *path, mode_t mode, const char *target) {
    if (path[0] != '/' || strchr(path + 1, '/') != NULL) return -ENOENT;
    /* The strcpy calls below rely on these limits; PATH_MAX counts the ending NUL, so a target may
       have at most PATH_MAX - 1 characters. */
    if (strlen(path + 1) > NAME_MAX || strlen(target) >= PATH_MAX) return -ENAMETOOLONG;
    if (find(path) != NULL) return -EEXIST;
    for (size_t i = 0; i < sizeof g_entries / sizeof g_entries[0]; ++i) {
        if (g_entries[i].used) continue;
        g_entries[i].used = 1;
        strcpy(g_entries[i].name, path + 1);
        g_entries[i].mode = mode;
        strcpy(g_entries[i].target, target);
        return 0;
    }
    return -ENOSPC;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    if (g_hang) hang();
    /* Fields not set below, such as the times and the size of other files, are thus reported as 0. */
    memset(st, 0, sizeof *st);
    st->st_uid = g_owner;
    st->st_gid = g_owner;
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const struct entry *e = find(path);
    if (e == NULL) return -ENOENT;
    st->st_mode = e->mode;
    st->st_nlink = 1;
    /* 31 bytes, without the NUL. The test goes by name, so a "/file" removed and made again shows
       the same text. */
    if (strcmp(path, "/file") == 0) st->st_size = sizeof kText - 1;
    if (S_ISLNK(e->mode)) st->st_size = (off_t)strlen(e->target);
    return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (g_hang) hang();
    if (strcmp(path, "/") != 0) return -ENOENT;
    /* Offset 0 in each fill call tells libfuse that the whole listing comes in one go, which is
       why the incoming offset can be ignored. */
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    for (size_t i = 0; i < sizeof g_entries / sizeof g_entries[0]; ++i)
        if (g_entries[i].used) fill(buf, g_entries[i].name, NULL, 0, 0);
    return 0;
}

static int fs_readlink(const char *path, char *buf, size_t size) {
    if (g_hang) hang();
    const struct entry *e = find(path);
    if (e == NULL) return -ENOENT;
    if (!S_ISLNK(e->mode)) return -EINVAL;
    /* Without this, size - 1 would wrap around to a huge count. */
    if (size == 0) return -EINVAL;
    strncpy(buf, e->target, size - 1);
    /* strncpy adds no NUL when the target fills the space; a longer target is cut short. */
    buf[size - 1] = '\0';
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    if (g_hang) hang();
    const struct entry *e = find(path);
    if (e == NULL) return -ENOENT;
    /* O_ACCMODE masks out the other open flags, so both O_WRONLY and O_RDWR are refused here. */
    if (strcmp(path, "/file") == 0 && (fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)fi;
    if (g_hang) hang();
    if (strcmp(path, "/file") != 0) return find(path) != NULL ? 0 : -ENOENT;
    const size_t length = sizeof kText - 1;
    /* Reading at or past the end gives 0, meaning end of file. It also keeps the subtraction below
       from wrapping: at offset 10, a request for 4096 bytes is cut to 21. */
    if ((size_t)offset >= length) return 0;
    if (size > length - (size_t)offset) size = length - (size_t)offset;
    memcpy(buf, kText + offset, size);
    return (int)size;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)buf;
    (void)offset;
    (void)fi;
    if (g_hang) hang();
    if (!g_writable || strcmp(path, "/file") == 0) return -EROFS;
    /* Claims the full size as written but stores nothing, so the file's reported size stays 0. */
    return find(path) != NULL ? (int)size : -ENOENT;
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    (void)fi;
    if (g_hang) hang();
    if (!g_writable) return -EROFS;
    /* The mask drops any file type bits in mode, so the entry is always a regular file. */
    return add(path, S_IFREG | (mode & 07777), "");
}

static int fs_symlink(const char *target, const char *path) {
    if (g_hang) hang();
    if (!g_writable) return -EROFS;
    return add(path, S_IFLNK | 0777, target);
}

static int fs_unlink(const char *path) {
    if (g_hang) hang();
    if (!g_writable) return -EROFS;
    struct entry *e = find(path);
    if (e == NULL) return -ENOENT;
    e->used = 0;
    return 0;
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
    .readlink = fs_readlink,
    .unlink = fs_unlink,
    .symlink = fs_symlink,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .readdir = fs_readdir,
    .create = fs_create,
};

/* Drops argv[1] (and the value after it when `value`). */
static void shift(int *argc, char *argv[], int value) {
    const int n = value ? 2 : 1;
    /* The bound lets argv[argc], the closing NULL, move too: with argc 4 and n 2, argv[3] goes to
       1 and the NULL to 2. */
    for (int i = 1; i + n <= *argc; ++i) argv[i] = argv[i + n];
    *argc -= n;
}

int main(int argc, char *argv[]) {
    add("/file", S_IFREG | 0644, "");
    /* Ends at the first argument that is not one of these three, so they must come before
       libfuse's own. A --link or --owner with no value after it is left to libfuse. */
    for (;;) {
        if (argc > 1 && strcmp(argv[1], "--hang") == 0) {
            g_hang = 1;
            shift(&argc, argv, 0);
        } else if (argc > 2 && strcmp(argv[1], "--link") == 0) {
            add("/x", S_IFLNK | 0777, argv[2]);
            shift(&argc, argv, 1);
        } else if (argc > 2 && strcmp(argv[1], "--owner") == 0) {
            g_owner = (uid_t)strtoul(argv[2], NULL, 10);
            g_writable = 1;
            shift(&argc, argv, 1);
        } else {
            break;
        }
    }
    return fuse_main(argc, argv, &kOperations, NULL);
}

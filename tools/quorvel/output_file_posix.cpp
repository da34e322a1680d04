#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "output_file.h"

namespace quorvel::tool {

namespace {

bool say(const char* name, const char* what, const char* why) {
    std::fprintf(stderr, "quorvel: %s: %s: %s\n", name, what, why);
    return false;
}

// The file's folder, as a prefix to put the temporary file beside it: rename only replaces
// within one file system.
std::string folder_of(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return "";
    return name.substr(0, slash + 1);
}

mode_t usual_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

class TemporaryFile {
  public:
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    bool create(const std::string& name) {
        path_ = folder_of(name) + ".quorvel-export-XXXXXX";
        // mkstemp creates the file anew (O_CREAT | O_EXCL): nothing there is followed.
        fd_ = mkstemp(path_.data());
        if (fd_ < 0) path_.clear();
        return fd_ >= 0;
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }
    // The file is in place: nothing is left to remove.
    void keep() { path_.clear(); }

  private:
    int fd_ = -1;
    std::string path_;
};

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Devices and pipes (/dev/null, a terminal, a FIFO) are written to, not replaced. The name
// is opened only if it is not a link, or is a link to one of those: a link to a file, or to
// nothing yet, is never followed.
bool is_stream(mode_t mode) {
    return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

bool write_to_stream(const char* name, bool through_link, const std::string& bytes) {
    const int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return say(name, "cannot open", std::strerror(errno));
    struct stat opened {};
    // What was opened is what was looked at, not a file swapped in since.
    if (fstat(fd, &opened) != 0 || !is_stream(opened.st_mode)) {
        ::close(fd);
        return say(name, "cannot write", "it changed while being opened");
    }
    const bool written = write_all(fd, bytes);
    const int error = errno;
    if (::close(fd) != 0 || !written) return say(name, "cannot write", std::strerror(error));
    return true;
}

}  // namespace

bool replace_file(const char* name, const std::string& bytes) {
    mode_t mode = usual_mode();
    struct stat existing {};
    if (lstat(name, &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return say(name, "cannot replace", std::strerror(EISDIR));
        if (is_stream(existing.st_mode)) return write_to_stream(name, false, bytes);
        if (S_ISLNK(existing.st_mode)) {
            struct stat target {};
            if (stat(name, &target) == 0 && is_stream(target.st_mode)) {
                return write_to_stream(name, true, bytes);
            }
            // Following it would write another file than the one named (one that whoever
            // made the link chose); replacing it would undo what the link was made for.
            return say(name, "not written",
                       "it is a symbolic link, which export neither follows nor replaces");
        }
        if (!S_ISREG(existing.st_mode)) {
            return say(name, "cannot replace", "it is not a regular file");
        }
        // Its read, write and execute bits; never set-id bits, which a file made by root must
        // not take from one that someone else may have put there.
        mode = existing.st_mode & 0777;
    }
    TemporaryFile file;
    if (!file.create(name)) return say(name, "cannot create", std::strerror(errno));
    if (fchmod(file.fd(), mode) != 0 || !write_all(file.fd(), bytes) || fsync(file.fd()) != 0) {
        return say(name, "cannot write", std::strerror(errno));
    }
    if (!file.close()) return say(name, "cannot write", std::strerror(errno));
    // rename replaces whatever the name is by then, a link planted meanwhile included, and
    // never follows it.
    if (rename(file.path().c_str(), name) != 0) {
        return say(name, "cannot replace", std::strerror(errno));
    }
    file.keep();
    return true;
}

}  // namespace quorvel::tool

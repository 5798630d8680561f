// The owned descriptor, the loop that writes a buffer whole, and the test for an errno that
// tells of missing resources. Keeping errno across clean-up is
// errno_keeper's, in the header.
#include "maildir/maildir.h"

#include <unistd.h>

owned_fd &owned_fd::operator=(owned_fd &&other) noexcept
{
    if (this != &other) {
        if (fd >= 0) {
            errno_keeper keep;
            close(fd);
        }
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

owned_fd::~owned_fd()
{
    if (fd >= 0) {
        errno_keeper keep;
        close(fd);
    }
}

int owned_fd_close(owned_fd &owner)
{
    int fd = owned_fd_release(owner);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return close(fd);
}

int owned_fd_release(owned_fd &owner)
{
    int fd = owner.fd;
    owner.fd = -1;
    return fd;
}

bool is_resource_error(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO;
}

int write_all(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0)
            return -1;
        if (done == 0) {
            errno = EIO; // no progress: give up instead of spinning
            return -1;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

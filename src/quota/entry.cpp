// The quota operations that the rest of the system calls: the reservation before a message is
// committed (applying a quota string from the command line), setting limits, forcing a rebuild
// and recording changes made outside a delivery. Reading and evaluating are left to the others.
#include "quota/quota.h"

#include <cerrno>

namespace {

// Applies the limits of quota_string to the opened handle: creates maildirsize from them when
// there is none, or replaces differing stored limits and asks for a rebuild. A string without a
// positive limit changes nothing. Returns -1 when the maildir still has no quota afterwards.
int apply_quota_string(const char *maildir, quota_handle *handle, const char *quota_string)
{
    quota_pair wanted;
    quota_parse(quota_string, &wanted);
    if (wanted.msg_bytes <= 0 && wanted.msg_count <= 0)
        return 0;
    if (handle->descriptor.fd < 0) {
        quota_set_limits(maildir, quota_string);
        if (quota_open(handle, maildir) != 0)
            handle->descriptor = owned_fd();
        return handle->descriptor.fd < 0 ? -1 : 0;
    }
    if (wanted.msg_bytes != handle->limits.msg_bytes ||
        wanted.msg_count != handle->limits.msg_count) {
        handle->limits = wanted;
        handle->recalc_needed = 1;
    }
    return 0;
}

} // namespace

int quota_reserve(const char *maildir, quota_handle *handle, int32_t size, int32_t count,
                  const char *quota_string)
{
    if (quota_open(handle, maildir) != 0)
        handle->descriptor = owned_fd(); // a quota that cannot be opened is no quota
    if (quota_string && apply_quota_string(maildir, handle, quota_string) != 0)
        return 0;
    if (handle->descriptor.fd < 0)
        return 0;
    for (int attempt = 0; attempt < QUOTA_RESERVE_ATTEMPTS; ++attempt) {
        if (quota_check(handle, size, count) == 0)
            return 0;
        if (errno != EAGAIN) {
            errno_keeper keep;
            quota_close(handle);
            return -1;
        }
    }
    // The maildir kept changing under every rebuild: let the message in without a usage line
    // rather than hold it back.
    quota_close(handle);
    return 0;
}

void quota_set_limits(const char *maildir, const char *quota_string)
{
    quota_handle handle;
    if (quota_open_override(&handle, maildir, quota_string) != 0)
        return;
    quota_check(&handle, 0, 0); // rebuilds maildirsize with the new limits line
    quota_close(&handle);
}

int quota_force_recalculation(const char *maildir)
{
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0)
        return -1;
    handle.recalc_needed = 1;
    quota_percent_used(&handle);
    return quota_close(&handle);
}

int quota_record_change(const char *maildir, int32_t size, int32_t count)
{
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0)
        return -1;
    quota_check(&handle, size, count); // may rebuild the file; the change is recorded anyway
    quota_append(&handle, size, count);
    return quota_close(&handle);
}

int quota_begin_change(const char *maildir, quota_handle *handle, int32_t size, int32_t count)
{
    if (count >= 0)
        return quota_reserve(maildir, handle, size, count, nullptr);
    quota_record_change(maildir, size, count);
    return 0;
}

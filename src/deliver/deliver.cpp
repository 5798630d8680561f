// Delivery of one message into a maildir: the file in tmp, the copy (copy.cpp), the flush to
// stable storage, the size tag of the final name, the quota check of a size learned while copying,
// and the durable move into new; and the two roads around it. Every failure removes the file in
// tmp and is handed back as an outcome; the words a person reads are the front ends' own, apart
// from the text of a failure and of the set-up mistakes, which both front ends share from here.
#include "deliver/deliver.h"
#include "maildir/maildir.h"
#include "quota/quota.h"
#include "warning/warning.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Reports a failure: the outcome, errno and what failed. Returns the outcome.
delivery_outcome delivery_fail(delivery_result *result, delivery_outcome outcome, const char *path,
                               const char *cause = "")
{
    int error = errno;
    *result = delivery_result{};
    result->outcome = outcome;
    result->error = error;
    result->cause = cause;
    try {
        result->path = path;
    } catch (const std::bad_alloc &) {
        result->path.clear();
    }
    return outcome;
}

// Reports a refusal of the quota. Returns the outcome.
delivery_outcome delivery_refused(delivery_result *result, delivery_outcome outcome)
{
    *result = delivery_result{};
    result->outcome = outcome;
    return outcome;
}

// A quota that could not be evaluated (its rebuild or the creation of the quota string's file
// failed: no room, no descriptors, a failed write or rename; or maildirsize could not be opened
// for want of resources) is no verdict on the message: a temporary failure with the cause, so
// that the sender keeps the message and tries again, never a refusal. err is the errno of
// quota_reserve.
delivery_outcome delivery_quota_failed(delivery_result *result, const char *maildir, int err)
{
    bool rebuild = err == EIO && quota_last_rebuild_error() != 0;
    const char *cause = "cannot open maildirsize";
    if (rebuild)
        cause = quota_last_rebuild_created() ? "cannot create maildirsize"
                                             : "cannot rebuild maildirsize";
    errno = rebuild ? quota_last_rebuild_error() : err;
    return delivery_fail(result, delivery_outcome::quota_failed, maildir, cause);
}

// Removes the file in tmp (keeping errno) and reports the failure of its path.
delivery_outcome fail_with_tmpfile(const maildir_tmpfile &request, delivery_outcome outcome,
                                   delivery_result *result)
{
    {
        errno_keeper keep;
        unlink(request.tmp_path.c_str());
    }
    return delivery_fail(result, outcome, request.tmp_path.c_str());
}

// With create set, makes a missing maildir before anything else looks at it: the quota string
// of the delivery then holds from its first message. Returns 0, or -1 with errno of the creation.
int create_if_missing(const delivery_request &request)
{
    if (!request.create)
        return 0;
    struct stat st;
    std::string tmp_dir;
    try {
        tmp_dir.assign(request.maildir).append("/tmp");
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    if (stat(tmp_dir.c_str(), &st) == 0 || errno != ENOENT)
        return 0; // the creation of the file in tmp reports what else is wrong
    return maildir_create(request.maildir);
}

// Creates the file in tmp; with create set, a missing maildir is created once and the creation
// tried again. Returns the descriptor, or -1 with no_tmpfile reported in *result.
int create_tmpfile(maildir_tmpfile &request, const char *maildir, bool create,
                   delivery_result *result)
{
    for (;;) {
        int fd = tmpfile_create(request);
        if (fd >= 0)
            return fd;
        if (errno == ENOENT && create) {
            create = false;
            if (maildir_create(maildir) == 0)
                continue;
        }
        delivery_fail(result, delivery_outcome::no_tmpfile, maildir);
        return -1;
    }
}

// Copies the request's header and then the input into the file in tmp, leaving the flush to the
// caller. Returns 0 with the bytes copied in *copied, or -1 with errno of the read or write.
int write_message(const delivery_request &request, int fd, int64_t *copied)
{
    *copied = 0;
    if (request.header_size > 0 && write_all(fd, request.header, request.header_size) != 0)
        return -1;
    int64_t body = 0;
    if (copy_to_end(request.input_fd, fd, &body) != 0)
        return -1;
    // The header is a few hundred bytes at most: the sum stays far from the range's end.
    *copied = body + static_cast<int64_t>(request.header_size);
    return 0;
}

// write_message, and the file made durable: the bytes reach the disk (fsync) and the close
// succeeds before the message may be reported as delivered. Closes fd on every path. Returns 0
// with the bytes copied in *copied, or -1 with errno of the read, write, flush or close.
int copy_message(const delivery_request &request, owned_fd fd, int64_t *copied)
{
    if (write_message(request, fd.fd, copied) != 0 || fsync(fd.fd) != 0)
        return -1;
    return owned_fd_close(fd);
}

// Gives new_path the size tag of the bytes actually stored, replacing the announced one.
// Returns 0, or -1 with ENOMEM.
int correct_size_tag(maildir_tmpfile &request, int64_t announced_size, int64_t copied)
{
    try {
        std::string name = request.new_path;
        set_size_tag(name, announced_size, copied);
        request.new_path = std::move(name);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// The usage line of a size learned while copying, reserved into handle and recorded only once the
// message is in new: a line written before the move would be lost to a rebuild that renamed its
// file into place after the line and listed new before the message came.
struct correction_line {
    quota_handle handle;
    int64_t change = 0; // bytes the copy found beyond the announced size
    int64_t count = 0;  // 1 for a message announced without a size, else 0
    bool reserved = false;
};

// Checks the quota of a size learned while copying into *line. The road of a known size records
// the announced message with a count of 1 once it is in new, so the correction carries a count
// of 0: the message is counted once. Returns 0, or -1 when the quota refuses it.
int charge_correction(const delivery_request &request, int64_t copied, correction_line *line)
{
    line->change = copied - request.announced_size; // both lie in 0..INT64_MAX
    line->count = request.announced_size == 0 ? 1 : 0;
    if (quota_reserve(request.maildir, &line->handle, line->change, line->count,
                      request.quota_string) != 0)
        return -1;
    line->reserved = true;
    return 0;
}

// Appends the reserved correction (the message is in new) or only releases it.
void finish_correction(correction_line *line, bool delivered)
{
    if (!line->reserved)
        return;
    errno_keeper keep;
    if (delivered)
        quota_append_close(&line->handle, line->change, line->count);
    else
        quota_close(&line->handle);
    line->reserved = false;
}

// Sends the over-quota warning when one was asked for. Returns 0, or the errno that says why a
// warning that was due could not read its template.
int warn(const delivery_request &request)
{
    if (request.percentage < 0 || send_quota_warning(request.maildir, request.percentage) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

// Moves the file in tmp to its name in new as link_or_rename does, taking the maildirsize in
// place just before the move as the file of the lines of reservation and of the correction (both
// may be unreserved).
int move_into_new(maildir_tmpfile &tmp, quota_handle *reservation, correction_line *correction)
{
    quota_handle *held[] = {reservation, correction->reserved ? &correction->handle : nullptr};
    for (quota_handle *h : held)
        if (h)
            quota_hold_in_place(h);
    bool renamed = false;
    if (link_or_rename_unsynced(tmp.tmp_path.c_str(), tmp.new_path.c_str(), &renamed) != 0)
        return -1;
    for (quota_handle *h : held)
        if (h)
            quota_note_moved(h);
    if (sync_parent_directory(tmp.new_path.c_str()) != 0) {
        errno_keeper keep;
        unlink(tmp.new_path.c_str());
        return -1;
    }
    if (!renamed)
        unlink(tmp.tmp_path.c_str());
    return 0;
}

// deliver_message without the warning: the file in tmp, the copy, the correction of its size
// and the move into new. reservation, when not null, is the quota reserved for the message
// before the copy; its line is appended by the caller.
delivery_outcome store_message(const delivery_request &request, delivery_result *result,
                               quota_handle *reservation = nullptr)
{
    maildir_tmpfile tmp{};
    tmp.maildir = request.maildir;
    tmp.announced_size = request.announced_size;
    tmp.unique_suffix = request.unique_suffix;
    tmp.file_mode = 0644;
    tmp.retry = 1;

    owned_fd fd(create_tmpfile(tmp, request.maildir, request.create, result));
    if (fd.fd < 0)
        return result->outcome;
    int64_t copied = 0;
    if (copy_message(request, std::move(fd), &copied) != 0)
        return fail_with_tmpfile(tmp, delivery_outcome::io_failure, result);

    correction_line correction;
    if (copied != request.announced_size) {
        if (correct_size_tag(tmp, request.announced_size, copied) != 0)
            return fail_with_tmpfile(tmp, delivery_outcome::out_of_memory, result);
        if (is_counted_folder(request.maildir) &&
            charge_correction(request, copied, &correction) != 0) {
            int err = errno;
            unlink(tmp.tmp_path.c_str());
            if (err != ENOSPC)
                return delivery_quota_failed(result, request.maildir, err);
            return delivery_refused(result, delivery_outcome::over_quota_after_copy);
        }
    }

    // Delivered means the name in new is on disk: a move whose flush failed is a failure (the
    // name is out of new again), so that the sender keeps the message and tries later.
    if (move_into_new(tmp, reservation, &correction) != 0) {
        finish_correction(&correction, false);
        return fail_with_tmpfile(tmp, delivery_outcome::io_failure, result);
    }
    finish_correction(&correction, true);
    tmpfile_release(tmp);
    *result = delivery_result{};
    result->copied = copied;
    return delivery_outcome::delivered;
}

// The outcome of a reservation of the quota that failed with errno: over quota, with the
// warning considered, or the quota's own failure.
delivery_outcome reservation_failed(const delivery_request &known, delivery_result *result)
{
    if (errno != ENOSPC)
        return delivery_quota_failed(result, known.maildir, errno);
    int template_error = warn(known);
    delivery_refused(result, delivery_outcome::over_quota);
    result->warning_template_error = template_error;
    return delivery_outcome::over_quota;
}

// The road of a known size into a counted folder: the quota is reserved before the copy, and
// the usage line appended once the message is in new, before the warning is considered, so that
// the warning counts the message that crossed the percentage.
delivery_outcome deliver_reserved(const delivery_request &known, delivery_result *result)
{
    quota_handle handle;
    if (quota_reserve(known.maildir, &handle, known.announced_size, 1, known.quota_string) != 0)
        return reservation_failed(known, result);
    // A failed delivery records nothing; the reservation's descriptor is released all the same.
    if (store_message(known, result, &handle) != delivery_outcome::delivered) {
        quota_close(&handle);
        return result->outcome;
    }
    quota_append_close(&handle, known.announced_size, 1);
    result->warning_template_error = warn(known);
    return delivery_outcome::delivered;
}

// The two roads of deliver_input, without its notices.
delivery_outcome deliver_by_road(const delivery_request &request, delivery_result *result)
{
    delivery_request known = request;
    known.announced_size = 0;
    if (request.create) {
        if (create_if_missing(request) != 0)
            return delivery_fail(result, delivery_outcome::no_tmpfile, request.maildir);
        known.create = false; // tried once, as the creation of the file in tmp would
    }
    struct stat st;
    if (fstat(request.input_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return deliver_message(known, result);
    known.announced_size = st.st_size + static_cast<int64_t>(request.header_size);
    if (!is_counted_folder(request.maildir))
        return deliver_message(known, result);
    return deliver_reserved(known, result);
}

// The numbers of the limits line in force that give no limit: the stored line counts only when
// the request's quota string gives no limit of its own (else that string replaced it).
void read_limits_line(const delivery_request &request, delivery_result *result)
{
    quota_pair limits;
    quota_parse(request.quota_string, &limits);
    if (limits.msg_bytes > 0 || limits.msg_count > 0 || !is_counted_folder(request.maildir))
        return;
    std::string line;
    if (quota_read_limits_line(request.maildir, &line) != 0)
        return;
    int dropped = quota_parse(line.c_str(), &limits);
    if (dropped > 0) {
        result->limits_line_dropped = dropped;
        result->limits_line = std::move(line);
    }
}

// "quota string '<text>' not parseable", and the numbers dropped for the log.
delivery_notice unparseable(const std::string &text, const char *where)
{
    quota_pair limits;
    std::string dropped;
    quota_parse(text.c_str(), &limits, &dropped);
    delivery_notice notice;
    notice.told = "quota string '" + text + "' not parseable";
    notice.logged = notice.told;
    notice.logged.append(where).append(": ").append(dropped).append(
        " gave no limit (a limit is a number followed by S or C)");
    return notice;
}

// --- One message to several maildirs, in phases ---------------------------------------------

constexpr size_t PHASE_BATCH = 64;  // recipients whose descriptors are held at once (two each)
constexpr size_t CREW_THREADS = 20; // recipients flushed at once, this thread included
constexpr size_t CREW_MINIMUM = 3;  // fewer recipients are flushed one after the other

// One recipient of deliver_to_each on its way through the phases.
struct staged_delivery {
    delivery_request known;            // the request with its announced size; creation done
    delivery_result *result = nullptr; // where its outcome goes
    maildir_tmpfile tmp{};             // its name in new, and in tmp unless the file has none
    std::string new_dir;               // the directory of that name
    owned_fd fd;                       // the file in tmp, until it is flushed (named) or linked
    quota_handle quota;                // the reservation, for a counted folder
    bool reserved = false;             // quota holds a reservation
    correction_line correction;        // a size learned while copying, recorded with the line
    bool pending = false;              // still on its way: no outcome yet
    bool renamed = false;              // moved by rename, so no name in tmp is left to remove
    bool shares_new = false;           // another recipient's name goes into the same new
    bool linked = false;               // its name in new is made (not yet durable)
    bool moved = false;                // its name in new is durable and the one in tmp gone
    int error = 0;                     // errno of the failed step of the move
    int64_t copied = 0;                // bytes stored
};

// Whether the recipient's file was made without a name (tmpfile_create_unnamed): it is linked
// into new through its descriptor, and nothing of it is in tmp.
bool unnamed(const staged_delivery &d)
{
    return d.tmp.tmp_path.empty();
}

// Whether the recipient's file still has a name in tmp to remove: it was made with one and moved
// into new by a link, not a rename.
bool tmp_name_left(const staged_delivery &d)
{
    return !d.renamed && !unnamed(d);
}

// Ends a staged delivery whose failure is already in its result: its file in tmp (and a name
// in new it was given) are removed and its reservation released, errno kept.
void drop_staged(staged_delivery &d, bool remove_new_name = false)
{
    errno_keeper keep;
    d.fd = owned_fd{};
    if (remove_new_name)
        unlink(d.tmp.new_path.c_str());
    if (tmp_name_left(d))
        unlink(d.tmp.tmp_path.c_str());
    if (d.reserved)
        quota_close(&d.quota);
    d.reserved = false;
    finish_correction(&d.correction, false);
    d.pending = false;
}

// Fails a staged delivery with errno err on its file in tmp, and drops it.
void fail_staged(staged_delivery &d, int err, bool remove_new_name = false)
{
    errno = err;
    const char *path = unnamed(d) ? d.known.maildir : d.tmp.tmp_path.c_str();
    delivery_fail(d.result, delivery_outcome::io_failure, path);
    drop_staged(d, remove_new_name);
}

// The first phase for one recipient: the maildir made when asked, the quota reserved, the file
// in tmp created and written (not flushed). The file is made without a name where the file
// system can and logs a link with its entry (tmpfile_create_unnamed): it is linked straight into
// new after its flush, so tmp's entry is neither written nor flushed nor removed, and a failure or
// a crash leaves nothing. Leaves d.pending set when all of it worked, else the outcome in *d.result
// and nothing behind.
void stage_one(staged_delivery &d, off_t start, int64_t input_size)
{
    delivery_request &known = d.known;
    known.announced_size = input_size + static_cast<int64_t>(known.header_size);
    if (known.create) {
        if (create_if_missing(known) != 0) {
            delivery_fail(d.result, delivery_outcome::no_tmpfile, known.maildir);
            return;
        }
        known.create = false;
    }
    if (is_counted_folder(known.maildir)) {
        if (quota_reserve(known.maildir, &d.quota, known.announced_size, 1, known.quota_string) !=
            0) {
            reservation_failed(known, d.result);
            return;
        }
        d.reserved = true;
    }
    d.tmp.maildir = known.maildir;
    d.tmp.announced_size = known.announced_size;
    d.tmp.unique_suffix = known.unique_suffix;
    d.tmp.file_mode = 0644;
    d.tmp.retry = 1;
    d.fd = owned_fd(tmpfile_create_unnamed(d.tmp));
    if (d.fd.fd < 0)
        d.fd = owned_fd(create_tmpfile(d.tmp, known.maildir, known.create, d.result));
    if (d.fd.fd < 0) {
        if (d.reserved)
            quota_close(&d.quota);
        d.reserved = false;
        return;
    }
    d.pending = true;
    if (lseek(known.input_fd, start, SEEK_SET) < 0 || write_message(known, d.fd.fd, &d.copied) != 0)
        return fail_staged(d, errno);
    try {
        d.new_dir = d.tmp.new_path.substr(0, d.tmp.new_path.rfind('/'));
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        delivery_fail(d.result, delivery_outcome::out_of_memory, d.tmp.tmp_path.c_str());
        return drop_staged(d);
    }
    if (d.copied == known.announced_size)
        return;
    // The input changed while it was read: the name and the quota follow the bytes stored.
    if (correct_size_tag(d.tmp, known.announced_size, d.copied) != 0) {
        delivery_fail(d.result, delivery_outcome::out_of_memory, d.tmp.tmp_path.c_str());
        return drop_staged(d);
    }
    if (is_counted_folder(known.maildir) &&
        charge_correction(known, d.copied, &d.correction) != 0) {
        int err = errno;
        drop_staged(d);
        if (err != ENOSPC)
            delivery_quota_failed(d.result, known.maildir, err);
        else
            delivery_refused(d.result, delivery_outcome::over_quota_after_copy);
    }
}

// The helpers that take a share of a transaction's waits beside the delivering thread, kept for
// the life of the process so that a transaction pays no thread creation. Flushes issued at once
// let the device take their writes together and the block layer merge their cache flushes (ext4
// with or without a journal, XFS), and btrfs share its log's commits (bench/flushes). The
// delivering thread takes its share of every round, so a helper that waits for a processor on a
// busy machine holds no one up: what it has not taken yet, the delivering thread does. Started
// on the first round of more than one item, and again in a child after fork (the helpers stay
// in the parent), with as many helpers as that round can use; a larger round later adds the
// helpers it lacks. A job touches only its own item: no quota, no result, no allocation.
struct crew {
    std::mutex lock;
    std::condition_variable wake;                      // a round began
    std::condition_variable idle;                      // the last helper left a round
    pid_t owner = 0;                                   // the process the helpers run in
    size_t helpers = 0;                                // helpers running
    uint64_t round = 0;                                // rounds begun
    bool open = false;                                 // a round is under way: helpers may join it
    size_t inside = 0;                                 // helpers in the round now
    bool stopping = false;                             // the process ends: the helpers leave
    bool full = false;                                 // no more helpers could be started
    std::thread threads[CREW_THREADS - 1];             // the helpers, joined at the end
    void (*job)(void *context, size_t item) = nullptr; // the round's work, its items and count
    void *context = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0}; // the round's next item to take
};

// The items of the crew's round not taken yet, until none is left.
void crew_share(crew &c)
{
    for (size_t i = c.next++; i < c.count; i = c.next++)
        c.job(c.context, i);
}

// A helper: joins every round it wakes up in while the round is open, until the process ends.
void crew_helper(crew *c)
{
    std::unique_lock<std::mutex> hold(c->lock);
    uint64_t seen = c->round;
    for (;;) {
        c->wake.wait(hold, [&] { return c->stopping || (c->open && c->round != seen); });
        if (c->stopping)
            return;
        seen = c->round;
        ++c->inside;
        hold.unlock();
        crew_share(*c);
        hold.lock();
        if (--c->inside == 0)
            c->idle.notify_one();
    }
}

crew *crew_of_process = nullptr; // the crew of the process that made it (its owner)

// At the end of the process, the helpers of its crew leave and are joined, so that nothing of
// theirs is left behind. Nothing to do in a child after fork that made no crew of its own.
void crew_stop()
{
    crew *c = crew_of_process;
    if (!c || c->owner != getpid())
        return;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->stopping = true;
    }
    c->wake.notify_all();
    for (size_t k = 0; k < c->helpers; ++k)
        if (c->threads[k].joinable())
            c->threads[k].join();
    c->helpers = 0;
}

// Starts helpers until the crew has wanted threads with the delivering one (at most
// CREW_THREADS), or until one cannot be started. The helpers take no signal: they start with all
// of them blocked, whatever this thread lets through. Called between rounds only.
void crew_grow(crew &c, size_t wanted)
{
    wanted = std::min(wanted, CREW_THREADS);
    if (c.full || c.helpers + 1 >= wanted)
        return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        while (c.helpers + 1 < wanted) {
            c.threads[c.helpers] = std::thread(crew_helper, &c);
            ++c.helpers;
        }
    } catch (const std::exception &) {
        c.full = true; // as many helpers as could be had
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The crew of this process, with helpers for a round of wanted items where they can be had;
// null when not even one could be had (no memory, no thread), and then the caller works alone.
// The crew is never freed: its helpers wait for rounds until the process ends (crew_stop). One
// inherited through fork has no helpers in the child, which makes its own.
crew *crew_here(size_t wanted)
{
    crew *&here = crew_of_process;
    pid_t self = getpid();
    if (!here || here->owner != self) {
        static bool stop_registered = false; // inherited through fork, as the registration is
        if (!stop_registered)
            stop_registered = std::atexit(crew_stop) == 0;
        if (!stop_registered)
            return nullptr; // helpers that could not be joined at the end are not started
        here = new (std::nothrow) crew;
        if (!here)
            return nullptr;
        here->owner = self;
    }
    crew_grow(*here, wanted);
    return here->helpers > 0 ? here : nullptr;
}

// job(context, i) for every i below count: with together, at once in this thread and on the
// crew's helpers (when there are any), else one after the other in this thread. Returns when
// all are done.
void run_each(bool together, size_t count, void (*job)(void *, size_t), void *context)
{
    crew *c = together && count > 1 ? crew_here(count) : nullptr;
    if (!c) {
        for (size_t i = 0; i < count; ++i)
            job(context, i);
        return;
    }
    std::unique_lock<std::mutex> hold(c->lock);
    c->job = job;
    c->context = context;
    c->count = count;
    c->next = 0;
    ++c->round;
    c->open = true;
    hold.unlock();
    // One helper for each item beyond this thread's first: waking the others would only cost.
    for (size_t k = 1; k < count && k <= c->helpers; ++k)
        c->wake.notify_one();
    crew_share(*c);
    hold.lock();
    c->open = false; // a helper that wakes up late stays out of a round that is over
    c->idle.wait(hold, [&] { return c->inside == 0; });
}

// The recipients still on their way after the first phase, for the jobs of the crew.
struct pending_list {
    staged_delivery *at[PHASE_BATCH];
    size_t count = 0;
};

// Starts writeback of one recipient's file. Only a hint, so that the blocks of all are
// allocated and on their way when the first flush commits: a failure shows again in its fsync.
void start_writeback(void *context, size_t i)
{
    staged_delivery &d = *static_cast<pending_list *>(context)->at[i];
    sync_file_range(d.fd.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The file of one recipient flushed, and closed when it has a name (an unnamed one is linked
// through its descriptor); a failure leaves its errno in d.error.
void flush_file(staged_delivery &d)
{
    if (fsync(d.fd.fd) != 0 || (!unnamed(d) && owned_fd_close(d.fd) != 0))
        d.error = errno;
}

// The flushed file of one recipient moved into its new (d.linked); a failure leaves its errno
// in d.error.
void link_file(staged_delivery &d)
{
    if (d.error != 0)
        return;
    quota_handle *held[] = {d.reserved ? &d.quota : nullptr,
                            d.correction.reserved ? &d.correction.handle : nullptr};
    for (quota_handle *h : held)
        if (h)
            quota_hold_in_place(h);
    int moved = unnamed(d) ? tmpfile_link_unnamed(d.fd.fd, d.tmp.new_path.c_str())
                           : link_or_rename_unsynced(d.tmp.tmp_path.c_str(), d.tmp.new_path.c_str(),
                                                     &d.renamed);
    if (moved != 0) {
        d.error = errno;
        return;
    }
    d.linked = true;
    for (quota_handle *h : held)
        if (h)
            quota_note_moved(h);
    if (unnamed(d) && owned_fd_close(d.fd) != 0)
        d.error = errno;
}

// One recipient from its flush to its name in new, on whichever thread takes it: the file
// flushed and closed, moved into new, and, when no other recipient's name goes into the same
// new, that directory flushed and the name in tmp removed (d.moved). A failure leaves its errno
// in d.error, the step in d.linked (the name in new is made).
void store_one(void *context, size_t i)
{
    staged_delivery &d = *static_cast<pending_list *>(context)->at[i];
    flush_file(d);
    link_file(d);
    if (!d.linked || d.shares_new || d.error != 0)
        return;
    if (sync_directory(d.new_dir.c_str()) != 0) {
        d.error = errno;
        return;
    }
    if (tmp_name_left(d))
        unlink(d.tmp.tmp_path.c_str());
    d.moved = true;
}

// The directories in new that several recipients' names went into, each flushed once.
struct shared_dirs {
    const std::string *dir[PHASE_BATCH];
    int error[PHASE_BATCH];
    size_t count = 0;
};

void sync_shared(void *context, size_t k)
{
    shared_dirs &dirs = *static_cast<shared_dirs *>(context);
    dirs.error[k] = sync_directory(dirs.dir[k]->c_str()) == 0 ? 0 : errno;
}

// The second phase: writeback started on every file; then, from CREW_MINIMUM recipients whose
// new all lie on ext4 without a journal, each taken from its flush to its durable name in new
// (store_one) at once on the crew: there every fsync ends in a flush of the device of its own,
// and the block layer merges the flushes that wait at the same time. Otherwise every file
// flushed, then every one linked, then each new flushed, one after the other, so that on a
// journal the first flush of each kind commits the others; issued at once there, the flushes
// cost more, on btrfs several times more (bench/flushes). A new that several names went into is
// flushed once after all of them are in it, and only then their names in tmp removed. A
// recipient whose new could not be flushed loses the name there again, as link_or_rename takes
// it back.
void move_staged(staged_delivery *staged, size_t count)
{
    pending_list pending;
    for (size_t i = 0; i < count; ++i)
        if (staged[i].pending)
            pending.at[pending.count++] = &staged[i];
    bool at_once = pending.count >= CREW_MINIMUM;
    // An unnamed file lies where a link is logged: that alone rules the crew out.
    for (size_t i = 0; at_once && i < pending.count; ++i)
        at_once = !unnamed(*pending.at[i]) &&
                  journal_of(pending.at[i]->new_dir.c_str()) == fs_journal::none;
    at_once = at_once && crew_here(pending.count) != nullptr;
    // One after the other, every new is flushed after all the links, as if shared.
    for (size_t i = 0; i < pending.count; ++i)
        for (size_t j = 0; j < pending.count; ++j)
            if (!at_once || (j != i && pending.at[j]->new_dir == pending.at[i]->new_dir))
                pending.at[i]->shares_new = true;
    if (pending.count > 1)
        run_each(at_once, pending.count, start_writeback, &pending);
    if (at_once) {
        run_each(true, pending.count, store_one, &pending);
    } else {
        for (size_t i = 0; i < pending.count; ++i)
            flush_file(*pending.at[i]);
        for (size_t i = 0; i < pending.count; ++i)
            link_file(*pending.at[i]);
    }
    shared_dirs dirs;
    size_t of[PHASE_BATCH]; // the entry of dirs that holds pending.at[i]'s new
    for (size_t i = 0; i < pending.count; ++i) {
        staged_delivery &d = *pending.at[i];
        if (!d.shares_new || !d.linked)
            continue;
        size_t k = 0;
        while (k < dirs.count && *dirs.dir[k] != d.new_dir)
            ++k;
        if (k == dirs.count)
            dirs.dir[dirs.count++] = &d.new_dir;
        of[i] = k;
    }
    run_each(at_once, dirs.count, sync_shared, &dirs);
    for (size_t i = 0; i < pending.count; ++i) {
        staged_delivery &d = *pending.at[i];
        if (d.moved)
            continue;
        if (d.error != 0 || !d.linked) {
            fail_staged(d, d.error, d.linked);
            continue;
        }
        if (dirs.error[of[i]] != 0) {
            fail_staged(d, dirs.error[of[i]], true);
            continue;
        }
        if (tmp_name_left(d))
            unlink(d.tmp.tmp_path.c_str());
    }
}

// The last phase: the usage line of each delivered message, then its warning.
void finish_staged(staged_delivery *staged, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        staged_delivery &d = staged[i];
        if (!d.pending)
            continue;
        if (d.reserved)
            quota_append_close(&d.quota, d.known.announced_size, 1);
        d.reserved = false;
        finish_correction(&d.correction, true);
        d.pending = false;
        *d.result = delivery_result{};
        d.result->copied = d.copied;
        d.result->warning_template_error = warn(d.known);
    }
}

// The phases for at most PHASE_BATCH recipients.
void deliver_batch(staged_delivery *staged, size_t count, off_t start, int64_t input_size)
{
    for (size_t i = 0; i < count; ++i)
        stage_one(staged[i], start, input_size);
    move_staged(staged, count);
    finish_staged(staged, count);
}
} // namespace

delivery_outcome deliver_message(const delivery_request &request, delivery_result *result)
{
    if (store_message(request, result) != delivery_outcome::delivered)
        return result->outcome;
    result->warning_template_error = warn(request);
    return delivery_outcome::delivered;
}

delivery_outcome deliver_input(const delivery_request &request, delivery_result *result)
{
    delivery_outcome outcome = deliver_by_road(request, result);
    quota_pair limits;
    result->quota_string_dropped = quota_parse(request.quota_string, &limits);
    read_limits_line(request, result);
    return outcome;
}

void deliver_to_each(const delivery_request *requests, delivery_result *results, size_t count)
{
    if (count == 0)
        return;
    int input = requests[0].input_fd;
    struct stat st;
    off_t start = lseek(input, 0, SEEK_CUR);
    std::vector<staged_delivery> staged;
    bool phased = fstat(input, &st) == 0 && S_ISREG(st.st_mode) && start >= 0 && st.st_size > start;
    if (phased) {
        try {
            staged.resize(std::min(count, PHASE_BATCH));
        } catch (const std::bad_alloc &) {
            phased = false;
        }
    }
    if (!phased) {
        for (size_t i = 0; i < count; ++i) {
            if (start >= 0 && lseek(input, start, SEEK_SET) < 0) {
                delivery_fail(&results[i], delivery_outcome::io_failure, requests[i].maildir);
                continue;
            }
            deliver_input(requests[i], &results[i]);
        }
        return;
    }
    // One host name for all the names of the transaction, looked up once.
    char host[HOST_NAME_BUFFER_SIZE];
    machine_host_name(host);
    for (size_t first = 0; first < count; first += PHASE_BATCH) {
        size_t n = std::min(count - first, PHASE_BATCH);
        for (size_t i = 0; i < n; ++i) {
            staged[i] = staged_delivery{};
            staged[i].known = requests[first + i];
            staged[i].result = &results[first + i];
            staged[i].tmp.host_name = host;
        }
        deliver_batch(staged.data(), n, start, st.st_size - start);
    }
    for (size_t i = 0; i < count; ++i) {
        quota_pair limits;
        results[i].quota_string_dropped = quota_parse(requests[i].quota_string, &limits);
        read_limits_line(requests[i], &results[i]);
    }
}

std::string delivery_failure_text(const delivery_result &result)
{
    switch (result.outcome) {
    case delivery_outcome::delivered:
    case delivery_outcome::over_quota:
    case delivery_outcome::over_quota_after_copy:
        return "";
    default:
        break;
    }
    try {
        std::string text = result.path;
        if (*result.cause)
            text.append(": ").append(result.cause);
        return text.append(": ").append(std::strerror(result.error));
    } catch (const std::bad_alloc &) {
        return "";
    }
}

std::vector<delivery_notice> delivery_mistakes(const delivery_request &request,
                                               const delivery_result &result)
try {
    std::vector<delivery_notice> notices;
    if (result.quota_string_dropped > 0)
        notices.push_back(unparseable(request.quota_string, ""));
    if (result.limits_line_dropped > 0)
        notices.push_back(unparseable(result.limits_line, " in maildirsize"));
    if (result.warning_template_error != 0) {
        std::string why = std::string(QUOTA_WARNING_TEMPLATE) + ": " +
                          std::strerror(result.warning_template_error);
        notices.push_back(
            {"over-quota warning not sent: " + why, "over-quota warning due but not sent: " + why});
    }
    return notices;
} catch (const std::bad_alloc &) {
    return {};
}

// --- A message a front end wrote itself -------------------------------------------------------

namespace {

// The unnamed file given a unique name in tmp (the one tmpfile_create takes, made and removed
// again so that the link takes its place), flushed with that name and closed, then moved into
// new: on disk the same steps as a file made in tmp. Returns delivered, or what failed with no
// name of the file left behind.
delivery_outcome store_written(const delivery_request &known, owned_fd &file,
                               delivery_result *result, quota_handle *reservation = nullptr)
{
    maildir_tmpfile tmp{};
    tmp.maildir = known.maildir;
    tmp.announced_size = known.announced_size;
    tmp.unique_suffix = known.unique_suffix;
    tmp.file_mode = 0644;
    tmp.retry = 1;
    owned_fd taken(create_tmpfile(tmp, known.maildir, false, result));
    if (taken.fd < 0)
        return result->outcome;
    taken = owned_fd{};
    if (unlink(tmp.tmp_path.c_str()) != 0 ||
        tmpfile_link_unnamed(file.fd, tmp.tmp_path.c_str()) != 0 || fsync(file.fd) != 0 ||
        owned_fd_close(file) != 0)
        return fail_with_tmpfile(tmp, delivery_outcome::io_failure, result);
    correction_line no_correction;
    if (move_into_new(tmp, reservation, &no_correction) != 0)
        return fail_with_tmpfile(tmp, delivery_outcome::io_failure, result);
    tmpfile_release(tmp);
    *result = delivery_result{};
    result->copied = known.announced_size;
    return delivery_outcome::delivered;
}

// deliver_written without its notices: the road of a known size.
delivery_outcome deliver_written_road(const delivery_request &known, owned_fd &file,
                                      delivery_result *result)
{
    if (!is_counted_folder(known.maildir)) {
        if (store_written(known, file, result) == delivery_outcome::delivered)
            result->warning_template_error = warn(known);
        return result->outcome;
    }
    quota_handle handle;
    if (quota_reserve(known.maildir, &handle, known.announced_size, 1, known.quota_string) != 0)
        return reservation_failed(known, result);
    if (store_written(known, file, result, &handle) != delivery_outcome::delivered) {
        quota_close(&handle);
        return result->outcome;
    }
    quota_append_close(&handle, known.announced_size, 1);
    result->warning_template_error = warn(known);
    return delivery_outcome::delivered;
}

} // namespace

delivery_outcome deliver_written(const delivery_request &request, int file_fd, int64_t size,
                                 delivery_result *result)
{
    owned_fd file(file_fd);
    delivery_request known = request;
    known.announced_size = size;
    delivery_outcome outcome = deliver_written_road(known, file, result);
    quota_pair limits;
    result->quota_string_dropped = quota_parse(request.quota_string, &limits);
    read_limits_line(request, result);
    return outcome;
}

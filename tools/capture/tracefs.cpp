#include "tracefs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc.h"

namespace capture {
namespace {

// linux/magic.h's TRACEFS_MAGIC: the file system of a folder where tracefs is mounted.
constexpr long tracefs_magic = 0x74726163;
// Where tracefs shows itself within debugfs, for kernels and machines that mount only that.
constexpr const char *within_debugfs = "/sys/kernel/debug/tracing";
// What the mount helper can carry back: a format file is a few kilobytes.
constexpr std::size_t largest_tracepoint_files = 64 * 1024;

// The whole of a small file, or the errno that kept it.
int read_whole(const std::string &path, std::string &text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    text.clear();
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    const int error = got < 0 ? errno : 0;
    close(fd);
    return error;
}

// A tracepoint's two files under a tracefs mounted at `root`; 0 or the errno that kept them.
int read_event(const std::string &root, const std::string &event, std::string &id, std::string &format)
{
    const std::string folder = root + "/events/" + event + "/";
    const int error = read_whole(folder + "id", id);
    return error != 0 ? error : read_whole(folder + "format", format);
}

bool tracefs_mounted_at(const char *folder)
{
    struct statfs found {};
    return statfs(folder, &found) == 0 && found.f_type == tracefs_magic;
}

// What the mount helper reports ahead of the files: the step that failed, if any, and its errno;
// `start` is this side's, where the helper could not be started or said nothing.
enum class HelperStep : int { done, start, unshare, mount, read };
struct HelperReport {
    HelperStep failed = HelperStep::done;
    int error = 0;
    std::size_t id_size = 0;
    std::size_t format_size = 0;
};

// In a child of its own, alone in a new mount namespace that nothing propagates from: tracefs mounted
// at its usual place there, and the tracepoint's files read. The child is a copy of a process with
// other threads, so it makes system calls alone, into buffers made before the fork.
HelperReport read_event_in_a_namespace_of_its_own(const std::string &event, std::string &id, std::string &format)
{
    const auto not_started = [](int error) { return HelperReport{HelperStep::start, error, 0, 0}; };
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return not_started(errno);
    }
    const std::string id_path = std::string(tracefs_mount_point) + "/events/" + event + "/id";
    const std::string format_path = std::string(tracefs_mount_point) + "/events/" + event + "/format";
    std::vector<char> buffer(largest_tracepoint_files);
    std::string mount_point = tracefs_mount_point;  // cut short in place, folder by folder, by the child
    const pid_t helper = fork();
    if (helper < 0) {
        const int error = errno;
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return not_started(error);
    }
    if (helper == 0) {
        HelperReport done;
        const auto fail = [&](HelperStep step) {
            done.failed = step;
            done.error = errno;
            [[maybe_unused]] const ssize_t written = write(pipe_ends[1], &done, sizeof done);
            _exit(1);
        };
        if (unshare(CLONE_NEWNS) != 0) {
            fail(HelperStep::unshare);
        }
        // The mount that holds the mount point made private first: where mounts are shared, as
        // systemd shares them, the new one would reach the machine's. It is the nearest folder
        // above that is a mount point; in a chroot, "/" may be none.
        for (std::size_t end = mount_point.rfind('/'); end != std::string::npos;
             end = mount_point.rfind('/', end - 1)) {
            mount_point[end == 0 ? 1 : end] = '\0';
            if (mount(nullptr, mount_point.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
                break;
            }
            if (errno != EINVAL || end == 0) {
                fail(HelperStep::mount);
            }
        }
        if (mount("nodev", tracefs_mount_point, "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            fail(HelperStep::mount);
        }
        const std::pair<const char *, std::size_t *> files[] = {{id_path.c_str(), &done.id_size},
                                                                {format_path.c_str(), &done.format_size}};
        std::size_t filled = 0;
        for (const auto &[path, size] : files) {
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                fail(HelperStep::read);
            }
            const std::size_t started = filled;
            ssize_t got = 0;
            while (filled < buffer.size() && (got = read(fd, buffer.data() + filled, buffer.size() - filled)) > 0) {
                filled += static_cast<std::size_t>(got);
            }
            if (got < 0) {
                fail(HelperStep::read);
            }
            *size = filled - started;
        }
        if (write(pipe_ends[1], &done, sizeof done) == sizeof done) {
            [[maybe_unused]] const ssize_t written = write(pipe_ends[1], buffer.data(), filled);
        }
        _exit(0);
    }
    close(pipe_ends[1]);
    std::string got;
    ssize_t count = 0;
    while ((count = read(pipe_ends[0], buffer.data(), buffer.size())) > 0 || (count < 0 && errno == EINTR)) {
        got.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
    close(pipe_ends[0]);
    while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    HelperReport report;
    if (got.size() < sizeof report) {
        return not_started(EPROTO);
    }
    std::memcpy(&report, got.data(), sizeof report);
    if (report.failed == HelperStep::done) {
        id = got.substr(sizeof report, report.id_size);
        format = got.substr(sizeof report + report.id_size, report.format_size);
    }
    return report;
}

std::string because(int error)
{
    return std::string(" (") + std::strerror(error) + ")";
}

// Why tracefs could not be mounted for the reading, by the helper's step that failed.
std::string not_mounted(HelperStep failed, int error)
{
    const std::string mount_it = std::string("mount -t tracefs nodev ") + tracefs_mount_point;
    const std::string where = std::string("tracefs is not mounted at ") + tracefs_mount_point;
    if (failed == HelperStep::start) {
        return where + ", and the tool could not start a process to mount it" + because(error);
    }
    if (!proc::capable(proc::capability_sys_admin)) {
        return where + ", and this user may not mount it: as root, " + mount_it + " would mount it";
    }
    return where + ", and mounting it in a mount namespace of the tool's own was refused" + because(error) + ": " +
           mount_it + " would mount it";
}

std::string not_readable(const char *root, int error)
{
    const std::string cause = std::string("tracefs at ") + root + " may not be read by this user" + because(error);
    return proc::capable(proc::capability_dac_read_search) ? cause
                                                           : cause + ": as root, or with tracefs readable by this user";
}

std::string no_tracepoint(const std::string &event, int error)
{
    return "this kernel has no " + event + " tracepoint in tracefs" + because(error);
}

}  // namespace

std::optional<TracepointFormat> parse_tracepoint(std::string_view id, std::string_view format)
{
    TracepointFormat found;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.remove_suffix(1);
    }
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), found.id);
    if (id.empty() || error != std::errc{} || end != id.data() + id.size()) {
        return std::nullopt;
    }
    // Lines such as "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;", "\tfield:char comm[16];..." or
    // "\tfield:__data_loc char[] name;...".
    constexpr std::string_view field_key = "field:";
    constexpr std::string_view offset_key = "offset:";
    while (!format.empty()) {
        const std::size_t line_end = std::min(format.find('\n'), format.size());
        const std::string_view line = format.substr(0, line_end);
        format.remove_prefix(std::min(line_end + 1, format.size()));
        const std::size_t field = line.find(field_key);
        const std::size_t offset = line.find(offset_key);
        if (field == std::string_view::npos || offset == std::string_view::npos) {
            continue;
        }
        std::string_view declaration = line.substr(field + field_key.size());
        declaration = declaration.substr(0, declaration.find(';'));
        if (!declaration.empty() && declaration.back() == ']') {
            declaration = declaration.substr(0, declaration.rfind('['));
        }
        const std::size_t name_at = declaration.find_last_of(" \t*");
        const std::string_view name = name_at == std::string_view::npos ? declaration : declaration.substr(name_at + 1);
        const std::string_view digits = line.substr(offset + offset_key.size());
        std::size_t value = 0;
        if (name.empty() || std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{}) {
            return std::nullopt;
        }
        found.offsets[std::string(name)] = value;
    }
    if (found.offsets.empty()) {
        return std::nullopt;
    }
    return found;
}

std::optional<TracepointFormat> read_tracepoint(const std::string &event, std::string &missing)
{
    std::string id;
    std::string format;
    int error = read_event(tracefs_mount_point, event, id, format);
    const char *read_from = tracefs_mount_point;
    if (error != 0 && !tracefs_mounted_at(tracefs_mount_point)) {
        const int within_debugfs_error = read_event(within_debugfs, event, id, format);
        if (within_debugfs_error == 0 || within_debugfs_error == EACCES) {
            error = within_debugfs_error;
            read_from = within_debugfs;
        } else {
            const HelperReport report = read_event_in_a_namespace_of_its_own(event, id, format);
            if (report.failed == HelperStep::mount && (report.error == ENODEV || report.error == ENOENT)) {
                missing = "this kernel has no tracefs" + because(report.error);
                return std::nullopt;
            }
            if (report.failed != HelperStep::done && report.failed != HelperStep::read) {
                missing = not_mounted(report.failed, report.error);
                return std::nullopt;
            }
            error = report.error;
        }
    }
    if (error == EACCES || error == EPERM) {
        missing = not_readable(read_from, error);
        return std::nullopt;
    }
    if (error != 0) {
        missing = no_tracepoint(event, error);
        return std::nullopt;
    }
    std::optional<TracepointFormat> found = parse_tracepoint(id, format);
    if (!found) {
        missing = "the " + event + " tracepoint's id and format in tracefs are not as tracefs writes them";
    }
    return found;
}

}  // namespace capture

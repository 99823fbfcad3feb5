/*
 * Provides a serial line that other processes can open by path, and a way to run such a process
 * and collect its output. The constructor creates a private directory, starts socat and waits
 * until both pty links exist. Callers must check ok() before using the paths, as construction does
 * not report failure itself.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

extern char** environ;

// A serial line between two ptys, relayed by socat, for masters that open a device by name
// (other processes, or libraries that set up the port themselves). The engine opens slavePath(),
// the master masterPath().
class SocatLine {
public:
    SocatLine() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array. If it
        // fails, dir stays empty and pid stays -1, and the destructor then has nothing to undo.
        char dirTemplate[] = "/tmp/qv-serial-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) return;
        dir = dirTemplate;
        const std::string a = "pty,raw,echo=0,link=" + slavePath();
        const std::string b = "pty,raw,echo=0,link=" + masterPath();
        const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The spawn call returns an error number, and pid has no defined value after a failure, so
        // it is set back to -1.
        if (posix_spawnp(&pid, "socat", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat st {};
        // The links appear only once socat has made its ptys, so opening them straight after the
        // spawn could fail.
        while (pid > 0 && std::chrono::steady_clock::now() < end &&
               (stat(slavePath().c_str(), &st) != 0 || stat(masterPath().c_str(), &st) != 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SocatLine() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaps the child and makes sure socat is gone before its links are removed. The
            // directory must be empty for rmdir to succeed.
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            unlink(slavePath().c_str());
            unlink(masterPath().c_str());
            rmdir(dir.c_str());
        }
    }
    SocatLine(const SocatLine&) = delete;
    SocatLine& operator=(const SocatLine&) = delete;

    bool ok() const {
        // stat follows the links, so one whose pty has vanished counts as missing.
        struct stat st {};
        return pid > 0 && stat(slavePath().c_str(), &st) == 0 && stat(masterPath().c_str(), &st) == 0;
    }
    std::string slavePath() const { return dir + "/slave"; }
    std::string masterPath() const { return dir + "/master"; }

private:
    std::string dir;
    pid_t pid = -1;
};

// Runs a shell command; its standard output, and its exit status in `status`.
inline std::string runCommand(const std::string& command, int& status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Called after the output has been read to its end, so the command cannot block on a full pipe
    // while pclose waits for it.
    int raw = pclose(p);
    // A command ended by a signal has no exit status and is reported as -1, like one that could
    // not be started.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

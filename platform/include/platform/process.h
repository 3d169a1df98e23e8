#pragma once
// Starting and following child processes, and facts about processes and the
// machine. The executable can be given as an open descriptor, so that what
// runs is the file that was checked, whatever happens to its path meanwhile.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/user.h"

namespace platform::process {

struct SpawnRequest {
    // Run this descriptor when >= 0, else `path`.
    int executable = -1;
    std::string path;
    // argv, argv[0] included.
    std::vector<std::string> arguments;
    std::string workingDirectory;
    // Drop to this user in the child before the program starts.
    std::optional<user::Account> runAs;
    // The child is reaped by nobody but the system (no monitor will wait).
    bool detached = false;
};

// Starts the program. On failure `error` holds the errno of the step that
// failed (in the child: changing user or folder, or exec).
bool Spawn(const SpawnRequest& request, int* pid, int* error);

enum class ExitState { Running, Exited, Unknown };
// Waits up to timeoutMs for the child to end (0: just looks). The exit code is
// the program's, or 128 + the signal that ended it.
ExitState WaitForExit(int pid, int timeoutMs, std::uint32_t* exitCode);
// Ends a process that still runs the program at `path` (a pid whose process
// has ended may be another one's by now): asks it to end, forces it after
// graceMs. True once it has ended; false when it ran something else or could
// not be ended.
bool EndProcess(int pid, const std::string& path, int graceMs);
// Waits for a child whose end nobody follows, so it leaves no zombie; `ended`,
// if given, runs once the child is gone.
void ReapInBackground(int pid, std::function<void()> ended = {});

// The command that starts `path` elevated; by default pkexec. Tests replace it.
using Elevator = std::function<std::vector<std::string>(const std::string& path, const std::vector<std::string>& arguments)>;
void SetElevator(Elevator elevator);
std::vector<std::string> ElevatedCommand(const std::string& path, const std::vector<std::string>& arguments);
// True when an elevator is set for tests or pkexec is installed.
bool IsElevatorAvailable();
// The exit codes with which the elevator reports a dismissed prompt (126)
// or a refused authorisation (127).
inline constexpr std::uint32_t kElevationRefusedExitCode = 126;
inline constexpr std::uint32_t kElevationDeniedExitCode = 127;

// Waits while the elevator started as `pid` asks the user: until the process
// runs `programPath` (its name changes to the program's) or ends, or the limit
// passes. Ended gives the exit code.
enum class ElevationState { Started, Ended, TimedOut };
ElevationState WaitForElevatedStart(int pid, const std::string& programPath, int limitMs, std::uint32_t* exitCode);

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;  // the executable's file name
};
// Every process this user can see, through /proc.
std::vector<ProcessEntry> ListProcesses();
std::uint32_t CurrentProcessId();

std::vector<std::string> CommandLineArguments();
std::string ModulePath();
// A path that opens the running program's own file, even once its name is
// gone (an elevated copy is removed as soon as it runs).
std::string RunningImagePath();
std::string ComputerName();

}  // namespace platform::process

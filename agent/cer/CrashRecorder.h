#pragma once

// The part of a crash report that needs Qt, done by the crashed program started afresh: the
// crashed process itself may use no heap and take no lock, and Qt's settings need both. It stores
// the session counters that the crash left and logs the sender's arguments at debug level. The
// crashed process waits for it before it starts the sender. Its command line:
//
//   <program> --record-crash <settings file> <StartCount> <CrashCount> <CleanCloseCount> <UpTime>
//             <CalcUpTime> <the sender's 24 arguments>
//
// Every program that installs the crash handler calls runCrashRecorder() first thing when
// isCrashRecorderCommandLine() says so, before it counts a start.

inline constexpr char crashRecorderSwitch[] = "--record-crash";
inline constexpr int crashRecorderArgumentCount = 8 + 24;

bool isCrashRecorderCommandLine(int argc, char** argv);

// Returns the program's exit status: 0 when the counters are stored, 1 when the settings could not
// be written, 2 for a command line that is not the recorder's.
int runCrashRecorder(int argc, char** argv);

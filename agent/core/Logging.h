#pragma once

#include <QDir>
#include <QString>
#include <QtGlobal>

class Config;
class QMessageLogContext;

// Reads the optional logging configuration (".KrvaLicensingAgent-log.conf"), sets the filter
// rules and message pattern, prepares the log file, installs messageHandler() and tells the
// settings the log directory. Never fails: whatever cannot be read or changed is left at its
// default.
void setupLogging(Config& config);

// The process's Qt message handler: appends each formatted line to the log file (opened and
// closed per message) and/or writes it to standard output, as set up by setupLogging().
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The service's "Log" directory when it is a writable directory, else the temporary directory.
QDir defaultLogDir();

// The first logging configuration found in the home directory, the program's directory and
// the service's directory, in that order; empty when there is none.
QString logConfigPath();

// "KrvaLicensingAgent.log" in `dir`.
QString logFilePath(const QDir& dir);

// Creates an empty file at `path` unless something exists there already.
void createFileIfMissing(const QString& path);

// Lets every user read and write the file, so that other sessions' agents can share it.
// True on success.
bool grantEveryoneAccess(const QString& path);

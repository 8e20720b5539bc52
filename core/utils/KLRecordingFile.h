#pragma once

#include <QString>

// The names of a class recording on the disk and how it comes into place.
//
// A recording is written under a hidden name, ".<file name>.part" (or ".<file name>.<n>.part" for n
// from 2 when that name was taken), in the folder of its final name "<yyyy-MM-dd-hh-mm-ss>-<lesson>
// [-exp].mp4"; the recordings page lists only final names. A finished recording is moved to its final
// name, never over anything already there: when that name is taken (the lesson was entered twice in
// one second), it takes the first free name whose time stamp is a later second, which the page lists
// and the uploader sends like any other.
//
// Stateless; any thread.
class KLRecordingFile
{
public:
    // The names a recording may take: its final name and those of the next kNamesTried - 1 seconds.
    // Two recordings of one lesson get the same final name only when the lesson is entered again within
    // the second; a minute of seconds leaves room for far more such entries than a lesson sees, while a
    // folder filled by someone else costs a stop (on the main thread) at most this many renames.
    static constexpr int kNamesTried = 60;

    // The hidden name a recording of finalPath is written under (n from 1).
    static QString partFile(const QString& finalPath, int n = 1);
    // The final name of a hidden name that partFile gives, or an empty text for any other name.
    static QString finalFileOf(const QString& partPath);
    // finalPath with its time stamp moved on by seconds (across minutes, hours and days); an empty
    // text when its name does not begin with a time stamp.
    static QString laterFile(const QString& finalPath, int seconds);

    // Moves the file at from to finalPath, or when that is taken to the first free laterFile of it within
    // kNamesTried names, without ever replacing anything (a file, a link, even a dangling one, or a
    // folder). The path it now has, or an empty text when it could not be moved (it stays at from, and
    // the recovery places it once one of its names is free).
    static QString moveIntoPlace(const QString& from, const QString& finalPath);

    // Renames from to to only if nothing is at to. errno-style result: 0, EEXIST when to is taken, or
    // the error that stopped it.
    static int renameWithoutReplacing(const QString& from, const QString& to);
};
